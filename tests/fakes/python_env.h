#pragma once
// A private interpreter world for the local recogniser's tests: HOME, the
// per-user folder (XDG_CONFIG_HOME) and PATH point into a fresh temporary
// folder, the interpreter variables (QORN_PYTHON, VELMORA_PYTHON) and the model
// cache variables (HF_HOME, HF_HUB_CACHE) are cleared; everything is put back
// afterwards. Stand-in interpreters are small /bin/sh scripts written with
// `stand_in`; each appends "<its path> <its arguments>" to the run log.
// PYTHONPATH and PATH of the real python3 are left to the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::testing {

class PythonEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(root_->path() / "cfg");
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (root_->path() / "cfg").string());
    env_.set("PATH", bin().string());
    env_.set("RUN_LOG", run_log().string());
    for (const char* v : {"QORN_PYTHON", "VELMORA_PYTHON", "HF_HOME", "HF_HUB_CACHE"}) env_.clear(v);
  }
  void TearDown() override {
    env_.restore();
    root_.reset();
  }

 public:
  std::filesystem::path root() const { return root_->path(); }
  std::filesystem::path home() const { return root_->path() / "home"; }
  std::filesystem::path bin() const { return root_->path() / "bin"; }
  std::filesystem::path app_dir() const { return root_->path() / "cfg" / "velmora"; }
  std::filesystem::path run_log() const { return root_->path() / "runs.log"; }

  // An executable /bin/sh script at `path` that logs its run, then runs `body`.
  static void stand_in(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> \"$RUN_LOG\"\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A stand-in that prints PYWOK for the probe.
  static void whisper_python(const std::filesystem::path& path) {
    stand_in(path, "[ \"$1\" = -c ] && echo PYWOK\nexit 0");
  }
  // A stand-in without faster-whisper (the probe finds nothing in it).
  static void plain_python(const std::filesystem::path& path) {
    stand_in(path, "[ \"$1\" = -c ] && echo 'No module named faster_whisper' >&2 && exit 1\nexit 0");
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(run_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void set_env(const char* name, const std::string& value) { env_.set(name, value); }
  void clear_env(const char* name) { env_.clear(name); }

 private:
  std::unique_ptr<TempDir> root_;
  EnvGuard env_;
};

}  // namespace velmora::testing
