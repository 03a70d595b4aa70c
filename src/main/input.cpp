#include "main/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "main/text.h"
#include "media/unique_fd.h"

namespace sablo {
namespace {

constexpr std::string_view kChooseKind = "Choose a JPG, PNG, MP4, MOV or MKV file.";
constexpr std::string_view kChooseSize = "Choose a file between 1 byte and 2 GB.";
constexpr std::string_view kCopyFailed = "Unable to copy selected file. Check free disk space.";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

std::expected<std::string_view, std::string> input_kind(const std::filesystem::path& path) {
    auto extension = file_extension(path);
    if (!extension) return fail(kChooseKind);
    std::string folded = fold_ascii(*extension);
    if (folded == "jpg" || folded == "jpeg" || folded == "png") return "image";
    if (folded == "mp4" || folded == "mov" || folded == "mkv") return "video";
    return fail(kChooseKind);
}

std::expected<void, std::string> copy_input(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const std::function<bool()>& stopped) {
    // O_NONBLOCK: a pipe put where the chosen file was must not hold the run until a writer
    // comes; it is refused below like any file that is not regular. Reads ignore the flag.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!from) return fail("Unable to open the selected file");
    struct stat info {};
    if (::fstat(from.get(), &info) != 0) return fail("Unable to read selected file");
    if (!S_ISREG(info.st_mode)) return fail("Choose a regular file");
    // The copy is the user's alone, whatever the umask: it is a photo or video they protect.
    UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!to || ::fchmod(to.get(), 0600) != 0) return fail("Unable to prepare selected file");

    constexpr std::uint64_t kReadLimit = kMaxInputBytes + 1;
    std::array<char, 8192> buffer{};
    std::uint64_t copied = 0;
    while (copied < kReadLimit) {
        if (stopped && stopped()) {
            to.reset();
            ::unlink(destination.c_str());
            return fail("Task cancelled");
        }
        // A file swapped or grown past the limit is refused at once, not after 2 GB were copied.
        if (::fstat(from.get(), &info) == 0 &&
            static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) > kMaxInputBytes) {
            return fail(kChooseSize);
        }
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kReadLimit - copied));
        ssize_t got = ::read(from.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(kCopyFailed);
        if (got == 0) break;
        if (!write_all(to.get(), buffer.data(), static_cast<std::size_t>(got))) {
            return fail(kCopyFailed);
        }
        copied += static_cast<std::uint64_t>(got);
    }
    if (copied < 1 || copied > kMaxInputBytes) return fail(kChooseSize);
    return {};
}

}  // namespace sablo
