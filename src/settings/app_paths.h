#pragma once
// The program's places that need the platform: the per-user folder, programs
// on PATH, and paths handed to the desktop. Free of shared state; any thread.
// Path arithmetic without the platform is in lib/paths.h (same namespace).
#include <filesystem>
#include <optional>
#include <string>

#include "lib/paths.h"

namespace velmora::paths {

// The per-user folder: $XDG_CONFIG_HOME/velmora (when that variable holds an
// absolute path), else ~/.config/velmora; "./velmora" when no home folder is known.
std::filesystem::path app_data_dir();

// The first executable named `program` on PATH (a name holding "/" answers
// itself when executable); none when not found. Blocks on the file system.
std::optional<std::filesystem::path> where_executable(const std::string& program);
// Opens the path with its associated program; not waited for; failures ignored.
// The path is one argument, never parsed as a command line.
void open_path(const std::string& path);
// Shows the file selected in the file manager (else opens its folder); not waited for.
void select_in_explorer(const std::string& path);

}  // namespace velmora::paths
