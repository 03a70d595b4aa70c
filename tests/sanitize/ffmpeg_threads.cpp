// Under ThreadSanitizer only, linked into every program of ours: the threads that
// FFmpeg's libraries start for themselves (the frame-threaded decoder's) have their memory
// accesses ignored. FFmpeg is not instrumented and hands frames from those threads to ours
// through atomics the sanitizer cannot see, so what those threads allocated for a frame (buffer
// references, side data) looks unordered when we unref it. A suppression cannot say "on a thread
// FFmpeg made": it matches functions, and our own threads make and let go of frames through the
// same ones (av_mallocz, av_buffer_unref, ...), so a race between two of ours would be hidden
// with it (frame_race_probe.cpp shows they stay reported). Locks and waits on those threads
// still count.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

extern "C" {
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}

namespace {

bool started_by_ffmpeg(const void* caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    const std::string_view file = slash != nullptr ? slash + 1 : info.dli_fname;
    for (std::string_view library :
         {"libavcodec.so", "libavformat.so", "libavutil.so", "libswscale.so", "libswresample.so"}) {
        if (file.starts_with(library)) return true;
    }
    return false;
}

struct Start {
    void* (*routine)(void*);
    void* argument;
};

// The sanitizer insists that a thread ends its ignores before it finishes, also through
// pthread_exit, whose unwinding runs this destructor.
struct Ignored {
    Ignored() { __tsan_ignore_thread_begin(); }
    ~Ignored() { __tsan_ignore_thread_end(); }
    Ignored(const Ignored&) = delete;
    Ignored& operator=(const Ignored&) = delete;
};

void* ignored_thread(void* given) {
    const Start start = *static_cast<Start*>(given);
    delete static_cast<Start*>(given);
    const Ignored ignored;
    return start.routine(start.argument);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    if (!started_by_ffmpeg(__builtin_return_address(0))) {
        return __interceptor_pthread_create(thread, attributes, routine, argument);
    }
    auto* start = new (std::nothrow) Start{routine, argument};
    if (start == nullptr) return EAGAIN;
    const int status = __interceptor_pthread_create(thread, attributes, ignored_thread, start);
    if (status != 0) delete start;
    return status;
}
