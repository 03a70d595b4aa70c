// The engine check on the real worker folder against, in the same run, sha256sum over the same
// files. Prints both times and their ratio (goal: at most 1.2).
//
//   bench_engine [worker folder] [rounds]

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> regular_files(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder = argc > 1 ? argv[1] : SABLO_WORKER_DIR;
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string command = "sha256sum";
    for (const auto& file : regular_files(folder)) command += " " + quoted(file);
    command += " > /dev/null";

    // Warm the page cache so both sides read from memory.
    if (!sablo::verify_engine(folder)) {
        std::fprintf(stderr, "the engine check fails for %s\n", folder.c_str());
        return 1;
    }
    double check = 1e9, baseline = 1e9;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto verified = sablo::verify_engine(folder);
        check = std::min(check, seconds_since(start));
        start = Clock::now();
        int status = std::system(command.c_str());
        baseline = std::min(baseline, seconds_since(start));
        if (!verified || status != 0) return 1;
    }
    std::printf("engine check %.1f ms, sha256sum %.1f ms, ratio %.2f (best of %d)\n", check * 1e3,
                baseline * 1e3, check / baseline, rounds);
    return 0;
}
