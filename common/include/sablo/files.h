#pragma once
// Small whole-file reads. Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace sablo {

// The whole content of the file at `path`, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace sablo
