// The conversion of processed frames to the encoder's pictures against swscale itself: for every
// colour space swscale's tables know and both ranges, and against the exact calls the worker
// made before it had its own converter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "yuv.h"

namespace sablo::worker {
namespace {

// Tightly packed planes; chroma at `chroma_scale` (1 for 4:4:4, 2 for 4:2:0).
struct Planes {
    int width = 0, height = 0, chroma_scale = 2;
    std::vector<std::uint8_t> y, u, v;
};

struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct ScalerFree {
    void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};

// The table index the worker gives swscale for a colour space.
int sws_space(int space) {
    return space == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : space;
}

Planes run_swscale(SwsContext* scaler, const cv::Mat& bgr, AVPixelFormat format) {
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    frame->width = bgr.cols;
    frame->height = bgr.rows;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no frame");
    const std::uint8_t* in[1] = {bgr.data};
    const int stride[1] = {static_cast<int>(bgr.step)};
    sws_scale(scaler, in, stride, 0, bgr.rows, frame->data, frame->linesize);
    Planes p;
    p.width = bgr.cols;
    p.height = bgr.rows;
    p.chroma_scale = format == AV_PIX_FMT_YUV444P ? 1 : 2;
    const int cw = p.width / p.chroma_scale, ch = p.height / p.chroma_scale;
    for (int r = 0; r < p.height; ++r) {
        const std::uint8_t* row = frame->data[0] + r * frame->linesize[0];
        p.y.insert(p.y.end(), row, row + p.width);
    }
    for (int r = 0; r < ch; ++r) {
        const std::uint8_t* u = frame->data[1] + r * frame->linesize[1];
        const std::uint8_t* v = frame->data[2] + r * frame->linesize[2];
        p.u.insert(p.u.end(), u, u + cw);
        p.v.insert(p.v.end(), v, v + cw);
    }
    return p;
}

// swscale as the worker called it: BGR24 to YUV420P, bilinear, the matrix and range set after
// the context is made.
Planes swscale_as_before(const cv::Mat& bgr, int space, bool full) {
    std::unique_ptr<SwsContext, ScalerFree> scaler(
        sws_getContext(bgr.cols, bgr.rows, AV_PIX_FMT_BGR24, bgr.cols, bgr.rows, AV_PIX_FMT_YUV420P,
                       SWS_BILINEAR, nullptr, nullptr, nullptr));
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(sws_space(space)), full ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    return run_swscale(scaler.get(), bgr, AV_PIX_FMT_YUV420P);
}

// swscale to 4:4:4 with the range given before the context is made, so that it holds for every
// sample (set later, swscale's 4:2:0 path keeps limited range).
Planes swscale_444(const cv::Mat& bgr, int space, bool full) {
    std::unique_ptr<SwsContext, ScalerFree> scaler(sws_alloc_context());
    SwsContext* c = scaler.get();
    av_opt_set_int(c, "srcw", bgr.cols, 0);
    av_opt_set_int(c, "srch", bgr.rows, 0);
    av_opt_set_int(c, "dstw", bgr.cols, 0);
    av_opt_set_int(c, "dsth", bgr.rows, 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR24, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV444P, 0);
    av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(c, "src_range", 1, 0);
    av_opt_set_int(c, "dst_range", full ? 1 : 0, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) throw std::runtime_error("no scaler");
    sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(sws_space(space)), full ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    return run_swscale(c, bgr, AV_PIX_FMT_YUV444P);
}

constexpr std::uint8_t kUntouched = 0xA5;

// Ours, written into planes whose lines are longer than the picture; `margins_kept` says whether
// the bytes past each line's end were left alone.
Planes ours(const cv::Mat& bgr, int space, bool full, bool* margins_kept) {
    const int w = bgr.cols, h = bgr.rows, margin = 11;
    const int lines[3] = {w + margin, w / 2 + margin, w / 2 + margin};
    std::vector<std::uint8_t> y(static_cast<std::size_t>(lines[0] * h), kUntouched);
    std::vector<std::uint8_t> u(static_cast<std::size_t>(lines[1] * h / 2), kUntouched);
    std::vector<std::uint8_t> v(u);
    bgr_to_yuv420(bgr, yuv_matrix_for(space), full,
                  Yuv420Planes{{y.data(), u.data(), v.data()}, {lines[0], lines[1], lines[2]}});
    Planes p;
    p.width = w;
    p.height = h;
    *margins_kept = true;
    auto take = [&](const std::vector<std::uint8_t>& from, int line, int cw, int ch,
                    std::vector<std::uint8_t>& to) {
        for (int r = 0; r < ch; ++r) {
            const auto* row = from.data() + r * line;
            to.insert(to.end(), row, row + cw);
            *margins_kept &=
                std::all_of(row + cw, row + line, [](std::uint8_t b) { return b == kUntouched; });
        }
    };
    take(y, lines[0], w, h, p.y);
    take(u, lines[1], w / 2, h / 2, p.u);
    take(v, lines[2], w / 2, h / 2, p.v);
    return p;
}

// 4:4:4 chroma to 4:2:0 by the rounded mean of each 2 x 2 block.
std::vector<std::uint8_t> block_means(const std::vector<std::uint8_t>& plane, int w, int h) {
    std::vector<std::uint8_t> out;
    for (int r = 0; r < h; r += 2) {
        for (int c = 0; c < w; c += 2) {
            const auto at = [&](int dr, int dc) { return plane[(r + dr) * w + c + dc]; };
            out.push_back(
                static_cast<std::uint8_t>((at(0, 0) + at(0, 1) + at(1, 0) + at(1, 1) + 2) / 4));
        }
    }
    return out;
}

// Largest difference over the chroma rows from `first` to `last` (inclusive) of a 4:2:0 plane.
int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                       int width, int first, int last) {
    int largest = 0;
    for (int r = first; r <= last; ++r) {
        for (int c = 0; c < width; ++c) {
            const auto i = static_cast<std::size_t>(r * width + c);
            largest = std::max(largest, std::abs(a[i] - b[i]));
        }
    }
    return largest;
}

// --- Pictures ---

enum class Picture { bars, blocks, noise, view };

const char* name_of(Picture p) {
    switch (p) {
        case Picture::bars:
            return "bars";
        case Picture::blocks:
            return "blocks";
        case Picture::noise:
            return "noise";
        case Picture::view:
            return "view";
    }
    return "";
}

// Flat bars of black, white, grey and the primaries and secondaries: the ends of every range.
cv::Mat bars() {
    const cv::Vec3b colours[] = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                 {0, 255, 0},   {0, 0, 255},     {255, 255, 0},   {255, 0, 255},
                                 {0, 255, 255}, {40, 90, 200}};
    cv::Mat m(6, 40, CV_8UC3);
    for (int c = 0; c < m.cols; ++c) m.col(c).setTo(colours[c / 4]);
    return m;
}

