#include "yuv.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "target_clones.h"

namespace sablo::worker {

YuvMatrix yuv_matrix_for(int av_colorspace) {
    switch (av_colorspace) {
        case AVCOL_SPC_RGB:  // swscale's table holds BT.709 in that place
        case AVCOL_SPC_BT709:
            return YuvMatrix::bt709;
        case AVCOL_SPC_FCC:
            return YuvMatrix::fcc;
        case AVCOL_SPC_SMPTE240M:
            return YuvMatrix::smpte240m;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return YuvMatrix::bt2020;
        default:
            return YuvMatrix::bt601;
    }
}

int output_colorspace_for(int source_av_colorspace) {
    switch (source_av_colorspace) {
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return source_av_colorspace;
        default:
            break;
    }
    switch (yuv_matrix_for(source_av_colorspace)) {
        case YuvMatrix::bt709:
            return AVCOL_SPC_BT709;
        case YuvMatrix::fcc:
            return AVCOL_SPC_FCC;
        case YuvMatrix::smpte240m:
            return AVCOL_SPC_SMPTE240M;
        case YuvMatrix::bt2020:
            return AVCOL_SPC_BT2020_NCL;  // constant luminance is not what the matrix computes
        case YuvMatrix::bt601:
            break;
    }
    return AVCOL_SPC_SMPTE170M;
}

namespace {

using Byte = std::uint8_t;
using Word = std::uint16_t;

// All arithmetic runs on 16-bit lanes: a sample shifted up 8 bits times a factor in 1/65536,
// keeping the high half, gives the term in 1/256 of a level. Chroma terms work on sums of four
// samples shifted up 6 bits, which gives the mean's term in the same unit. The sign of each
// chroma term is fixed for every standard matrix, so factors are magnitudes.
struct Factors {
    Word y_b, y_g, y_r, y_offset;
    Word u_b, u_g, u_r;  // U = offset + u_b B - u_g G - u_r R
    Word v_r, v_g, v_b;  // V = offset + v_r R - v_g G - v_b B
    Word c_offset;
};

struct Weights {
    double kr, kb;
};

Weights weights_of(YuvMatrix matrix) {
    switch (matrix) {
        case YuvMatrix::bt709:
            return {0.2126, 0.0722};
        case YuvMatrix::fcc:
            return {0.30, 0.11};
        case YuvMatrix::smpte240m:
            return {0.212, 0.087};
        case YuvMatrix::bt2020:
            return {0.2627, 0.0593};
        case YuvMatrix::bt601:
            break;
    }
    return {0.299, 0.114};
}

Word fraction(double value) {
    return static_cast<Word>(std::lround(value * 65536.0));
}

// Each trio of factors sums exactly to its whole, so white gives the top level and every grey
// gives chroma 128 with no rounding drift.
Factors factors_for(YuvMatrix matrix, bool full_range) {
    const auto [kr, kb] = weights_of(matrix);
    const double luma_scale = full_range ? 1.0 : 219.0 / 255.0;
    const double chroma_scale = full_range ? 1.0 : 224.0 / 255.0;
    Factors f{};
    f.y_r = fraction(kr * luma_scale);
    f.y_b = fraction(kb * luma_scale);
    f.y_g = static_cast<Word>(std::lround(luma_scale * 65536.0) - f.y_r - f.y_b);
    f.y_offset = static_cast<Word>((full_range ? 0 : 16 * 256) + 128);
    const Word half = fraction(0.5 * chroma_scale);
    f.u_b = half;
    f.u_r = fraction(chroma_scale * kr / (2.0 * (1.0 - kb)));
    f.u_g = static_cast<Word>(half - f.u_r);
    f.v_r = half;
    f.v_b = fraction(chroma_scale * kb / (2.0 * (1.0 - kr)));
    f.v_g = static_cast<Word>(half - f.v_b);
    // One less than the half for rounding: full range's pure blue (U 255.5) then stays inside
    // 16 bits, and every result is inside 0..255 without a clamp.
    f.c_offset = 128 * 256 + 127;
    return f;
}

inline Word high(Word a, Word factor) {
    return static_cast<Word>((std::uint32_t{a} * factor) >> 16);
}

inline Word up(Byte sample) {
    return static_cast<Word>(sample << 8);
}

inline Byte luma(Byte b, Byte g, Byte r, const Factors& f) {
    const auto sum = static_cast<Word>(high(up(b), f.y_b) + high(up(g), f.y_g) +
                                       high(up(r), f.y_r) + f.y_offset);
    return static_cast<Byte>(sum >> 8);
}

// The even row of a pair: its luma, and its samples split into planes for the odd row.
inline void top_row(const Byte* __restrict pixels, Byte* __restrict y, Byte* __restrict blue,
                    Byte* __restrict green, Byte* __restrict red, int width, const Factors& f) {
    for (int i = 0; i < width; ++i) {
        const Byte b = pixels[3 * i], g = pixels[3 * i + 1], r = pixels[3 * i + 2];
        y[i] = luma(b, g, r, f);
        blue[i] = b;
        green[i] = g;
        red[i] = r;
    }
}

// The odd row of a pair: its luma, and the column sums of both rows.
inline void bottom_row(const Byte* __restrict pixels, Byte* __restrict y,
                       const Byte* __restrict blue, const Byte* __restrict green,
                       const Byte* __restrict red, Word* __restrict blues, Word* __restrict greens,
                       Word* __restrict reds, int width, const Factors& f) {
    for (int i = 0; i < width; ++i) {
        const Byte b = pixels[3 * i], g = pixels[3 * i + 1], r = pixels[3 * i + 2];
        y[i] = luma(b, g, r, f);
        blues[i] = static_cast<Word>(blue[i] + b);
        greens[i] = static_cast<Word>(green[i] + g);
        reds[i] = static_cast<Word>(red[i] + r);
    }
}

inline Word block(const Word* __restrict sums, int i) {
    return static_cast<Word>((sums[2 * i] + sums[2 * i + 1]) << 6);
}

inline void chroma_row(const Word* __restrict blues, const Word* __restrict greens,
                       const Word* __restrict reds, Byte* __restrict u, Byte* __restrict v,
                       int blocks, const Factors& f) {
    for (int i = 0; i < blocks; ++i) {
        const Word b = block(blues, i), g = block(greens, i), r = block(reds, i);
        u[i] = static_cast<Byte>(
            static_cast<Word>(f.c_offset + high(b, f.u_b) - high(g, f.u_g) - high(r, f.u_r)) >> 8);
        v[i] = static_cast<Byte>(
            static_cast<Word>(f.c_offset + high(r, f.v_r) - high(g, f.v_g) - high(b, f.v_b)) >> 8);
    }
}

// The loops above are plain C++ that the compiler vectorises for the processor at hand: AVX-512
// takes half the time of AVX2, whose three-way split of the samples needs many more shuffles.
// Without SSSE3 that split does not vectorise and the loops run scalar.
SABLO_TARGET_CLONES("arch=x86-64-v4", "arch=x86-64-v3", "arch=x86-64-v2", "default")
void convert(const cv::Mat& bgr, const Factors& factors, const Yuv420Planes& out) {
    const Factors f = factors;
    const int width = bgr.cols;
    std::vector<Byte> planes(3 * static_cast<std::size_t>(width));
    std::vector<Word> sums(3 * static_cast<std::size_t>(width));
    Byte* blue = planes.data();
    Byte* green = blue + width;
    Byte* red = green + width;
    Word* blues = sums.data();
    Word* greens = blues + width;
    Word* reds = greens + width;
    for (int row = 0; row < bgr.rows; row += 2) {
        const std::ptrdiff_t c = row / 2;
        Byte* y = out.data[0] + row * static_cast<std::ptrdiff_t>(out.linesize[0]);
        top_row(bgr.ptr<Byte>(row), y, blue, green, red, width, f);
        bottom_row(bgr.ptr<Byte>(row + 1), y + out.linesize[0], blue, green, red, blues, greens,
                   reds, width, f);
        chroma_row(blues, greens, reds, out.data[1] + c * out.linesize[1],
                   out.data[2] + c * out.linesize[2], width / 2, f);
    }
}

}  // namespace

void bgr_to_yuv420(const cv::Mat& bgr, YuvMatrix matrix, bool full_range, const Yuv420Planes& out) {
    if (bgr.type() != CV_8UC3 || bgr.cols % 2 != 0 || bgr.rows % 2 != 0) {
        throw std::invalid_argument("a BGR picture of even size is needed");
    }
    convert(bgr, factors_for(matrix, full_range), out);
}

}  // namespace sablo::worker
