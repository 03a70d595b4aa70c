#pragma once
// The window and its web view: the page served from the embedded asset table, the command
// bridge with its grant, the preview scheme and the loopback preview server, the close request.
// Everything here runs on the main thread.

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "config/assets.h"
#include "main/app.h"
#include "main/commands.h"
#include "shell/gtk_platform.h"
#include "shell/rules.h"

namespace sablo::shell {

// What start-up registered with the shell, in its order.
struct ShellHooks {
    std::function<void(App&)> setup;          // runs once before any command
    std::function<bool(App&)> close_request;  // true keeps the window open
    std::function<bool(App&, std::string_view, nlohmann::json, Responder)> dispatch;
};

// The application context: the configuration the window is made from and the page it shows.
struct ShellContext {
    std::span<const config::Asset> assets;
    std::span<const std::uint8_t> icon_rgba;  // 32 x 32, 4096 bytes
};

// Builds the window from the context and runs the loop until the program ends; gives the exit
// code, or the description of what failed before the loop could run.
std::expected<int, std::string> run_shell(App& app, GtkPlatform& platform, const ShellHooks& hooks,
                                          const ShellContext& context, const ShellOptions& options);

}  // namespace sablo::shell
