#include "main/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sablo {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Moves `fd` to `target` with close-on-exec set; true when it is there.
bool move_cloexec(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    return ::dup3(fd, target, O_CLOEXEC) == target;
}

// Closes every descriptor from `first` on.
void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    // Kernels before 5.9: as far as the descriptor limit goes.
    rlimit limit{};
    rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    if (end > (1u << 20)) end = 1u << 20;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

// In the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void become_child(const ChildProcess::Spec& spec, int in, int out, int report,
                               pid_t parent, char** argv, char** envp) {
    // The worker must not outlive the desktop, however the desktop ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) ::_exit(127);
    if (::dup2(in >= 0 ? in : null_in, STDIN_FILENO) < 0 ||
        ::dup2(out >= 0 ? out : null_out, STDOUT_FILENO) < 0 ||
        ::dup2(null_out, STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    // Only 0, 1 and 2 reach the program: the desktop's libraries open files without
    // close-on-exec. The report pipe waits on 3 and closes itself at exec.
    if (!move_cloexec(report, 3)) ::_exit(127);
    report = 3;
    close_from(4);
    // What the program writes in the private folder is the user's alone.
    ::umask(077);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) {
        int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::execve(spec.program.c_str(), argv, envp);
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const Spec& spec) {
    std::optional<Pipe> in, out;
    if (spec.pipe_stdin && !(in = make_pipe())) return std::nullopt;
    if (spec.pipe_stdout && !(out = make_pipe())) return std::nullopt;
    auto report = make_pipe();  // carries exec's errno; closes unwritten on a good exec
    if (!report) return std::nullopt;

    std::vector<std::string> argv_texts{spec.program.string()};
    argv_texts.insert(argv_texts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<std::string> env_texts = spec.environment;
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        become_child(spec, in ? in->read.get() : -1, out ? out->write.get() : -1,
                     report->write.get(), parent, argv.data(), envp.data());
    }
    ChildProcess child;
    child.pid_ = pid;
    report->write.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != 0) return std::nullopt;  // the child is killed and reaped with `child`
    if (in) child.stdin_ = std::move(in->write);
    if (out) child.stdout_ = std::move(out->read);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_code_(other.exit_code_) {}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

ChildProcess::Wait ChildProcess::wait_for(std::chrono::milliseconds limit) {
    if (pid_ < 0) return Wait::exited;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Wait::failed;
        if (got == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
            return Wait::exited;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Wait::timed_out;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill_and_reap() noexcept {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace sablo
