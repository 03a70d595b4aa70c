#pragma once
// The task's output file: created only where nothing exists, and removed on failure only when
// it is the file this process created. Used from the worker's one flow of control.

#include <string>
#include <string_view>
#include <utility>

namespace sablo::worker {

// Owns an open file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; false when the system reports a failure (a full disk can show here).
    bool close();

  private:
    int fd_ = -1;
};

// Creates `path` for writing, failing when anything exists there, and remembers the new file's
// identity for discard_output(). Throws std::runtime_error on failure.
UniqueFd create_output(const std::string& path);

// Writes all of `bytes`; throws std::runtime_error on failure.
void write_all(int fd, std::string_view bytes);

// After a failed task: removes `path` when it holds the very file create_output() made (same
// device and inode), and nothing otherwise, also when no file was created. A missing file is no
// error; nothing is thrown.
void discard_output(const std::string& path);

}  // namespace sablo::worker
