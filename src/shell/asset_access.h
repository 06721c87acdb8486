#pragma once
// Which local files the `app://asset/` protocol may hand to a page. Free of Qt
// and of shared state; any thread.
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::shell {

// The canonical path of `requested` when it is absolute, names an existing
// regular file (after following links) and lies below one of `roots` (also
// compared canonically, so ".." and links cannot climb out); none otherwise.
std::optional<std::filesystem::path> allowed_asset_path(const std::filesystem::path& requested,
                                                        const std::vector<std::filesystem::path>& roots);

}  // namespace velmora::shell
