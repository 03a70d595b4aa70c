#pragma once
// The window's close request. Main thread.

#include "main/app.h"

namespace sablo {

// While a run or an update is under way: asks it to stop, marks the close as requested and
// returns true (keep the window open; the run ends the program). While idle: clears the
// previews, the result, the private folder and the in-memory session, and returns false (let
// the window close).
bool handle_close_request(App& app);

// What a run does after it ended with a close requested: clears the previews, the result, the
// private folder and the session, and asks the shell to exit with code 0 (or ends the process
// when that request cannot be delivered).
void close_after_run(App& app);

}  // namespace sablo
