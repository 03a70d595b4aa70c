/*
 * Helpers over Desktop's `inner` lock: a session test against a monotonic time, a status writer
 * that quietly skips a broken lock, and an accessor that turns a broken lock into the sentence
 * kAppStateUnavailable.
 */
#include "main/desktop.h"

#include <algorithm>

namespace sablo {

bool signed_in(const std::optional<ActiveSession>& session, MonotonicClock::time_point now) {
    return session.has_value() && now < session->expires;
}

void set_status(Desktop& desktop, std::string_view text, double progress) {
    auto state = desktop.inner.lock();
    if (!state) return;
    (*state)->phase = std::string(text);
    (*state)->progress = std::clamp(progress, 0.0, 100.0);
}

std::expected<Guarded<DesktopState>::Lock, std::string> map_state_error(Desktop& desktop) {
    auto state = desktop.inner.lock();
    if (!state) return std::unexpected(std::string(kAppStateUnavailable));
    return std::move(*state);
}

}  // namespace sablo
