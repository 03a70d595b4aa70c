#pragma once
// The platform interface of the desktop core, over GTK: native file panels, the system's default
// applications (through GIO), the resource and data folders, the clocks, exit and restart, and the
// main loop.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/platform.h"

typedef struct _GtkWindow GtkWindow;

namespace sablo::shell {

class GtkPlatform final : public Platform {
  public:
    // `argv` is kept for restart. Call on the main thread before the loop runs.
    explicit GtkPlatform(std::vector<std::string> argv);

    // The window the panels belong to; main thread. Null until the window exists.
    void set_parent(GtkWindow* window) { parent_ = window; }

    // The code the program ends with once its loop has stopped (0 unless an exit was asked for).
    int exit_code() const { return exit_code_.load(); }

    PanelAnswer open_panel(const FileFilter& filter) override;
    PanelAnswer save_panel(std::string_view suggested_name, const FileFilter& filter) override;
    bool open_with_system(std::string_view target) override;
    std::optional<std::filesystem::path> resource_dir() override;
    std::optional<std::filesystem::path> data_dir() override;
    std::chrono::steady_clock::time_point now() override;
    std::chrono::system_clock::time_point wall_now() override;
    bool request_exit(int code) override;
    [[noreturn]] void exit_now(int code) override;
    [[noreturn]] void restart() override;
    void run_on_main(std::function<void()> work) override;

  private:
    PanelAnswer run_panel(bool save, std::string suggested_name, FileFilter filter);

    std::vector<std::string> argv_;
    std::optional<std::filesystem::path> program_;  // the installed path, fixed at start
    GtkWindow* parent_ = nullptr;                   // main thread only
    std::atomic<int> exit_code_{0};
};

}  // namespace sablo::shell
