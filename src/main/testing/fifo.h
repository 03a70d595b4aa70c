#pragma once
// Calling something that must not wait on a named pipe, without the test hanging when it does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace sablo::testing {

// Runs `call` on its own thread and returns what it returns. When it has not returned after a
// patience far beyond any real refusal, it is taken to wait on the pipe at `fifo`: the test fails,
// and the other end of the pipe is opened once so that the call can come back.
template <typename Call>
auto without_waiting_on(const std::filesystem::path& fifo, Call call) {
    auto pending = std::async(std::launch::async, call);
    if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "waited on the pipe " << fifo;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const int reader =
            writer >= 0 ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        pending.wait();
        if (reader >= 0) ::close(reader);
    }
    return pending.get();
}

}  // namespace sablo::testing
