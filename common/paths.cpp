/*
 * Resolves /proc/self/exe, following every link, into the running program's real path, and gives
 * that path's folder; any resolution error gives none.
 */
#include "sablo/paths.h"

#include <system_error>

namespace sablo {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> executable_dir() {
    auto path = executable_path();
    if (!path) return std::nullopt;
    return path->parent_path();
}

}  // namespace sablo
