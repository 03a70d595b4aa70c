#include "faces.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "blur.h"
#include "errors.h"
#include "sablo/sha256.h"
#include "target_clones.h"

namespace sablo::worker {
namespace {

constexpr std::string_view kModelRefused = "Face model verification failed. Reinstall Sablo.";
constexpr std::string_view kUnsupportedTreatment = "Unsupported face treatment.";

constexpr float kScoreThreshold = 0.6f;
constexpr double kOverlapLimit = 0.3;
constexpr std::size_t kMaxCandidates = 5000;
constexpr std::array<int, 3> kStrides = {8, 16, 32};

// cls_8, cls_16, cls_32, obj_8, ..., bbox_32: the order the decoder indexes them in.
constexpr std::array<const char*, 9> kOutputNames = {
    "cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32", "bbox_8", "bbox_16", "bbox_32"};

constexpr std::size_t kPlane = std::size_t{kFaceInputSide} * kFaceInputSide;

// Nothing of the runtime reaches standard error: the worker keeps no log.
void drop_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// One runtime environment for the whole process, made on first use.
Ort::Env& ort_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "sablo-faces", drop_log, nullptr);
    return env;
}

// Whole number nearest to `v`, halves to the even neighbour.
int round_half_even(double v) {
    return static_cast<int>(std::nearbyint(v));
}

}  // namespace

namespace {

// The model's bytes once they have passed the check; the session is made from these very bytes,
// so the file cannot change between the check and its use.
std::vector<std::uint8_t> verified_model_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || std::filesystem::is_symlink(status) || !std::filesystem::is_regular_file(status)) {
        throw ProcessingError(kModelRefused);
    }
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec || bytes != kFaceModelBytes) throw ProcessingError(kModelRefused);

    std::vector<std::uint8_t> content(kFaceModelBytes);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(content.data()), std::streamsize(content.size()));
    if (!in || in.peek() != std::char_traits<char>::eof()) throw ProcessingError(kModelRefused);
    if (to_hex(sha256(content)) != MODEL_SHA256) throw ProcessingError(kModelRefused);
    return content;
}

}  // namespace

void verify_model(const std::filesystem::path& path) {
    (void)verified_model_bytes(path);
}

std::vector<FaceBox> non_max_suppression(std::span<const FaceBox> boxes,
                                         std::span<const float> scores) {
    std::vector<std::size_t> order(std::min(boxes.size(), scores.size()));
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Highest score first, equal scores in their order; a NaN counts as the lowest score.
    const auto score_of = [&](std::size_t i) {
        return std::isnan(scores[i]) ? -std::numeric_limits<float>::infinity() : scores[i];
    };
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return score_of(a) > score_of(b) || (score_of(a) == score_of(b) && a < b);
    });
    if (order.size() > kMaxCandidates) order.resize(kMaxCandidates);

    const auto overlap_allows = [](const FaceBox& a, const FaceBox& b) {
        const double ix = std::max(0.0, std::min(double{a.x} + a.w, double{b.x} + b.w) -
                                            std::max(double{a.x}, double{b.x}));
        const double iy = std::max(0.0, std::min(double{a.y} + a.h, double{b.y} + b.h) -
                                            std::max(double{a.y}, double{b.y}));
        const double intersection = ix * iy;
        const double union_area = double{a.w} * a.h + double{b.w} * b.h - intersection;
        return union_area > 0 && intersection / union_area <= kOverlapLimit;
    };

    std::vector<FaceBox> kept;
    std::vector<bool> dropped(order.size(), false);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (dropped[i]) continue;
        const FaceBox& strongest = boxes[order[i]];
        kept.push_back(strongest);
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            if (!dropped[j] && !overlap_allows(strongest, boxes[order[j]])) dropped[j] = true;
        }
    }
    return kept;
}

