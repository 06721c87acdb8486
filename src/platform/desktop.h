#pragma once
// Where the user's folders are and how paths are handed to the desktop.
// Free of shared state; any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; none when neither is known.
std::optional<std::filesystem::path> config_home();
// The user's home folder ($HOME, else the password database); none when unknown.
std::optional<std::filesystem::path> home_dir();
// XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs ($HOME expanded), else
// $HOME/Documents; none without a home folder.
std::optional<std::filesystem::path> documents_dir();

// First executable file named `program` on PATH; none when not found.
// A name holding "/" is answered as itself when it is an executable file.
std::optional<std::filesystem::path> where_executable(const std::string& program);

// Opens the path with its associated program (xdg-open); not waited for.
void open_path(const std::string& path);
// How long the file manager's bus call may take before it is killed (with
// what it started) and the parent folder is opened instead.
inline constexpr std::chrono::milliseconds kFileManagerCallLimit{std::chrono::seconds(10)};

// Shows the file selected in the file manager (org.freedesktop.FileManager1
// ShowItems over the session bus), else opens its parent folder. Returns at
// once: the call runs on a thread of its own, bounded by `call_limit` (tests
// shorten it); a call that has not ended by then is no answer.
void select_in_explorer(const std::string& path, std::chrono::milliseconds call_limit = kFileManagerCallLimit);

// This machine's identifier (/etc/machine-id, else /var/lib/dbus/machine-id),
// trimmed; empty when neither is readable.
std::string machine_id();

}  // namespace velmora::platform
