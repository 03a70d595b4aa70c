#pragma once
// Hands work to the main thread's loop, where GTK and WebKit live.

#include <functional>

namespace sablo::shell {

// Runs `work` on the main loop, later (never inside this call). Any thread.
void post_to_main(std::function<void()> work);

}  // namespace sablo::shell