cv::Mat noise(int rows, int cols, std::uint64_t seed) {
    cv::Mat m(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

cv::Mat picture(Picture p) {
    switch (p) {
        case Picture::bars:
            return bars();
        case Picture::blocks: {  // random colours, flat in each 2 x 2 block
            const cv::Mat small = noise(12, 20, 7);
            cv::Mat out(24, 40, CV_8UC3);
            for (int r = 0; r < out.rows; ++r) {
                for (int c = 0; c < out.cols; ++c) {
                    out.at<cv::Vec3b>(r, c) = small.at<cv::Vec3b>(r / 2, c / 2);
                }
            }
            return out;
        }
        case Picture::noise:
            return noise(32, 64, 1);
        case Picture::view:  // a region of a larger frame: its step is the frame's
            return noise(40, 90, 2)(cv::Rect(6, 3, 50, 30));
    }
    return {};
}

constexpr int kAllSpaces[] = {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_RGB,       AVCOL_SPC_BT709,
                              AVCOL_SPC_RESERVED,    AVCOL_SPC_FCC,       AVCOL_SPC_BT470BG,
                              AVCOL_SPC_SMPTE170M,   AVCOL_SPC_SMPTE240M, AVCOL_SPC_YCGCO,
                              AVCOL_SPC_BT2020_NCL,  AVCOL_SPC_BT2020_CL, AVCOL_SPC_ICTCP};

TEST(BgrToYuv420, MatchesSwscaleForEveryColourSpaceAndRange) {
    for (const Picture kind : {Picture::bars, Picture::noise, Picture::view}) {
        const cv::Mat bgr = picture(kind);
        for (const int space : kAllSpaces) {
            for (const bool full : {false, true}) {
                SCOPED_TRACE(testing::Message() << name_of(kind) << ", colour space " << space
                                                << (full ? ", full range" : ", limited range"));
                bool margins_kept = false;
                const Planes got = ours(bgr, space, full, &margins_kept);
                const Planes want = swscale_444(bgr, space, full);
                const int w = bgr.cols, h = bgr.rows;
                EXPECT_TRUE(margins_kept);
                EXPECT_LE(largest_difference(got.y, want.y, w, 0, h - 1), 1);
                EXPECT_LE(largest_difference(got.u, block_means(want.u, w, h), w / 2, 0, h / 2 - 1),
                          2);
                EXPECT_LE(largest_difference(got.v, block_means(want.v, w, h), w / 2, 0, h / 2 - 1),
                          2);
            }
        }
    }
}

// swscale's 4:2:0 path takes the first and the last chroma rows from the top left pixel of each
// block alone; those rows are compared only where a block is flat.
TEST(BgrToYuv420, KeepsTheLimitedRangeOutputOfSwscaleAsCalledBefore) {
    const int spaces[] = {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_BT709, AVCOL_SPC_SMPTE240M,
                          AVCOL_SPC_BT2020_NCL};
    for (const Picture kind : {Picture::bars, Picture::blocks, Picture::noise, Picture::view}) {
        const cv::Mat bgr = picture(kind);
        const bool flat_blocks = kind == Picture::bars || kind == Picture::blocks;
        for (const int space : spaces) {
            SCOPED_TRACE(testing::Message() << name_of(kind) << ", colour space " << space);
            bool margins_kept = false;
            const Planes got = ours(bgr, space, false, &margins_kept);
            const Planes want = swscale_as_before(bgr, space, false);
            const int w = bgr.cols / 2, last = bgr.rows / 2 - 1;
            const int first = flat_blocks ? 0 : 1, end = flat_blocks ? last : last - 1;
            EXPECT_LE(largest_difference(got.y, want.y, bgr.cols, 0, bgr.rows - 1), 1);
            EXPECT_LE(largest_difference(got.u, want.u, w, first, end), 2);
            EXPECT_LE(largest_difference(got.v, want.v, w, first, end), 2);
        }
    }
}

TEST(BgrToYuv420, GivesTheEndsOfEachRangeExactly) {
    struct Case {
        cv::Vec3b bgr;
        bool full;
        int y, u, v;
    };
    const Case cases[] = {
        {{0, 0, 0}, false, 16, 128, 128},  {{255, 255, 255}, false, 235, 128, 128},
        {{0, 0, 0}, true, 0, 128, 128},    {{255, 255, 255}, true, 255, 128, 128},
        {{0, 0, 255}, false, 81, 90, 240}, {{255, 0, 0}, true, 29, 255, 107},
        {{0, 0, 255}, true, 76, 85, 255},  {{40, 90, 200}, true, 117, 84, 187},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bgr << (c.full ? " full" : " limited"));
        const cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]));
        std::uint8_t y[4], u = 0, v = 0;
        bgr_to_yuv420(bgr, YuvMatrix::bt601, c.full, Yuv420Planes{{y, &u, &v}, {2, 1, 1}});
        EXPECT_EQ(y[0], c.y);
        EXPECT_EQ(y[3], c.y);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
    }
}