namespace {

// A face box cut to the frame, with its ellipse, feather and work region.
struct MaskGeometry {
    cv::Rect region;  // the work region, in frame pixels
    float cx, cy, rx, ry, q;
};

std::optional<MaskGeometry> mask_geometry(const FaceBox& box, int width, int height) {
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) ||
        !std::isfinite(box.h) || box.w <= 0 || box.h <= 0) {
        return std::nullopt;
    }
    // Bounds are cut to the frame in double precision, so huge finite boxes never overflow.
    const double left = std::max(0.0, std::floor(double{box.x}));
    const double top = std::max(0.0, std::floor(double{box.y}));
    const double right = std::min(double(width), std::ceil(double{box.x} + box.w));
    const double bottom = std::min(double(height), std::ceil(double{box.y} + box.h));
    if (right <= left || bottom <= top) return std::nullopt;

    const double bw = right - left;
    const double bh = bottom - top;
    const double rx = std::max(bw / 2, 1.0);
    const double ry = std::max(bh / 2, 1.0);
    const double f = std::clamp(std::min(bw, bh) * 0.08, 10.0, 30.0);

    const int x0 = static_cast<int>(std::max(0.0, std::floor(left - f)));
    const int y0 = static_cast<int>(std::max(0.0, std::floor(top - f)));
    const int x1 = static_cast<int>(std::min(double(width), std::ceil(right + f)));
    const int y1 = static_cast<int>(std::min(double(height), std::ceil(bottom + f)));
    if (x1 <= x0 || y1 <= y0) return std::nullopt;

    return MaskGeometry{cv::Rect(x0, y0, x1 - x0, y1 - y0),
                        static_cast<float>((left + right) / 2),
                        static_cast<float>((top + bottom) / 2),
                        static_cast<float>(rx),
                        static_cast<float>(ry),
                        static_cast<float>(f / std::min(rx, ry))};
}

cv::Mat treated_region(const cv::Mat& source, const FaceBox& box, Mode mode) {
    switch (mode) {
        case Mode::solid:
            return cv::Mat(source.size(), CV_8UC3, cv::Scalar::all(kSolidValue));
        case Mode::pixelate:
            return pixelate(source, 8);
        case Mode::blur: {
            const double sigma = std::min(80.0, std::max(12.0, std::min(box.w, box.h) * 0.18));
            return gaussian_blur(source, sigma);
        }
    }
    throw ProcessingError(kUnsupportedTreatment);
}

// Smoothstep weights of one row of the work region, in single precision: t is the distance
// inside the feather band, clamped to 0..1. The clamp is written so that the loop vectorises.
void row_weights(const float* __restrict dx2, float dy2, float q, std::size_t n,
                 float* __restrict weight) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = (1.0f + q - std::sqrt(dx2[i] + dy2)) / q;
        const float low = x > 0.0f ? x : 0.0f;
        const float t = low < 1.0f ? low : 1.0f;
        weight[i] = t * t * (3.0f - 2.0f * t);
    }
}

// Blends `treated` over the work region of `result` with the smoothstep weight of the ellipse.
// Samples with weight 0 keep their value and those with weight 1 take the treated one, exactly
// as the blend formula gives them.
void blend_ellipse(cv::Mat& result, const cv::Mat& treated, const MaskGeometry& g) {
    const auto width = static_cast<std::size_t>(g.region.width);
    std::vector<float> dx2(width);
    std::vector<float> weight(width);
    for (std::size_t i = 0; i < width; ++i) {
        const float u = (static_cast<float>(g.region.x + int(i)) - g.cx) / g.rx;
        dx2[i] = u * u;
    }
    for (int j = 0; j < g.region.height; ++j) {
        const float v = (static_cast<float>(g.region.y + j) - g.cy) / g.ry;
        row_weights(dx2.data(), v * v, g.q, width, weight.data());
        auto* out = result.ptr<std::uint8_t>(g.region.y + j) + 3 * g.region.x;
        const auto* in = treated.ptr<std::uint8_t>(j);
        for (std::size_t i = 0; i < width; ++i, out += 3, in += 3) {
            const float a = weight[i];
            if (a <= 0.0f) continue;
            if (a >= 1.0f) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                out[c] = static_cast<std::uint8_t>(static_cast<float>(in[c]) * a +
                                                   static_cast<float>(out[c]) * (1.0f - a));
            }
        }
    }
}

}  // namespace

cv::Mat apply_masks(const cv::Mat& frame, std::span<const FaceBox> boxes, Mode mode) {
    if (mode != Mode::blur && mode != Mode::solid && mode != Mode::pixelate) {
        throw ProcessingError(kUnsupportedTreatment);
    }
    if (frame.type() != CV_8UC3) throw std::invalid_argument("frames are CV_8UC3");
    cv::Mat result = frame.clone();
    apply_masks_in_place(result, boxes, mode);
    return result;
}

