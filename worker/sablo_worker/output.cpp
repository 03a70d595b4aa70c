/*
 * Creates the output exclusively and remembers its device and inode, so that on failure
 * discard_output removes only that file. The identity lives in a static shared by both functions;
 * until create_output succeeds, discard_output removes nothing.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace sablo::worker {
namespace {

struct FileIdentity {
    dev_t device;
    ino_t inode;
};

std::optional<FileIdentity>& created_output() {
    static std::optional<FileIdentity> identity;
    return identity;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    close();
}

bool UniqueFd::close() {
    if (fd_ < 0) return true;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
}

UniqueFd create_output(const std::string& path) {
    // O_EXCL with O_NOFOLLOW refuses any existing file or link at the path.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw std::runtime_error("cannot create the output");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot inspect the output");
    created_output() = FileIdentity{st.st_dev, st.st_ino};
    return fd;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin.
        if (n <= 0) throw std::runtime_error("cannot write the output");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void discard_output(const std::string& path) {
    // Whatever sits there when this process created nothing belongs to someone else.
    const auto& ours = created_output();
    if (!ours) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // A file put at the same path by anyone else has another identity and is left.
    if (st.st_dev != ours->device || st.st_ino != ours->inode) return;
    ::unlink(path.c_str());
}

}  // namespace sablo::worker
