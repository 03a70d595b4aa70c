/*
 * Moves the callable to the heap and registers it as a one-shot idle source at default priority on
 * the default main context. The source runs it once, and its destroy notify deletes it.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <memory>

namespace sablo::shell {

void post_to_main(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace sablo::shell
