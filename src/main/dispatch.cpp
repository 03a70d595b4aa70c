/*
 * Routes a page command by name through two fixed tables. Immediate commands run and answer on the
 * caller's thread. Task commands are posted to app.pools.tasks with their arguments and responder
 * moved in. Both paths go through guarded_call, so a thrown exception becomes the reply "Something
 * went wrong. Please reopen Sablo." and the responder is still called. dispatched_commands lists
 * both tables' names in order.
 */
#include <array>
#include <utility>

#include "main/commands.h"

namespace sablo {
namespace {

constexpr std::string_view kUnexpectedFailure = "Something went wrong. Please reopen Sablo.";

using Immediate = Reply (*)(App&);
using Task = Reply (*)(App&, const nlohmann::json&);

// Gives a no-argument command the Task signature so every kTasks entry has one type; the args
// object is dropped, so select_input, for example, never sees it.
template <Reply (*Command)(App&)>
Reply ignoring_args(App& app, const nlohmann::json&) {
    return Command(app);
}

struct ImmediateEntry {
    std::string_view name;
    Immediate run;
};
struct TaskEntry {
    std::string_view name;
    Task run;
};

constexpr std::array kImmediate{
    ImmediateEntry{"status", status},
    ImmediateEntry{"cancel_task", cancel_task},
    ImmediateEntry{"open_support", open_support},
    ImmediateEntry{"open_saved_result", open_saved_result},
};

constexpr std::array kTasks{
    TaskEntry{"select_input", ignoring_args<select_input>},
    TaskEntry{"run_task", run_task},
    TaskEntry{"save_result", ignoring_args<save_result>},
    TaskEntry{"sign_in", ignoring_args<sign_in>},
    TaskEntry{"sign_out", ignoring_args<sign_out>},
    TaskEntry{"account", ignoring_args<account>},
    TaskEntry{"check_update", ignoring_args<check_update>},
    TaskEntry{"install_update", ignoring_args<install_update>},
};

// A command that throws still gets an answer; any lock it held is marked broken by then.
template <class Run>
Reply guarded_call(Run run) {
    try {
        return run();
    } catch (...) {
        return std::unexpected(std::string(kUnexpectedFailure));
    }
}

}  // namespace

std::vector<std::string_view> dispatched_commands() {
    std::vector<std::string_view> names;
    for (const auto& entry : kImmediate) names.push_back(entry.name);
    for (const auto& entry : kTasks) names.push_back(entry.name);
    return names;
}

// Linear search, immediate table first. The posted closure owns args and respond by move, so it
// keeps nothing from this call's frame. app is captured by reference and must outlive the queued
// work.
bool dispatch_command(App& app, std::string_view name, nlohmann::json args, Responder respond) {
    for (const auto& entry : kImmediate) {
        if (entry.name == name) {
            respond(guarded_call([&] { return entry.run(app); }));
            return true;
        }
    }
    for (const auto& entry : kTasks) {
        if (entry.name == name) {
            app.pools.tasks.post(
                [&app, run = entry.run, args = std::move(args), respond = std::move(respond)] {
                    respond(guarded_call([&] { return run(app, args); }));
                });
            return true;
        }
    }
    return false;
}

}  // namespace sablo
