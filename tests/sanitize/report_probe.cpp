// Makes one sanitizer report on purpose: a signed overflow for UndefinedBehaviorSanitizer, a
// data race for ThreadSanitizer. The report test runs it as the pipeline runs the worker.

#include <climits>
#include <cstdio>
#include <thread>

namespace {

int shared_count = 0;

}  // namespace

int main() {
#if defined(__has_feature) && __has_feature(thread_sanitizer)
    std::thread other([] { ++shared_count; });
    ++shared_count;
    other.join();
#else
    volatile int large = INT_MAX;
    shared_count = large + 1;
#endif
    std::printf("%d\n", shared_count);
    return 0;
}
