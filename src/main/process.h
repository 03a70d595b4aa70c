#pragma once
// Child processes: the worker (pipes on its standard input and output) and the system opener.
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

    // Starts the child; standard error always goes to the null device. False when it cannot
    // be started (the program missing or not executable among others).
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

// Runs the opener (xdg-open, or `opener`) on `target` with its standard streams on the null
// device and waits for it. True when it started and exited with status 0. The target must be an
// absolute path or an https address; anything starting with "-" is refused. For the shell.
bool run_system_opener(const std::string& target, const std::string& opener = "xdg-open");

}  // namespace sablo
