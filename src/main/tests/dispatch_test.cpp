#include <gtest/gtest.h>

#include <future>

#include "main/commands.h"
#include "main/testing/test_app.h"

namespace sablo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string sentence(const Reply& reply) {
    return reply ? "ok" : reply.error();
}

class DispatchTest : public ::testing::Test {
  protected:
    testing::TestApp t;
};

TEST_F(DispatchTest, DispatchMatchesNamesExactly) {
    std::optional<Reply> answered;
    auto keep = [&](Reply reply) { answered = std::move(reply); };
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
    std::promise<Reply> answer;
    auto permit = t.desktop.action.try_take();  // the task must not wait on it
    ASSERT_TRUE(dispatch_command(t.app, "save_result", json::object(),
                                 [&](Reply reply) { answer.set_value(std::move(reply)); }));
    auto reply = answer.get_future();
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentence(reply.get()), "Another action is in progress");
}

}  // namespace
}  // namespace sablo
