#pragma once
// A complete App over fresh state and a FakePlatform, for in-process command tests.

#include <memory>
#include <string>

#include "main/app.h"
#include "main/testing/fake_platform.h"

namespace sablo::testing {

struct TestApp {
    // `updates` may be left out by tests that never reach the update commands.
    explicit TestApp(updates::Updates* updates = nullptr)
        : app{desktop,
              media,
              updates != nullptr ? *updates : *reinterpret_cast<updates::Updates*>(&placeholder),
              platform,
              pools,
              "https://app.sablo.example"} {}

    // Puts a valid session in place, expiring `seconds` from the fake clock's present.
    void sign_in_for(std::chrono::seconds seconds) {
        auto state = desktop.inner.lock();
        state.value()->session =
            ActiveSession{Secret(std::string(43, 'A')), platform.now() + seconds};
    }

    Desktop desktop;
    media::Media media;
    FakePlatform platform;
    Pools pools;
    alignas(std::max_align_t) unsigned char placeholder[64] = {};  // stands in for Updates
    App app;
};

}  // namespace sablo::testing
