// sablo-desktop: the window with the editor.

#include <cstdio>
#include <cstdlib>

#include "shell/start.h"

int main(int argc, char** argv) {
    const int code = sablo::shell::start_desktop(argc, argv);
    // Pool threads may still wait on a panel or the network: end without unwinding them.
    std::fflush(nullptr);
    std::_Exit(code);
}