void apply_masks_in_place(cv::Mat& frame, std::span<const FaceBox> boxes, Mode mode) {
    if (mode != Mode::blur && mode != Mode::solid && mode != Mode::pixelate) {
        throw ProcessingError(kUnsupportedTreatment);
    }
    if (frame.type() != CV_8UC3) throw std::invalid_argument("frames are CV_8UC3");
    // Every face is treated from the untouched frame before any is blended back.
    std::vector<std::pair<MaskGeometry, cv::Mat>> treated;
    treated.reserve(boxes.size());
    for (const FaceBox& box : boxes) {
        const auto geometry = mask_geometry(box, frame.cols, frame.rows);
        if (!geometry) continue;
        treated.emplace_back(*geometry, treated_region(frame(geometry->region), box, mode));
    }
    for (const auto& [geometry, pixels] : treated) blend_ellipse(frame, pixels, geometry);
}

namespace {

// Where one output column (or row) of a bicubic shrink takes its samples from: four source
// indices, already held inside the picture (its edge samples repeat outwards), and their
// weights. The kernel is Keys' cubic with a = -0.75, sampled at pixel centres.
struct CubicTaps {
    std::array<int, 4> at;
    std::array<float, 4> weight;
};

std::vector<CubicTaps> cubic_taps(int source, int target) {
    constexpr double a = -0.75;
    const double step = double(source) / target;
    std::vector<CubicTaps> taps(static_cast<std::size_t>(target));
    for (int d = 0; d < target; ++d) {
        const double position = (d + 0.5) * step - 0.5;
        const double first = std::floor(position);
        const double f = position - first;
        const double near = ((a + 2) * f - (a + 3)) * f * f + 1;
        const double g = 1 - f;
        const double far = ((a + 2) * g - (a + 3)) * g * g + 1;
        const double before = ((a * (f + 1) - 5 * a) * (f + 1) + 8 * a) * (f + 1) - 4 * a;
        CubicTaps& t = taps[static_cast<std::size_t>(d)];
        t.weight = {static_cast<float>(before), static_cast<float>(near), static_cast<float>(far),
                    static_cast<float>(1 - before - near - far)};
        for (int k = 0; k < 4; ++k) {
            t.at[static_cast<std::size_t>(k)] =
                std::clamp(static_cast<int>(first) - 1 + k, 0, source - 1);
        }
    }
    return taps;
}

// One output row's four source rows mixed by their weights, over the whole row. This loop is
// most of the shrink, so processors with AVX2 run a copy built for it.
SABLO_TARGET_CLONES("arch=x86-64-v3", "default")
void mix_rows(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
              const std::uint8_t* __restrict r2, const std::uint8_t* __restrict r3, const float* w,
              std::size_t n, float* __restrict out) {
    const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = w0 * float(r0[i]) + w1 * float(r1[i]) + w2 * float(r2[i]) + w3 * float(r3[i]);
    }
}

// Four floats: one pixel's blue, green and red, and one spare lane.
typedef float Pixel4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

// Rounded to whole 8-bit values, as floats.
Pixel4 to_samples(Pixel4 v) {
    const Pixel4 low = {0, 0, 0, 0};
    const Pixel4 high = {255, 255, 255, 255};
    v = v < low ? low : v;
    v = v > high ? high : v;
    return __builtin_convertvector(__builtin_convertvector(v + 0.5f, Int4), Pixel4);
}

