// The module lib/libsablo_silence.so: quiet-pause detection behind one entry point.

#include "sablo/silence.h"

namespace {

constexpr sablo::silence::Module kModule{sablo::silence::detect_ranges};

}  // namespace

extern "C" __attribute__((visibility("default"))) const sablo::silence::Module* sablo_silence() {
    return &kModule;
}
