#pragma once
// Small text rules of the desktop: lossy UTF-8, file-URL conversion, file-name extensions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/platform.h"

namespace sablo {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The local path of a panel's answer: a path as it is (even empty); a file URL (no host or
// "localhost", percent-escapes decoded) as its path. None when no local path results.
std::optional<std::filesystem::path> local_path(const PickedFile& answer);

// The text after the last "." of the last component, when that component is an ordinary name,
// the "." is not its first character, and the extension is valid UTF-8 and not empty.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The canonical absolute form (links, "." and ".." resolved by the system), or none.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// ASCII letters A-Z folded to lower case; nothing else changes.
std::string fold_ascii(std::string_view text);

}  // namespace sablo
