// run_task: the argument decoding, the checks before a run, and what follows it.
#include "main/close.h"
#include "main/commands.h"
#include "main/edits.h"
#include "main/pipeline.h"

namespace sablo {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;
// Wraps a fixed sentence as the error of a reply.
Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

struct RunArguments {
    std::string mode;
    Edits edits;
};

// The bridge's text for an argument it cannot decode.
std::string argument_error(std::string_view key, std::string_view complaint) {
    return "invalid args `" + std::string(key) +
           "` for command `run_task`: " + std::string(complaint);
}

// The checks run in a set order: mode present, mode a string, edits present, then edits decoded.
// So arguments that are not an object report the missing mode. Each message goes through
// argument_error, for example "invalid args `mode` for command `run_task`: invalid type: expected
// a string".
std::expected<RunArguments, std::string> decode_arguments(const json& args) {
    const json* mode = args.is_object() && args.contains("mode") ? &args["mode"] : nullptr;
    const json* edits = args.is_object() && args.contains("edits") ? &args["edits"] : nullptr;
    if (mode == nullptr) {
        return Failure(argument_error("mode", "command run_task missing required key mode"));
    }
    if (!mode->is_string()) {
        return Failure(argument_error("mode", "invalid type: expected a string"));
    }
    if (edits == nullptr) {
        return Failure(argument_error("edits", "command run_task missing required key edits"));
    }
    auto decoded = deserialize_edits(*edits);
    if (!decoded) return Failure(argument_error("edits", decoded.error()));
    return RunArguments{mode->get<std::string>(), std::move(*decoded)};
}

// Steps 4 to 8: a live session and a selected input; the input path is copied out.
std::expected<std::filesystem::path, std::string> session_and_input(App& app) {
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    if (!(*state)->session) return fail("Sign in with Sablo first");
    // An expired session is cleared from the state, so the next call gets "Sign in with Sablo
    // first" instead of the expiry message.
    if (!signed_in((*state)->session, app.platform.now())) {
        (*state)->session.reset();
        return fail("Your session expired. Sign in again.");
    }
    if (!(*state)->input) return fail("Choose a file first");
    return *(*state)->input;
}

// `running` for the length of a run, cleared on every way out; `cancel` cleared after it is set.
class RunningFlag {
  public:
    explicit RunningFlag(Desktop& desktop) : desktop_(desktop) {
        desktop_.running.store(true);
        desktop_.cancel.store(false);
    }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    ~RunningFlag() { desktop_.running.store(false); }

  private:
    Desktop& desktop_;
};

}  // namespace

// Arguments are decoded before the action permit is taken, so a malformed call does not compete
// for it. The mode, edit and session checks happen while the permit is held, and the permit stays
// taken until the reply returns, after any close that follows the run.
Reply run_task(App& app, const json& args) {
    auto arguments = decode_arguments(args);
    if (!arguments) return Failure(arguments.error());
    auto permit = app.desktop.action.try_take();
    if (!permit) return fail(kAnotherAction);
    if (!is_treatment(arguments->mode)) return fail("Unsupported face treatment");
    if (!edits_within_limits(arguments->edits)) return fail("Invalid selected area");
    auto input = session_and_input(app);
    if (!input) return Failure(input.error());

    std::expected<void, std::string> outcome;
    {
        RunningFlag running(app.desktop);
        outcome = run_pipeline(app, *input, arguments->mode, arguments->edits);
    }
    if (!outcome) {
        // The cancel flag, cleared at the start of the run, tells a user cancel apart from any
        // other failure.
        set_status(app.desktop,
                   app.desktop.cancel.load() ? "Task cancelled" : "Task could not be completed", 0);
    }
    // A close asked for during the run is carried out after it ends, whether the run succeeded or
    // failed.
    if (app.desktop.close_requested.load()) close_after_run(app);
    if (!outcome) return Failure(outcome.error());
    // Success replies with a JSON null.
    return json();
}

}  // namespace sablo
