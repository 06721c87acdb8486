#pragma once
// A private per-user folder for one test: XDG_CONFIG_HOME points into a fresh
// temporary folder, the provider-key variables are cleared, and everything is
// put back afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("velmora_settings_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    save_env("XDG_CONFIG_HOME", root_.c_str());
    for (const char* v : {"DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "ALIYUN_API_KEY", "VOLCANO_API_KEY",
                          "ZHIPU_API_KEY", "MIMO_API_KEY", "VELMORA_KEY_DERIVATION"})
      save_env(v, nullptr);
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  void set_env(const char* name, const char* value) { save_env(name, value); }

  std::filesystem::path dir() const { return root_ / "velmora"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }
  void put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir());
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void save_env(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::testing
