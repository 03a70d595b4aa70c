/*
 * Implements the desktop Platform over GTK and GIO. A file panel is asked for from a pool thread:
 * run_panel allocates a PanelCall, posts the dialog's creation to the main loop and blocks on the
 * call's future. The dialog's response handler fulfils the promise and frees the call.
 * request_exit only records the code and quits the main loop; whoever ran the loop then reads
 * exit_code(). exit_now and restart leave through std::_Exit after flushing stdio, so no
 * destructors run and no threads are joined.
 */
#include "shell/gtk_platform.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "config/config.h"
#include "sablo/paths.h"
#include "shell/main_thread.h"
#include "shell/rules.h"
#include "updates/restart.h"

namespace sablo::shell {
namespace {

// One panel on screen: the promise the waiting pool thread reads, kept until the answer.
struct PanelCall {
    // Fulfilled once by finish_panel; the pool thread in run_panel waits on its future.
    std::promise<PanelAnswer> answer;
    // Holds the reference from gtk_file_chooser_native_new, which on_panel_response releases.
    GtkFileChooserNative* dialog = nullptr;
    // Guards the promise, because a second set_value would throw std::future_error; any later
    // answer is dropped.
    bool answered = false;
};

void finish_panel(PanelCall* call, PanelAnswer answer) {
    if (!call->answered) {
        call->answered = true;
        call->answer.set_value(std::move(answer));
    }
}

// A chosen local file gives its filesystem path. A file with no local path (local_only is off, so
// remote locations can be chosen) gives its URI instead. No file gives an empty optional, the same
// answer as a cancelled panel.
PanelAnswer picked_from(GtkFileChooser* chooser) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (file == nullptr) return std::optional<PickedFile>{};
    PickedFile picked;
    if (char* path = g_file_get_path(file)) {
        picked = {PickedFile::Form::path, path};
        g_free(path);
    } else {
        char* uri = g_file_get_uri(file);
        // An empty URL is kept so that a null pointer never reaches std::string.
        picked = {PickedFile::Form::url, uri != nullptr ? uri : ""};
        g_free(uri);
    }
    g_object_unref(file);
    return std::optional<PickedFile>{std::move(picked)};
}

// Runs on the main thread when the panel closes. Any response other than accept answers with no
// file. The call is deleted here, so nothing may touch the PanelCall afterwards.
void on_panel_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* call = static_cast<PanelCall*>(data);
    finish_panel(call, response == GTK_RESPONSE_ACCEPT ? picked_from(GTK_FILE_CHOOSER(dialog))
                                                       : std::optional<PickedFile>{});
    g_object_unref(call->dialog);
    delete call;
}

// One case-blind glob per extension, so "jpg" also matches "PHOTO.JPG"; the filter is a floating
// reference that the chooser takes over.
GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* made = gtk_file_filter_new();
    gtk_file_filter_set_name(made, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(made, any_case_pattern(extension).c_str());
    }
    return made;
}

}  // namespace

// resource_dir and restart both rely on program_. When it is empty, there is no resource folder
// and restart only ends the program.
GtkPlatform::GtkPlatform(std::vector<std::string> argv)
    : argv_(std::move(argv)), program_(executable_path()) {}

// Blocks the calling thread until the user answers. On the main thread it would wait for a future
// that only the main loop can fulfil, so it fails at once there. parent_ is read inside the posted
// work, on the main thread where set_parent writes it.
PanelAnswer GtkPlatform::run_panel(bool save, std::string suggested_name, FileFilter filter) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return std::unexpected(PanelFailed{});  // the main thread cannot wait for itself
    }
    // Allocated on the heap because on_panel_response frees it. The future taken next shares the
    // promise's state and stays valid after that.
    auto* call = new PanelCall;
    auto answer = call->answer.get_future();
    post_to_main([this, call, save, name = std::move(suggested_name), filter = std::move(filter)] {
        call->dialog = gtk_file_chooser_native_new(
            nullptr, parent_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
            nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(call->dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        // Lets the user pick non-local locations, which picked_from returns as URLs.
        gtk_file_chooser_set_local_only(chooser, FALSE);
        gtk_file_chooser_add_filter(chooser, make_filter(filter));
        if (save) {
            // GTK asks before replacing an existing file, so an accepted save path means the user
            // agreed to overwrite it.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, name.c_str());
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(call->dialog), TRUE);
        g_signal_connect(call->dialog, "response", G_CALLBACK(on_panel_response), call);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(call->dialog));
    });
    // Waits for set_value in finish_panel.
    return answer.get();
}

PanelAnswer GtkPlatform::open_panel(const FileFilter& filter) {
    return run_panel(false, {}, filter);
}

PanelAnswer GtkPlatform::save_panel(std::string_view suggested_name, const FileFilter& filter) {
    return run_panel(true, std::string(suggested_name), filter);
}

bool GtkPlatform::open_with_system(std::string_view target) {
    if (!may_open_with_system(target)) return false;
    std::string uri;
    if (target.starts_with("/")) {
        gchar* file_uri = g_filename_to_uri(std::string(target).c_str(), nullptr, nullptr);
        if (file_uri == nullptr) return false;
        uri = file_uri;
        g_free(file_uri);
    } else {
        uri = target;
    }
    // The default application for the file's type or the address's scheme, as GTK programs
    // open them: this returns once the handler is started, not when it ends.
    GError* error = nullptr;
    // Only the flag is reported; the error's message is freed unread.
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return launched == TRUE;
}

// The folder holding the executable, e.g. /a/b/program gives /a/b.
std::optional<std::filesystem::path> GtkPlatform::resource_dir() {
    if (!program_) return std::nullopt;
    return program_->parent_path();
}

std::optional<std::filesystem::path> GtkPlatform::data_dir() {
    return data_folder(config::identifier());
}

std::chrono::steady_clock::time_point GtkPlatform::now() {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point GtkPlatform::wall_now() {
    return std::chrono::system_clock::now();
}

// Callable from any thread. The code is stored atomically and the quit is posted to the main loop;
// the level check skips the quit when no loop is running by then. Always returns true.
bool GtkPlatform::request_exit(int code) {
    exit_code_ = code;
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
    return true;
}

// std::_Exit neither flushes stdio nor runs static destructors, hence the fflush of every output
// stream first.
void GtkPlatform::exit_now(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Flushes first because an exec replaces the process image and unflushed stdio buffers would be
// lost.
void GtkPlatform::restart() {
    std::fflush(nullptr);
    // The installed path: after an update it names the new program.
    if (program_) {
        // Comes back only when the exec failed; then the program just ends.
        static_cast<void>(updates::exec_program(*program_, argv_));
    }
    // Reached after a failed exec or when no program path is known; ends with code 0.
    std::_Exit(0);
}

void GtkPlatform::run_on_main(std::function<void()> work) {
    post_to_main(std::move(work));
}

}  // namespace sablo::shell
