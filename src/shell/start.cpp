#include "shell/start.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/config.h"
#include "main/close.h"
#include "main/commands.h"
#include "main/private_folder.h"
#include "shell/shell.h"
#include "shell/window_icon.h"
#include "updates/updates.h"

namespace sablo::shell {
namespace {

constexpr std::size_t context_stack_bytes = 8'388'608;

ShellContext build_context() {
    return ShellContext{.assets = config::page_assets(), .icon_rgba = window_icon_rgba()};
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::optional<ShellContext> build_context_on_thread() {
    struct Job {
        std::optional<ShellContext> context;
    } job;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread{};
    const int started = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            try {
                static_cast<Job*>(data)->context = build_context();
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0 || pthread_join(thread, nullptr) != 0) return std::nullopt;
    return job.context;
}

// Without a GPU the web view paints video through its software sink, unless the user chose.
void choose_video_sink() {
    if (wants_software_video_sink(has_render_node("/dev/dri"),
                                  std::getenv(software_video_sink_variable))) {
        setenv(software_video_sink_variable, "1", 0);
    }
}

}  // namespace

int start_desktop(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Before any thread starts and before WebKit does: its web processes inherit it.
    choose_video_sink();

    // 1-3. The shell's defaults (its bridge scripts), the file-dialog component, the update
    // component with the configuration's feed and key.
    const ShellOptions options = parse_options(args, config::development_build());
    auto* platform = new GtkPlatform(args);
    // 4. The managed states, in this order. They live until the process ends.
    auto* updates = new updates::Updates();
    auto* desktop = new Desktop();
    auto* media = new media::Media();
    auto* pools = new Pools();
    auto* app =
        new App{*desktop, *media, *updates, *platform, *pools, std::string(config::service_base())};
    // 5-8. The start-up hook, the preview scheme (registered by the shell with the window), the
    // close handler, the dispatcher.
    const ShellHooks hooks{
        .setup = load_session,
        .close_request = handle_close_request,
        .dispatch = dispatch_command,
    };
    // Copies left by a desktop that was killed during a run; never those of a running one.
    remove_stale_private_folders(temporary_folder());
    // 9. The application context, on a thread of its own.
    const auto context = build_context_on_thread();
    if (!context) {
        std::fputs("Sablo could not build its configuration\n", stderr);
        return 101;
    }
    // 10. The window from the context, and the loop.
    const auto ran = run_shell(*app, *platform, hooks, *context, options);
    if (!ran) {
        std::fprintf(stderr, "Sablo could not start: %s\n", ran.error().c_str());
        return 101;
    }
    return *ran;
}

}  // namespace sablo::shell
