#pragma once
// Copying a result out of the private folder without ever replacing a file or leaving a
// half-written one under the chosen name. save_result itself is in commands.h.

#include <expected>
#include <filesystem>
#include <string>

namespace sablo {

// Copies `source` to `destination` through a hidden ".tmpXXXXXX" file (0600) in the resolved
// destination folder, flushed to the device, then moved there by a rename that refuses to
// overwrite (renameat2 RENAME_NOREPLACE; a hard link and unlink where that is missing). The
// temporary file is removed on every failure. Blocking; run it on the blocking pool.
std::expected<void, std::string> copy_result(const std::filesystem::path& destination,
                                             const std::filesystem::path& source);

}  // namespace sablo
