#pragma once
// Per-processor copies of a hot function, one picked by an ifunc resolver when the library is
// loaded. A build configured without them (ThreadSanitizer's runtime is not up yet when a
// resolver runs) gets the default copy alone.

#ifdef SABLO_NO_TARGET_CLONES
#define SABLO_TARGET_CLONES(...)
#else
#define SABLO_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
