/*
 * Tests dispatch_command's name matching and threading, and that its command list equals
 * config::commands. cancel_task is answered before dispatch returns, and select_input is answered
 * from a pool thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "config/config.h"
#include "main/commands.h"
#include "main/testing/test_app.h"

namespace sablo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
  protected:
    testing::TestApp t;
};

TEST_F(DispatchTest, DispatchMatchesNamesExactly) {
    std::optional<Reply> answered;
    auto keep = [&](Reply reply) { answered = std::move(reply); };
    // Names that differ by case, prefix, suffix, trailing space or emptiness are refused, and the
    // callback never runs for them.
    for (const char* name : {"Status", "stat", "status ", "statuses", "run", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dispatch_command(t.app, name, json::object(), keep));
        EXPECT_FALSE(answered);
    }
    EXPECT_TRUE(dispatch_command(t.app, "cancel_task", json::object(), keep));
    ASSERT_TRUE(answered);  // immediate: answered before the dispatcher returned
    EXPECT_TRUE(t.desktop.cancel.load());
}

TEST_F(DispatchTest, DispatchRunsTaskCommandsOnThePool) {
    struct Answer {
        Reply reply;
        std::thread::id thread;
    };
    std::promise<Answer> answer;
    t.sign_in_for(1h);
    // No panel answer is queued, so select_input ends with the cancelled reply, null.
    ASSERT_TRUE(dispatch_command(t.app, "select_input", json::object(), [&](Reply reply) {
        answer.set_value({std::move(reply), std::this_thread::get_id()});
    }));
    auto reply = answer.get_future();
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    auto got = reply.get();
    EXPECT_EQ(got.reply.value(), json());  // the panel was cancelled
    // A different thread id shows the reply came from the pool, not from the caller.
    EXPECT_NE(got.thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, TakesExactlyTheTwelveGrantedCommands) {
    auto names = dispatched_commands();
    // Only the dispatch list is sorted, so this passes only if config::commands holds the same
    // names already in sorted order.
    std::ranges::sort(names);
    EXPECT_TRUE(std::ranges::equal(names, config::commands));
}

}  // namespace
}  // namespace sablo
