#pragma once
// A private per-user folder for one test: XDG_CONFIG_HOME points into a fresh
// temporary folder, the provider-key variables are cleared, and everything is
// put back afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::testing {

class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    env_.set("XDG_CONFIG_HOME", root_->str());
    for (const char* v : {"DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "ALIYUN_API_KEY", "VOLCANO_API_KEY",
                          "ZHIPU_API_KEY", "MIMO_API_KEY", "VELMORA_KEY_DERIVATION"})
      env_.clear(v);
  }
  void TearDown() override {
    env_.restore();
    root_.reset();
  }
  void set_env(const char* name, const char* value) { env_.set(name, value); }

  std::filesystem::path root() const { return root_->path(); }
  std::filesystem::path dir() const { return root_->path() / "velmora"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }
  void put(const std::string& name, const std::string& bytes) { write(file(name), bytes); }
  std::string get(const std::string& name) const { return slurp(file(name)); }

 private:
  std::unique_ptr<TempDir> root_;
  EnvGuard env_;
};

}  // namespace velmora::testing