Pixel4 load_pixel(const float* at) {
    Pixel4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Shrinks a BGR frame to `size` by bicubic resampling, rows first, and lays the result out as
// the network's planes (row stride kFaceInputSide), each sample rounded to a whole 8-bit value.
SABLO_TARGET_CLONES("arch=x86-64-v3", "default")
void shrink_into_planes(const cv::Mat& frame, cv::Size size, float* planes) {
    const std::vector<CubicTaps> columns = cubic_taps(frame.cols, size.width);
    const std::vector<CubicTaps> rows = cubic_taps(frame.rows, size.height);
    const auto samples = static_cast<std::size_t>(frame.cols) * 3;
    // One spare sample at the end: the last pixel is read four samples wide.
    std::vector<float> mixed(samples + 1, 0.0f);
    for (int y = 0; y < size.height; ++y) {
        const CubicTaps& r = rows[static_cast<std::size_t>(y)];
        mix_rows(frame.ptr<std::uint8_t>(r.at[0]), frame.ptr<std::uint8_t>(r.at[1]),
                 frame.ptr<std::uint8_t>(r.at[2]), frame.ptr<std::uint8_t>(r.at[3]),
                 r.weight.data(), samples, mixed.data());
        float* blue = planes + std::size_t(y) * kFaceInputSide;
        float* green = blue + kPlane;
        float* red = green + kPlane;
        for (int x = 0; x < size.width; ++x) {
            const CubicTaps& c = columns[static_cast<std::size_t>(x)];
            Pixel4 sum = {0, 0, 0, 0};
            for (std::size_t k = 0; k < 4; ++k) {
                sum += c.weight[k] * load_pixel(mixed.data() + 3 * std::size_t(c.at[k]));
            }
            const Pixel4 v = to_samples(sum);
            blue[x] = v[0];
            green[x] = v[1];
            red[x] = v[2];
        }
    }
}

// Copies a frame that keeps its size into the planes.
void copy_into_planes(const cv::Mat& frame, float* planes) {
    for (int y = 0; y < frame.rows; ++y) {
        const auto* pixel = frame.ptr<std::uint8_t>(y);
        float* blue = planes + std::size_t(y) * kFaceInputSide;
        float* green = blue + kPlane;
        float* red = green + kPlane;
        for (int x = 0; x < frame.cols; ++x, pixel += 3) {
            blue[x] = pixel[0];
            green[x] = pixel[1];
            red[x] = pixel[2];
        }
    }
}

}  // namespace

void prepare_face_input(const cv::Mat& frame, FaceInput& input) {
    if (frame.type() != CV_8UC3) throw std::invalid_argument("frames are CV_8UC3");
    check_dimensions(frame.cols, frame.rows);
    input.scale = std::min(1.0, double(kFaceInputSide) / std::max(frame.cols, frame.rows));
    const cv::Size size(std::max(1, round_half_even(frame.cols * input.scale)),
                        std::max(1, round_half_even(frame.rows * input.scale)));
    // Only a change of size leaves stale samples outside the new corner.
    if (input.planes.size() != 3 * kPlane || input.filled != size) {
        input.planes.assign(3 * kPlane, 0.0f);
        input.filled = size;
    }
    // BGR frames already carry the network's channel order: plane c takes channel c.
    if (size == frame.size()) {
        copy_into_planes(frame, input.planes.data());
    } else {
        shrink_into_planes(frame, size, input.planes.data());
    }
}

FaceInput prepare_face_input(const cv::Mat& frame) {
    FaceInput input;
    prepare_face_input(frame, input);
    return input;
}

struct FaceProcessor::Session {
    Ort::Session session{nullptr};
    std::string input_name;
    FaceInput input;  // reused from frame to frame
    std::vector<Ort::Value> outputs;
};

namespace {

const Ort::MemoryInfo& cpu_memory() {
    static const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return memory;
}

std::vector<Ort::Value> run_session(Ort::Session& session, const std::string& input_name,
                                    const FaceInput& input) {
    if (input.planes.size() != 3 * kPlane) throw std::invalid_argument("face input size");
    const std::array<std::int64_t, 4> shape = {1, 3, kFaceInputSide, kFaceInputSide};
    // The runtime only reads the input; its API takes a mutable pointer.
    auto tensor =
        Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(input.planes.data()),
                                        input.planes.size(), shape.data(), shape.size());
    const char* name = input_name.c_str();
    return session.Run(Ort::RunOptions{nullptr}, &name, &tensor, 1, kOutputNames.data(),
                       kOutputNames.size());
}

}  // namespace

std::unique_ptr<FaceProcessor::Session> FaceProcessor::make_session(
    const std::vector<std::uint8_t>& model) {
    Ort::SessionOptions options;
    // One thread per session. More threads inside a run of this network shorten it by nothing
    // measurable (bench_faces under taskset) yet take processor time from the encoder; a video
    // runs several passes side by side instead.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetLogSeverityLevel(3);

    auto made = std::make_unique<Session>();
    made->session = Ort::Session(ort_env(), model.data(), model.size(), options);
    if (made->session.GetInputCount() < 1) throw std::runtime_error("face model has no input");
    Ort::AllocatorWithDefaultOptions allocator;
    made->input_name = made->session.GetInputNameAllocated(0, allocator).get();
    // The first run of a session lays out its memory and costs several later runs; it is made
    // here on an empty picture, whose all-zero planes are also the state a first frame expects.
    made->input.planes.assign(3 * kPlane, 0.0f);
    (void)run_session(made->session, made->input_name, made->input);
    return made;
}

