#pragma once
// The single-instance socket's client side, without Qt: a second start asks
// the running program on it before anything of the toolkit is built (the
// application object, its X connection, the web engine's GL set-up took
// 18-29 s on a loaded machine before the running program heard of the start).
// The running program listens with QLocalServer on the same path
// (SingleInstance) and answers by reading the hello line and closing.
//
// The socket and the start-up lock live in a folder only this user can write
// (instance_paths): in a shared folder such as /tmp another user's file,
// socket or lock at the name would switch the guard off, or stop every start.
//
// Threads: any; blocking.
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::shell {

inline constexpr std::string_view kSecondStartHello = "velmora:second-start\n";

// "velmora-<uid>", or the value of VELMORA_INSTANCE_NAME when it is set.
std::string instance_name_text();

struct InstancePaths {
  std::string folder;  // this user's alone (owner, a real folder, no access for group or others)
  std::string socket;  // folder + "/" + name
  std::string lock;    // folder + "/" + name ("/" made "_") + ".start-lock"
};

// The first of these that is a folder (not a link) owned by this user with no
// access for group or others, and whose socket path fits a socket address:
//   1. XDG_RUNTIME_DIR, when set;
//   2. "velmora-run-<uid>" in TMPDIR (when set and not empty) or /tmp, made
//      with mode 0700 when missing;
//   3. "run" in the per-user folder, made with mode 0700 when missing.
// A candidate someone else made or opened up is passed over, never used or
// changed. The error says why none would do (each candidate's reason).
Result<InstancePaths> instance_paths(const std::string& name);

enum class HandOff {
  taken,        // the running program read the hello and closed: it shows its settings window
  queued,       // written, not read within the wait (its main thread is busy): it reads it when it can
  no_instance,  // nobody listens, or the program listening ended without reading it: this start goes on
};

// Connects to the running program at `path`, sends the hello and waits up to
// `wait_ms` for it to be read. A program that ends meanwhile (it was quitting)
// closes the connection unread, and the kernel says so (a reset): no_instance.
HandOff hand_off_to_running_instance(const std::string& path, int wait_ms);

// The one line a start prints when the running program did not read its
// hello within the wait (it is frozen or busy); the hello stays queued.
std::string hand_off_queued_text(int wait_ms);

}  // namespace velmora::shell
