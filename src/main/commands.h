#pragma once
// The twelve page commands and their dispatcher. A command's reply is its JSON value or one user
// sentence. Immediate commands run on the calling (main) thread; task commands are called on a
// `tasks` pool thread by dispatch_command and may block there.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.h"

namespace sablo {

// Records such as Status are written in their field order, so replies keep insertion order;
// objects built from a sorted nlohmann::json keep its sorted order when converted.
using Reply = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(Reply)>;

// Immediate commands (main thread).
Reply status(App& app);
Reply cancel_task(App& app);
Reply open_support(App& app);
Reply open_saved_result(App& app);

// Task commands (a tasks pool thread). `args` is the call's argument object.
Reply select_input(App& app);
Reply run_task(App& app, const nlohmann::json& args);
Reply save_result(App& app);

// Implemented by src/auth (sablo_auth).
Reply sign_in(App& app);
Reply sign_out(App& app);
Reply account(App& app);
// The start-up hook: reads session.json into Desktop. Main thread, before any command.
void load_session(App& app);

// Implemented by src/updates (sablo_updates).
Reply check_update(App& app);
Reply install_update(App& app);

// Matches `name` exactly against the twelve commands. Runs an immediate command before it
// returns; moves a task command with its arguments and responder onto app.pools.tasks and returns
// at once. False (and `respond` untouched) for any other name. Main thread. `respond` may be
// called on any thread; it is called at most once (never when install_update restarts).
bool dispatch_command(App& app, std::string_view name, nlohmann::json args, Responder respond);

// The names dispatch_command takes, immediate commands first, each in its table's order.
std::vector<std::string_view> dispatched_commands();

}  // namespace sablo