FaceProcessor::FaceProcessor(const std::filesystem::path& model_path) {
    // The check comes first, so that its refusal precedes anything about the media; the runtime
    // and the session are then made beside the task's other start-up work.
    pending_ = std::async(std::launch::async, [model = verified_model_bytes(model_path)] {
        ort_env().DisableTelemetryEvents();
        return make_session(model);
    });
}

FaceProcessor::Session& FaceProcessor::session() {
    if (!session_) session_ = pending_.get();
    return *session_;
}

FaceProcessor::~FaceProcessor() = default;
FaceProcessor::FaceProcessor(FaceProcessor&&) noexcept = default;
FaceProcessor& FaceProcessor::operator=(FaceProcessor&&) noexcept = default;

void FaceProcessor::run_model(const FaceInput& input) {
    Session& ready = session();
    ready.outputs = run_session(ready.session, ready.input_name, input);
}

void FaceProcessor::decode(double scale, std::vector<FaceBox>& boxes,
                           std::vector<float>& scores) const {
    if (!session_ || session_->outputs.size() != kOutputNames.size()) {
        throw std::logic_error("face model not run");
    }
    const auto& outputs = session_->outputs;
    for (std::size_t level = 0; level < kStrides.size(); ++level) {
        const int stride = kStrides[level];
        const int grid = kFaceInputSide / stride;
        const std::size_t cells = std::size_t(grid) * grid;
        const auto view = [&](std::size_t index, std::size_t per_cell) {
            const Ort::Value& value = outputs[index];
            const auto info = value.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
                info.GetElementCount() < cells * per_cell) {
                throw std::runtime_error("face model output of another form");
            }
            return value.GetTensorData<float>();
        };
        const float* cls = view(level, 1);
        const float* obj = view(3 + level, 1);
        const float* bbox = view(6 + level, 4);
        for (std::size_t k = 0; k < cells; ++k) {
            const float score =
                std::sqrt(std::clamp(cls[k], 0.0f, 1.0f) * std::clamp(obj[k], 0.0f, 1.0f));
            if (!(score >= kScoreThreshold)) continue;
            const float* d = bbox + 4 * k;
            if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]) ||
                !std::isfinite(d[3])) {
                continue;
            }
            const double cx = (double(k % std::size_t(grid)) + d[0]) * stride;
            const double cy = (double(k / std::size_t(grid)) + d[1]) * stride;
            const double w = std::exp(std::clamp(double{d[2]}, -10.0, 10.0)) * stride;
            const double h = std::exp(std::clamp(double{d[3]}, -10.0, 10.0)) * stride;
            boxes.push_back({static_cast<float>((cx - w / 2) / scale),
                             static_cast<float>((cy - h / 2) / scale),
                             static_cast<float>(w / scale), static_cast<float>(h / scale)});
            scores.push_back(score);
        }
    }
}

std::vector<FaceBox> FaceProcessor::detect(const cv::Mat& frame) {
    FaceInput& input = session().input;
    prepare_face_input(frame, input);
    run_model(input);
    std::vector<FaceBox> boxes;
    std::vector<float> scores;
    decode(input.scale, boxes, scores);
    session_->outputs.clear();
    return non_max_suppression(boxes, scores);
}

cv::Mat FaceProcessor::process(const cv::Mat& frame, Mode mode) {
    const std::vector<FaceBox> kept = detect(frame);
    ++frames_;
    if (kept.empty()) {
        ++frames_without_faces_;
        return frame;
    }
    detections_ += kept.size();
    return apply_masks(frame, kept, mode);
}

void FaceProcessor::process_in_place(cv::Mat& frame, Mode mode) {
    const std::vector<FaceBox> kept = detect(frame);
    ++frames_;
    if (kept.empty()) {
        ++frames_without_faces_;
        return;
    }
    detections_ += kept.size();
    apply_masks_in_place(frame, kept, mode);
}

}  // namespace sablo::worker
