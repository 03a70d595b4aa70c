#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, and a check that stops the
// run with a message when a property of the code under test does not hold. The replay program
// (replay_main.cpp) calls the same entry point for each file of a corpus.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace sablo::fuzz {

// Aborts, so that libFuzzer keeps the input and the replay test fails.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace sablo::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::sablo::fuzz::fail(#condition, __FILE__, __LINE__))
