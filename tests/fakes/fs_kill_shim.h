#pragma once
// A kill at a chosen file-system change, for programs the crash tests start
// (tests/workspace/command_child.cpp). Linked into such a program (never
// into a test binary), fs_kill_shim.c defines the C library's calls that
// change files (open for writing, creat, fopen for writing, write and its
// kin on regular files, truncate, rename, link, symlink, unlink, remove,
// rmdir, mkdir, copy_file_range, sendfile) in front of the library's own:
// once armed, each call is counted at its entry, and the process sends
// itself SIGKILL at the entry of call `kill_at`. Calls the C library makes
// inside itself (fopen's own open) are not seen; those of the program and of
// libstdc++ (std::filesystem, file streams) are.
#ifdef __cplusplus
extern "C" {
#endif

// Counts from now. `kill_at` 0 counts without killing. With `all_threads` 0
// only the calling thread's calls count (a command's own steps, in a fixed
// order); otherwise every thread's.
void fs_kill_shim_arm(long kill_at, int all_threads);
// The calls counted since the last arm.
long fs_kill_shim_count(void);

#ifdef __cplusplus
}
#endif
