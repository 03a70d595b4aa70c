#pragma once
// The program's entry: assembles the desktop shell in its fixed order and runs it.

namespace sablo::shell {

// Builds the shell, runs its loop and gives the exit code. A failure to build the context ends
// with 101 and a message on standard error; a failure to build or run the shell with 101 and
// "Sablo could not start: <description>". Main thread.
int start_desktop(int argc, char** argv);

}  // namespace sablo::shell
