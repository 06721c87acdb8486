#pragma once
// The single-instance socket's client side, without Qt: a second start asks
// the running program on it before anything of the toolkit is built (the
// application object, its X connection, the web engine's GL set-up took
// 18-29 s on a loaded machine before the running program heard of the start).
// The running program listens with QLocalServer on the same path
// (SingleInstance) and answers by reading the hello line and closing.
//
// Threads: any; blocking.
#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr std::string_view kSecondStartHello = "velmora:second-start\n";

// "velmora-<uid>", or the value of VELMORA_INSTANCE_NAME when it is set.
std::string instance_name_text();

// The socket's path: `name` in TMPDIR (when set and not empty) or /tmp, where
// QLocalServer puts a server named without a folder.
std::string instance_socket_path(const std::string& name);

enum class HandOff {
  taken,        // the running program read the hello and closed: it shows its settings window
  queued,       // written, not read within the wait (its main thread is busy): it reads it when it can
  no_instance,  // nobody listens, or the program listening ended without reading it: this start goes on
};

// Connects to the running program at `path`, sends the hello and waits up to
// `wait_ms` for it to be read. A program that ends meanwhile (it was quitting)
// closes the connection unread, and the kernel says so (a reset): no_instance.
HandOff hand_off_to_running_instance(const std::string& path, int wait_ms);

}  // namespace velmora::shell