TEST(BgrToYuv420, RefusesOddSizesAndOtherTypes) {
    const cv::Mat cases[] = {cv::Mat(4, 5, CV_8UC3), cv::Mat(5, 4, CV_8UC3),
                             cv::Mat(4, 4, CV_8UC4)};
    std::vector<std::uint8_t> plane(64);
    const Yuv420Planes out{{plane.data(), plane.data(), plane.data()}, {8, 8, 8}};
    for (const cv::Mat& bgr : cases) {
        SCOPED_TRACE(testing::Message() << bgr.cols << "x" << bgr.rows << " type " << bgr.type());
        EXPECT_THROW(bgr_to_yuv420(bgr, YuvMatrix::bt601, false, out), std::invalid_argument);
    }
}

// The tag written is the matrix the conversion used: the source's own when it names that
// matrix, never the identity of an RGB source nor a matrix the conversion does not compute.
TEST(OutputColourSpace, NamesTheMatrixTheConversionUsed) {
    const std::vector<std::pair<int, int>> cases = {
        {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED},
        {AVCOL_SPC_BT709, AVCOL_SPC_BT709},
        {AVCOL_SPC_BT470BG, AVCOL_SPC_BT470BG},
        {AVCOL_SPC_SMPTE170M, AVCOL_SPC_SMPTE170M},
        {AVCOL_SPC_FCC, AVCOL_SPC_FCC},
        {AVCOL_SPC_SMPTE240M, AVCOL_SPC_SMPTE240M},
        {AVCOL_SPC_BT2020_NCL, AVCOL_SPC_BT2020_NCL},
        {AVCOL_SPC_BT2020_CL, AVCOL_SPC_BT2020_NCL},
        {AVCOL_SPC_RGB, AVCOL_SPC_BT709},
        {AVCOL_SPC_YCGCO, AVCOL_SPC_SMPTE170M},
        {AVCOL_SPC_RESERVED, AVCOL_SPC_SMPTE170M},
        {AVCOL_SPC_ICTCP, AVCOL_SPC_SMPTE170M},
    };
    for (const auto& [source, tag] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(output_colorspace_for(source), tag);
        EXPECT_EQ(yuv_matrix_for(tag == AVCOL_SPC_UNSPECIFIED ? source : tag),
                  yuv_matrix_for(source));
    }
}

}  // namespace
}  // namespace sablo::worker
