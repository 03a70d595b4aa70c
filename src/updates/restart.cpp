/*
 * Restarts the program by exec. own_arguments reads the kernel's NUL-separated argument list,
 * exec_program turns it into an argv and replaces the process with execv, and restart_from_bundle
 * joins the two for the sablo-desktop inside a given bundle folder.
 */
#include "updates/restart.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sablo::updates {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // "a\0b\0" gives "a" then "b"; the final NUL adds no empty argument because `start` then
    // equals the size. An unreadable file gives empty text and no arguments.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    // The pointers point into `arguments`, which outlives the execv call; execv takes non-const
    // pointers but does not change the strings.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    // With no arguments, the program path becomes argv[0], so the new process never gets an empty
    // argv.
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // Marked, not closed: should the exec fail, this process still has what it had.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, with errno set by it.
    return std::string("exec failed: ") + std::strerror(errno);
}

std::string restart_from_bundle(const std::filesystem::path& bundle) {
    return exec_program(bundle / "sablo-desktop", own_arguments());
}

}  // namespace sablo::updates
