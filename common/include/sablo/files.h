#pragma once
// Small whole-file reads. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sablo {

// The whole content of the file at `path`, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`, or none when it cannot be read, holds more than
// `limit` bytes, or is not a regular file. A link at its end is not followed, and a pipe or a
// device is refused without waiting on it or reading from it.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path,
                                                   std::size_t limit);

}  // namespace sablo
