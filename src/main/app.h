#pragma once
// The context handed to every command, hook and handler: the three managed states, the platform
// and the pools. The shell owns all of them for the whole run; the context only refers to them.

#include <string>

#include "main/desktop.h"
#include "main/platform.h"
#include "main/pools.h"
#include "media/media.h"

namespace sablo::updates {
class Updates;  // defined by src/updates
}

namespace sablo {

struct App {
    Desktop& desktop;
    media::Media& media;
    updates::Updates& updates;
    Platform& platform;
    Pools& pools;
    // The service's https origin ("https://host"), from the configuration.
    std::string service_base;
};

}  // namespace sablo
