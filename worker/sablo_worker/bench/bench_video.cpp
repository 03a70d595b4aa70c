// The worker's video path against a plain transcode with the same settings. Makes 1920 x 1080
// 30 fps H.264/AAC clips in which a face photograph moves across the frame, then runs, in turn,
// (a) the ffmpeg tool transcoding the 20-second clip (2 decoder threads; libx264 veryfast,
// crf 20, 2 threads; AAC 192 kbit/s 48 kHz) and (b) sablo-worker on it with face detection and
// blur. Prints the median wall times, their ratio, and the worker's peak memory on the 20- and
// the 60-second clip. Run it under `taskset -c 0,1` for the two-core figures.
// Usage: bench_video [rounds]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFace = SABLO_SOURCE_DIR "/tests/data/astronaut.png";

struct Run {
    double seconds = 0;
    long peak_kib = 0;  // largest resident set of the child
};

// Runs `argv` with standard input from `stdin_path` (or the null device) and every output on the
// null device; exits the benchmark when the command fails.
Run run(const std::vector<std::string>& argv, const fs::path& stdin_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto began = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

// A clip of `seconds` in which the astronaut's photograph drifts from left to right over grey.
fs::path make_clip(const fs::path& dir, int seconds) {
    const fs::path clip = dir / ("moving-face-" + std::to_string(seconds) + "s.mp4");
    if (fs::exists(clip)) return clip;
    const std::string d = std::to_string(seconds);
    const std::string speed = std::to_string(1300.0 / seconds);
    run({"ffmpeg",
         "-nostdin",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "color=gray:size=1920x1080:rate=30:duration=" + d,
         "-loop",
         "1",
         "-i",
         kFace,
         "-f",
         "lavfi",
         "-i",
         "sine=frequency=330:sample_rate=48000:duration=" + d,
         "-filter_complex",
         "[1]scale=560:560[face];[0][face]overlay=x='20+t*" + speed +
             "':y='260+80*sin(t)':shortest=1,format=yuv420p",
         "-map",
         "0:v",
         "-map",
         "2:a",
         "-c:v",
         "libx264",
         "-preset",
         "fast",
         "-crf",
         "18",
         "-c:a",
         "aac",
         "-b:a",
         "192k",
         clip.string()});
    return clip;
}

Run transcode(const fs::path& clip, const fs::path& out) {
    fs::remove(out);
    return run({"ffmpeg",      "-nostdin", "-y",      "-threads", "2",        "-i",
                clip.string(), "-c:v",     "libx264", "-preset",  "veryfast", "-crf",
                "20",          "-threads", "2",       "-pix_fmt", "yuv420p",  "-c:a",
                "aac",         "-b:a",     "192k",    "-ar",      "48000",    out.string()});
}

Run worker(const fs::path& clip, const fs::path& out) {
    fs::remove(out);
    const fs::path job = clip.parent_path() / "job.txt";
    std::ofstream(job) << R"({"edits":{"start":0,"end":null,"crop":"original","mute":false,)"
                       << R"("detect_faces":true,"regions":[],"remove_silence":false},"input":")"
                       << clip.string() << R"(","mode":"blur","output":")" << out.string()
                       << "\"}\n";
    return run({(fs::path(SABLO_WORKER_DIR) / "sablo-worker").string()}, job);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir = fs::temp_directory_path() / "sablo-bench-video";
    fs::create_directories(dir);
    std::printf("making the clips in %s\n", dir.c_str());
    const fs::path clip20 = make_clip(dir, 20);
    const fs::path clip60 = make_clip(dir, 60);
    const fs::path out = dir / "result.mp4";

    std::vector<double> plain;
    std::vector<double> ours;
    long peak20 = 0;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(transcode(clip20, out).seconds);
        const Run r = worker(clip20, out);
        ours.push_back(r.seconds);
        peak20 = std::max(peak20, r.peak_kib);
        std::printf("round %d: ffmpeg %.2f s, worker %.2f s\n", i + 1, plain.back(), ours.back());
    }
    const Run long_run = worker(clip60, out);
    const double a = median(plain);
    const double b = median(ours);
    std::printf("20 s clip, 600 frames: ffmpeg %.2f s (%.1f fps), worker %.2f s (%.1f fps)\n", a,
                600 / a, b, 600 / b);
    std::printf("worker / ffmpeg: %.3f\n", b / a);
    std::printf("worker peak memory: %.1f MiB on 20 s, %.1f MiB on 60 s (ratio %.3f)\n",
                static_cast<double>(peak20) / 1024, static_cast<double>(long_run.peak_kib) / 1024,
                static_cast<double>(long_run.peak_kib) / static_cast<double>(peak20));
    fs::remove(out);
    return 0;
}
