#pragma once
// Child processes: the worker, with pipes on its standard input and output.
// The owner of a started child kills it with SIGKILL and reaps it when released unreaped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/unique_fd.h"

namespace sablo {

class ChildProcess {
  public:
    struct Spec {
        std::filesystem::path program;
        std::vector<std::string> arguments;        // after argv[0]
        std::vector<std::string> environment;      // "NAME=value"; nothing else is inherited
        std::optional<std::filesystem::path> cwd;  // none: the present folder
        bool pipe_stdin = false;                   // else the null device
        bool pipe_stdout = false;                  // else the null device
    };

    // Starts the child with only descriptors 0, 1 and 2 and the file-creation mask 077; standard
    // error always goes to the null device. None when it cannot be started (the program missing
    // or not executable among others).
    static std::optional<ChildProcess> start(const Spec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // The pipe ends, moved out to the caller (empty when not piped or already taken).
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }

    enum class Wait { exited, timed_out, failed };
    // Waits up to `limit` for the exit. Once exited, exit_code() is the code of a normal exit,
    // or none for an end by a signal.
    Wait wait_for(std::chrono::milliseconds limit);
    std::optional<int> exit_code() const { return exit_code_; }

    // SIGKILL and reap; nothing when already reaped.
    void kill_and_reap() noexcept;
    pid_t pid() const { return pid_; }

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;  // -1 once reaped
    UniqueFd stdin_;
    UniqueFd stdout_;
    std::optional<int> exit_code_;
};

}  // namespace sablo
