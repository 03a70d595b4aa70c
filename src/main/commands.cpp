// The immediate commands, select_input, save_result and the close handling.
#include "main/commands.h"

#include <sys/stat.h>

#include <optional>

#include "main/close.h"
#include "main/engine.h"
#include "main/export.h"
#include "main/input.h"
#include "main/text.h"
#include "media/video_header.h"

namespace sablo {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;
// Wraps a fixed sentence as the error side of an expected result.
Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

// The extensions offered by the open panel; input_kind still checks the chosen file afterwards.
const FileFilter kInputFilter{"Photos and videos", {"jpg", "jpeg", "png", "mp4", "mov", "mkv"}};

// Steps 2 to 4 of select_input: signed in, checked before any panel is shown.
std::expected<void, std::string> require_session_for_import(App& app) {
    // A state that cannot be reached asks the user to reopen Sablo. Being signed in is judged
    // against the platform's clock.
    auto state = app.desktop.inner.lock();
    if (!state) return fail(kReopenSablo);
    if (!signed_in((*state)->session, app.platform.now())) {
        return fail("Sign in with Sablo before importing a video.");
    }
    return {};
}

struct CheckedInput {
    std::filesystem::path path;
    std::string_view kind;
};

// Steps 6 to 10: the panel's answer as a canonical path of an acceptable file.
std::expected<CheckedInput, std::string> check_picked_input(const PickedFile& picked) {
    // A non-local answer is refused before resolving, and stat runs on the resolved path, so size
    // and type belong to the file actually stored.
    auto path = local_path(picked);
    if (!path) return fail("Choose a local file");
    auto resolved = resolved_path(*path);
    if (!resolved) return fail("Unable to read this file");
    auto kind = input_kind(*resolved);
    if (!kind) return Failure(kind.error());
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0) return fail("Unable to read this file");
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Only a regular file of at least one byte and at most kMaxInputBytes passes; st_size is
    // tested while still signed, before the unsigned size is compared.
    if (!S_ISREG(info.st_mode) || info.st_size < 1 || size > kMaxInputBytes) {
        return fail("Choose a file between 1 byte and 2 GB.");
    }
    return CheckedInput{std::move(*resolved), *kind};
}

// Step 14: the new input replaces the old one and everything derived from it.
std::expected<void, std::string> store_input(App& app, const std::filesystem::path& path) {
    // Clearing the result, its preview and the work folder keeps outputs of the previous input
    // from surviving with the new one. The saved export path is left as it is.
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    (*state)->input = path;
    (*state)->result.reset();
    (*state)->result_preview.reset();
    (*state)->work_dir.reset();
    (*state)->phase = "File selected";
    (*state)->progress = 0;
    return {};
}

// Steps 2 and 3 of save_result.
std::expected<std::filesystem::path, std::string> stored_result(App& app) {
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    if (!(*state)->result) return fail("Process a file first");
    // Returns a copy of the path, so the caller no longer needs the state.
    return *(*state)->result;
}

// Drops the result, the work folder and the session; the input, the result preview and the saved
// path are left.
void clear_private_state(DesktopState& state) {
    state.result.reset();
    state.work_dir.reset();
    state.session.reset();
}

}  // namespace

Reply status(App& app) {
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    // An ordered object keeps the keys in the order they are set.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["signedIn"] = signed_in((*state)->session, app.platform.now());
    reply["running"] = app.desktop.running.load();
    reply["progress"] = (*state)->progress;
    reply["phase"] = (*state)->phase.empty() ? "Ready when you are" : (*state)->phase;
    reply["hasResult"] = (*state)->result.has_value();
    // The worker folder is found and checked on every call, and failing to find it fails the whole
    // reply.
    auto folder = worker_dir(app.platform);
    if (!folder) return Failure(folder.error());
    reply["workerReady"] = worker_ready(*folder);
    reply["resultPreview"] = (*state)->result_preview ? json(*(*state)->result_preview) : json();
    return reply;
}

Reply cancel_task(App& app) {
    // Only raises the flag and returns null, whether or not a run is going.
    app.desktop.cancel.store(true);
    return json();
}

Reply open_support(App& app) {
    if (!app.platform.open_with_system(app.service_base + "/en/contact-us")) {
        return fail("Unable to open your browser");
    }
    return json();
}

