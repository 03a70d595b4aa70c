// Preloaded into the worker by the tests (LD_PRELOAD): read() on the file named by
// SABLO_TEST_FAILING_INPUT gives its bytes up to offset SABLO_TEST_FAIL_AT and fails with EIO
// from there on, as on a failing disk or a device that goes away. Every other read goes through
// unchanged.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);

// The bytes left before the failing offset when `fd` is the failing file; -1 for another file.
long long left_before_failure(int fd) {
    const char* name = std::getenv("SABLO_TEST_FAILING_INPUT");
    const char* at = std::getenv("SABLO_TEST_FAIL_AT");
    if (name == nullptr || at == nullptr) return -1;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return -1;
    target[length] = '\0';
    if (std::strcmp(target, name) != 0) return -1;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    return offset < 0 ? -1 : std::max(0LL, std::atoll(at) - static_cast<long long>(offset));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = reinterpret_cast<ReadCall>(::dlsym(RTLD_NEXT, "read"));
    const long long left = left_before_failure(fd);
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    if (left > 0 && static_cast<unsigned long long>(left) < size) size = static_cast<size_t>(left);
    return real(fd, buffer, size);
}
