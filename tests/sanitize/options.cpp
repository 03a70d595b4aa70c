// Compiled-in sanitizer options of the checking builds, linked into every program and library of
// ours. The worker runs with a cleared environment and its standard error on the null device, so
// options from the environment never reach it: these send each process's reports to a file of
// its own in the build folder's sanitizer-reports/, where `make sanitize` and `make tsan` look.

// AddressSanitizer and UndefinedBehaviorSanitizer share one runtime and one log.
#define SABLO_REPORT(tool) \
    "log_path=" SABLO_SANITIZER_REPORTS "/" tool ":external_symbolizer_path=" SABLO_SYMBOLIZER

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return SABLO_REPORT("asan-ubsan") ":detect_leaks=1:print_suppressions=0";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return SABLO_REPORT("asan-ubsan") ":print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "suppressions=" SABLO_SUPPRESSIONS "/lsan.supp:print_suppressions=0";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return SABLO_REPORT("tsan") ":suppressions=" SABLO_SUPPRESSIONS
                                "/tsan.supp:print_suppressions=0:second_deadlock_stack=1";
}

}  // extern "C"
