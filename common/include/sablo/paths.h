#pragma once
// Where the running program lives. Both programs find their resources from their own real path,
// so running from the build's bundle is running the installed program.

#include <filesystem>
#include <optional>

namespace sablo {

// Real path of the running executable (/proc/self/exe), or none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// The folder holding executable_path(), or none.
std::optional<std::filesystem::path> executable_dir();

}  // namespace sablo