Reply open_saved_result(App& app) {
    std::filesystem::path saved;
    {
        auto state = map_state_error(app.desktop);
        if (!state) return Failure(state.error());
        if (!(*state)->saved) return fail("Export a file first");
        saved = *(*state)->saved;
    }
    if (!app.platform.open_with_system(saved.native())) return fail("Unable to open the file");
    return json();
}

Reply select_input(App& app) {
    // Without a permit the call refuses at once instead of waiting.
    auto permit = app.desktop.action.try_take();
    if (!permit) return fail(kAnotherAction);
    // The session is checked before the panel, so a user who is signed out never sees a file
    // dialog.
    if (auto session = require_session_for_import(app); !session) return Failure(session.error());
    auto answer =
        run_blocking(app.pools.blocking, [&] { return app.platform.open_panel(kInputFilter); });
    // A failure in either outer layer is a dialog failure. An empty inner answer means nothing was
    // picked, and the reply is null.
    if (!answer || !*answer) return fail("File dialog failed");
    if (!**answer) return json();
    auto input = check_picked_input(***answer);
    if (!input) return Failure(input.error());
    std::string name = utf8_lossy(input->path.filename().native());
    auto preview = media::register_preview(app.media, input->path, media::Slot::input);
    if (!preview) return Failure(preview.error());
    if (auto stored = store_input(app, input->path); !stored) return Failure(stored.error());
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["name"] = name;
    reply["kind"] = input->kind;
    reply["preview"] = *preview;
    // The page crops in the stored size, which its web view cannot tell when pixels are not
    // square; a header that cannot be read leaves the page with what the web view reports.
    if (input->kind == "video") {
        // The header is read on the blocking pool; a failed or empty read leaves width and height
        // out of the reply.
        auto stored =
            run_blocking(app.pools.blocking, [&] { return media::stored_video_size(input->path); });
        if (stored && *stored) {
            reply["width"] = (*stored)->width;
            reply["height"] = (*stored)->height;
        }
    }
    return reply;
}

Reply save_result(App& app) {
    auto permit = app.desktop.action.try_take();
    if (!permit) return fail(kAnotherAction);
    auto result = stored_result(app);
    if (!result) return Failure(result.error());
    auto extension = file_extension(*result);
    if (!extension) return fail("Invalid result");
    // The suggestion keeps the result's extension: an extension of "mp4" suggests
    // "sablo-result.mp4" and limits the panel to that one type.
    const std::string suggested = "sablo-result." + *extension;
    const FileFilter filter{"Processed file", {*extension}};
    auto answer = run_blocking(app.pools.blocking,
                               [&] { return app.platform.save_panel(suggested, filter); });
    if (!answer || !*answer) return fail("Save dialog failed");
    if (!**answer) return json();
    auto chosen = local_path(***answer);
    if (!chosen) return fail("Choose a local destination");
    // The copy's own error message is passed through; a failure to run the copy gives the generic
    // one.
    auto copied = run_blocking(app.pools.blocking, [&] { return copy_result(*chosen, *result); });
    if (!copied) return fail("Unable to save result");
    if (!*copied) return Failure(copied->error());
    {
        // The saved path is recorded only after the copy succeeds, so open_saved_result opens only
        // a finished export.
        auto state = app.desktop.inner.lock();
        if (!state) return fail(kReopenSablo);
        (*state)->saved = *chosen;
    }
    return json(utf8_lossy(chosen->native()));
}

bool handle_close_request(App& app) {
    if (app.desktop.running.load()) {
        // Keeps the window open while a run is going: both flags are set and the status shows the
        // cancel.
        app.desktop.close_requested.store(true);
        app.desktop.cancel.store(true);
        set_status(app.desktop, "Cancelling before closing", 0);
        return true;
    }
    auto state = app.desktop.inner.lock();
    if (!state) return false;
    // When idle, previews are cleared before the private state, and the window may close.
    media::clear_previews(app.media);
    clear_private_state(**state);
    return false;
}

void close_after_run(App& app) {
    media::clear_previews(app.media);
    if (auto state = app.desktop.inner.lock()) clear_private_state(**state);
    // When the exit request cannot be delivered, the process ends at once with code 0.
    if (!app.platform.request_exit(0)) app.platform.exit_now(0);
}

}  // namespace sablo
