#pragma once
// The one interface to the platform. The shell implements it over GTK; tests use FakePlatform
// (main/testing/fake_platform.h). Every member may be called from any thread unless it says
// otherwise; the implementation moves work to the main thread where the toolkit needs it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sablo {

// One named extension filter of a file panel ("Photos and videos": jpg, jpeg, ...).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// A panel's answer: a local path, or a URL (which the core converts by the file-URL rules).
struct PickedFile {
    enum class Form { path, url };
    Form form = Form::path;
    std::string value;
};

// The panel could not be shown or failed while open.
struct PanelFailed {};

// The picked file, none when the user cancelled, or PanelFailed.
using PanelAnswer = std::expected<std::optional<PickedFile>, PanelFailed>;

class Platform {
  public:
    virtual ~Platform() = default;

    // Single-file open panel with one filter; no title, folder or name. Blocks the calling
    // (pool) thread until the user answers; never call it on the main thread.
    virtual PanelAnswer open_panel(const FileFilter& filter) = 0;

    // Save panel proposing `suggested_name`, with one filter. Blocks like open_panel.
    virtual PanelAnswer save_panel(std::string_view suggested_name, const FileFilter& filter) = 0;

    // Opens an absolute path or an https address with the system's default application for it.
    // True once that application was started; it is not waited for. Anything else is refused.
    virtual bool open_with_system(std::string_view target) = 0;

    // The application's resource folder (the folder of the real sablo-desktop), or none.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;

    // The data folder ($XDG_DATA_HOME/<id> or ~/.local/share/<id>), or none. Not created here.
    virtual std::optional<std::filesystem::path> data_dir() = 0;

    // The monotonic clock (stops in sleep where the system has one) and the wall clock.
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual std::chrono::system_clock::time_point wall_now() = 0;

    // Asks the shell to end the program with `code` when its loop next runs. False when the
    // request cannot be delivered.
    virtual bool request_exit(int code) = 0;

    // The shell's exit clean-up, then the end of the process with `code`. The real one does not
    // come back; a fake records the call and returns.
    virtual void exit_now(int code) = 0;

    // Starts the program again from its bundle. The real one does not come back.
    virtual void restart() = 0;

    // Runs `work` on the main thread's loop, later; returns at once.
    virtual void run_on_main(std::function<void()> work) = 0;
};

}  // namespace sablo
