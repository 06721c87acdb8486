#pragma once
// A folder made read-only for the file system while the object lives, as a
// write-protected stick or a workspace on a read-only share is: the folder is
// bind-mounted onto itself and the mount made read-only, so every change
// below it fails with EROFS, for root too (mode bits do not stop root). Needs
// root and the mount tool: `skip_reason` says why there is none, and the test
// then skips saying so. Header-only.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace velmora::testing {

class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::filesystem::path& folder) : folder_(folder) {
    if (::geteuid() != 0 || ::access("/usr/bin/mount", X_OK) != 0) {
      skip_ = "a read-only bind mount needs root and /usr/bin/mount";
      return;
    }
    auto step = platform::run_process({"/usr/bin/mount", "--bind", folder_.string(), folder_.string()});
    if (step.exit_code != 0) {
      skip_ = "mount --bind failed: " + step.err;
      return;
    }
    mounted_ = true;
    step = platform::run_process({"/usr/bin/mount", "-o", "remount,bind,ro", folder_.string()});
    if (step.exit_code != 0) skip_ = "the bind mount could not be made read-only: " + step.err;
  }
  ~ReadOnlyMount() {
    if (mounted_) (void)platform::run_process({"/usr/bin/umount", folder_.string()});
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  const std::string& skip_reason() const { return skip_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string skip_;
};

}  // namespace velmora::testing
