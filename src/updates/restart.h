#pragma once
// Starting the installed program again in place of this process.

#include <filesystem>
#include <string>
#include <vector>

namespace sablo::updates {

// This process's own arguments, argv[0] included, as the system recorded them
// (/proc/self/cmdline); empty when they cannot be read.
[[nodiscard]] std::vector<std::string> own_arguments();

// Replaces this process with `program` (execv), passing `arguments` unchanged. Open descriptors
// other than the standard streams are marked close-on-exec first, so the new program inherits
// none of this one's. Returns only when the exec failed, with a short reason. Call it after the
// shell's clean-up, from the thread that ends the program.
[[nodiscard]] std::string exec_program(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments);

// exec_program on `bundle`/sablo-desktop with own_arguments(). The shell's restart calls this
// with the bundle folder it found at start-up: after an install, /proc/self/exe names the old,
// removed file.
[[nodiscard]] std::string restart_from_bundle(const std::filesystem::path& bundle);

}  // namespace sablo::updates
