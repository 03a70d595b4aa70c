#pragma once
// The shared application state: `Desktop` and the `DesktopState` under its `inner` lock.
// Created once at start-up, owned by the shell for the whole run, reached by reference.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/guarded.h"
#include "main/private_folder.h"
#include "main/secret.h"

namespace sablo {

using MonotonicClock = std::chrono::steady_clock;

// The signed-in session. Releasing it wipes the token (Secret).
struct ActiveSession {
    Secret token;                        // 43 characters
    MonotonicClock::time_point expires;  // valid while now < expires
};

// Signed in means present and `now` strictly before `expires`.
bool signed_in(const std::optional<ActiveSession>& session, MonotonicClock::time_point now);

struct DesktopState {
    std::optional<ActiveSession> session;
    std::optional<std::filesystem::path> input;   // the selected input (canonical)
    std::optional<PrivateFolder> work_dir;        // clearing it deletes the folder
    std::optional<std::filesystem::path> result;  // inside work_dir
    std::optional<std::filesystem::path> saved;   // the last export
    std::optional<std::string> result_preview;    // the result's preview id in Media
    std::string phase;                            // the status text; empty until first set
    double progress = 0;                          // 0 to 100
};

struct Desktop {
    Guarded<DesktopState> inner;
    ActionGuard action;
    // Read and written without the lock, each access one sequentially consistent operation.
    std::atomic<bool> running{false};          // a task run or an update install is under way
    std::atomic<bool> cancel{false};           // a stop was asked for
    std::atomic<bool> close_requested{false};  // the window was asked to close while running
    // The permit of a finished install, held until the restart replaces the process so that no
    // command starts meanwhile. Only the install that holds it sets it. Declared after `action`,
    // which it must not outlive.
    std::optional<ActionGuard::Permit> restart_permit;
};

// The status update: sets `phase` and `progress` (clamped to 0..100) under `inner`; does nothing
// when the lock is broken. Any thread; never hold `inner` while calling it.
void set_status(Desktop& desktop, std::string_view text, double progress);

// The held `inner` lock, or "App state unavailable" when it is broken.
std::expected<Guarded<DesktopState>::Lock, std::string> map_state_error(Desktop& desktop);

inline constexpr std::string_view kAppStateUnavailable = "App state unavailable";
inline constexpr std::string_view kReopenSablo = "Please reopen Sablo.";
inline constexpr std::string_view kAnotherAction = "Another action is in progress";

}  // namespace sablo
