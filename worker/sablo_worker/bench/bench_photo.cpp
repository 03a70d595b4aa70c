// The photo path's JPEG decode (libjpeg with its warnings watched, in the codecs module) against
// OpenCV's imread, which it replaces, on the same 3840 x 2160 pictures in the same run, baseline
// and progressive, whole and without their end marker. Prints the median time of each and their
// ratio.
// Usage: bench_photo [rounds]

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "photo_codecs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Median milliseconds of `decode` over `rounds` rounds.
double median_ms(int rounds, const std::function<void()>& decode) {
    // No warm-up run: every round is timed, and the median (element rounds / 2 of the sorted
    // times, the fifth of nine) keeps one slow first round from moving the result.
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        decode();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// A photo-like picture: smooth gradients under fine noise.
cv::Mat picture() {
    // Noise in 0..59 is softened by a 3 x 3 Gaussian; added to the ramp, whose channels stay at or
    // below 189, no sample passes 248, so the saturating sum never clips.
    cv::Mat noise(2160, 3840, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(60));
    cv::GaussianBlur(noise, noise, cv::Size(3, 3), 0);
    cv::Mat ramp(2160, 3840, CV_8UC3);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) {
            // Blue and green rise with x and y, and red repeats every 190 pixels along the
            // diagonals, giving the smooth areas of a photo.
            ramp.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(x * 190 / ramp.cols),
                                        static_cast<unsigned char>(y * 190 / ramp.rows),
                                        static_cast<unsigned char>((x + y) % 190)};
        }
    }
    return ramp + noise;
}

}  // namespace

// Nine rounds by default; an argument sets the count, with at least one. The module is loaded from
// the worker's lib folder.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const fs::path module = fs::path(SABLO_WORKER_DIR) / "lib" / sablo::worker::kPhotoCodecsModule;
    // RTLD_NOW resolves all of the module's symbols at load, so a missing one fails here, before
    // any timing; RTLD_LOCAL keeps them out of the lookup of later loads.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", module.c_str());
        return 1;
    }
    using Entry = const sablo::worker::PhotoCodecs* (*)();
    // The entry symbol is cast to a function returning the codecs table and called once; the table
    // is then used for every watched decode.
    const auto* codecs =
        reinterpret_cast<Entry>(::dlsym(handle, sablo::worker::kPhotoCodecsEntry))();

    const cv::Mat source = picture();
    const fs::path folder = fs::temp_directory_path() / "sablo-bench-photo";
    fs::create_directories(folder);
    std::printf("%-28s %10s %10s %8s\n", "3840 x 2160", "imread ms", "watched ms", "ratio");
    for (const bool progressive : {false, true}) {
        std::vector<unsigned char> bytes;
        cv::imencode(
            ".jpg", source, bytes,
            {cv::IMWRITE_JPEG_QUALITY, 92, cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
        // Dropping the last two bytes removes the two-byte JPEG end-of-image marker that ends the
        // encoded stream.
        for (const bool end_marker : {true, false}) {
            const fs::path path = folder / "photo.jpg";
            // Both cases rewrite the same path, so each pair of timings reads the file just
            // written.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size() - (end_marker ? 0 : 2)));
            const double opencv =
                median_ms(rounds, [&] { (void)cv::imread(path.string(), cv::IMREAD_UNCHANGED); });
            // An empty picture from read is reported on standard error, but the round is still
            // timed.
            const double watched = median_ms(rounds, [&] {
                if (codecs->read(path.string()).empty()) std::fprintf(stderr, "refused\n");
            });
            const std::string name = std::string(progressive ? "progressive" : "baseline") +
                                     (end_marker ? "" : ", no end marker");
            // A ratio above 1 means the watched decode is slower than imread.
            std::printf("%-28s %10.1f %10.1f %8.2f\n", name.c_str(), opencv, watched,
                        watched / opencv);
        }
    }
    fs::remove_all(folder);
    return 0;
}
