// The module lib/libsablo_photo_codecs.so: OpenCV's PNG and JPEG codecs behind one entry point.

#include <opencv2/imgcodecs.hpp>

#include "photo_codecs.h"

namespace {

bool can_read(const std::string& path) {
    return cv::haveImageReader(path);
}

cv::Mat read(const std::string& path) {
    return cv::imread(path, cv::IMREAD_UNCHANGED);
}

bool encode_png(const cv::Mat& picture, std::vector<unsigned char>& png) {
    return cv::imencode(".png", picture, png);
}

constexpr sablo::worker::PhotoCodecs kCodecs{can_read, read, encode_png};

}  // namespace

extern "C" __attribute__((visibility("default"))) const sablo::worker::PhotoCodecs*
sablo_photo_codecs() {
    return &kCodecs;
}
