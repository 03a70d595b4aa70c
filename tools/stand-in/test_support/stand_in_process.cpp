/*
 * Runs the service script under /usr/bin/python3 as a child process for tests and talks to it over
 * loopback HTTP. The constructor spawns the child with its standard output on a pipe and waits up
 * to 20 seconds for the first line. That line is a JSON object naming the HTTPS port and the
 * control port. The destructor kills the child with SIGKILL and reaps it. control and requests
 * each make one libcurl call to the control port and throw std::runtime_error unless the answer is
 * 200.
 */
#include "stand_in_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sablo::testing {
namespace {

// Reads the child's first line, waiting at most `limit` in all.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Each byte gets a fresh poll limited to the time left before the deadline, so a child
        // that writes slowly still fails within limit; a poll time-out or error throws.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("stand-in did not start");
        }
        // read returns 0 once the child has exited, which it can only see because the constructor
        // closed its own write end.
        if (read(fd, &c, 1) != 1) throw std::runtime_error("stand-in ended before it listened");
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// libcurl write callback: appends size * count bytes to the std::string given as
// CURLOPT_WRITEDATA; returning any other count would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string http(const std::string& url, const std::string* post_body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // An empty proxy string turns off any proxy, also one set in the environment, so loopback
    // calls go straight to the child.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    if (post_body != nullptr) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    long status = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
        throw std::runtime_error("stand-in control call failed: " + url);
    }
    return answer;
}

}  // namespace

std::filesystem::path StandInProcess::certs() {
    return SABLO_STAND_IN_CERTS;
}

std::string StandInProcess::ca_pem() {
    std::ifstream in(certs() / "stand-in-ca.pem");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

StandInProcess::StandInProcess() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the dup2 file action gives it the
    // write end, as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string certs_arg = certs().string();
    const char* argv[] = {"/usr/bin/python3", SABLO_STAND_IN_SCRIPT, "--certs", certs_arg.c_str(),
                          nullptr};
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this close, a child that dies early would never produce end of file, and read_line
    // would wait out the whole deadline.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("could not start the stand-in");
    }
    try {
        const auto ready = nlohmann::json::parse(read_line(out[0], std::chrono::seconds(20)));
        port_ = ready.at("port").get<int>();
        control_port_ = ready.at("control_port").get<int>();
    } catch (...) {
        close(out[0]);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    close(out[0]);
}

StandInProcess::~StandInProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void StandInProcess::control(const nlohmann::json& command) const {
    const std::string body = command.dump();
    http("http://127.0.0.1:" + std::to_string(control_port_) + "/control", &body);
}

nlohmann::json StandInProcess::requests() const {
    return nlohmann::json::parse(
        http("http://127.0.0.1:" + std::to_string(control_port_) + "/requests", nullptr));
}

}  // namespace sablo::testing
