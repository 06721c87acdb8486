#pragma once
// A real exFAT file system for the test, as the operator's USB stick or
// camera card is: no hard links (link answers EPERM) and no RENAME_NOREPLACE
// (renameat2 answers EINVAL), with Unicode names (room folders are
// "直播间_…"). A 32 MiB image made by mkfs.exfat (exfatprogs) on a loop device,
// mounted through FUSE by exfat-fuse; unmounted and detached when the object
// goes. (The kernel here may lack vfat and exfat; fusefat cannot store
// names beyond ASCII.) Needs root for the loop device: `skip_reason` says why
// there is none, and the test then skips saying so. Header-only.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/temp_dir.h"
#include "lib/utf8.h"
#include "platform/process.h"

namespace velmora::testing {

class ExfatVolume {
 public:
  ExfatVolume() {
    for (const char* tool : {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup"})
      if (::access(tool, X_OK) != 0) {
        skip_ = std::string(tool) + " is not installed (exfatprogs, exfat-fuse, mount)";
        return;
      }
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "a loop device and /dev/fuse need root";
      return;
    }
    const fs::path image = dir_.path() / "exfat.img";
    auto step = platform::run_process({"/usr/bin/truncate", "-s", "32M", image.string()});
    if (step.exit_code == 0) step = platform::run_process({"/usr/sbin/mkfs.exfat", image.string()});
    if (step.exit_code != 0) {
      skip_ = "mkfs.exfat failed: " + step.err;
      return;
    }
    step = platform::run_process({"/usr/sbin/losetup", "-f", "--show", image.string()});
    if (step.exit_code != 0) {
      skip_ = "no loop device: " + step.err;
      return;
    }
    loop_ = std::string(trim_unicode_space(step.out));
    mount_ = dir_.path() / "mnt";
    fs::create_directories(mount_);
    step = platform::run_process({"/usr/sbin/mount.exfat-fuse", loop_, mount_.string()});
    if (step.exit_code != 0) {
      skip_ = "exfat-fuse could not mount the image: " + step.err;
      mount_.clear();
      return;
    }
    // The mount is there once the folder's device is another one.
    struct stat outer {}, inner {};
    ::stat(dir_.path().c_str(), &outer);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (::stat(mount_.c_str(), &inner) == 0 && inner.st_dev != outer.st_dev) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_ = "the exFAT mount never appeared";
  }
  ~ExfatVolume() {
    if (!mount_.empty()) (void)platform::run_process({"/usr/bin/umount", mount_.string()});
    if (!loop_.empty()) (void)platform::run_process({"/usr/sbin/losetup", "-d", loop_});
  }
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  const std::string& skip_reason() const { return skip_; }
  // The mounted volume's root.
  const fs::path& path() const { return mount_; }

 private:
  TempDir dir_;
  std::string loop_;
  fs::path mount_;
  std::string skip_;
};

}  // namespace velmora::testing
