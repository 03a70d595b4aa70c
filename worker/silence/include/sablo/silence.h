#pragma once
// Quiet-pause detection: which time ranges of a video's sound to keep when long quiet pauses
// are cut out. Decodes the one sound track, brings it to 16 kHz mono and runs the speech
// network over it in 32 ms windows. Runs on the caller's flow; the network may use 2 threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sablo::silence {

// A span of source seconds (timestamp minus the video stream's start time).
struct Range {
    double left = 0.0;
    double right = 0.0;
    bool operator==(const Range&) const = default;
};

inline constexpr std::string_view kManifestFile = "silero-manifest.json";
inline constexpr std::size_t kMaxKeptRanges = 1000;

// Called after every 500th analysed window that lies inside the trim range.
using Heartbeat = std::function<void()>;

// The kept ranges of the input's sound between `start` and `end` (none: the end of the sound),
// in increasing order, 1 to 1000 of them; or the user sentence that refuses the task. The speech
// model is found through kManifestFile in `models_dir`. Failures without a sentence of their own
// (a missing manifest, a file that cannot be decoded, the network) throw std::exception.
std::expected<std::vector<Range>, std::string> detect_ranges(
    const std::filesystem::path& input, double start, std::optional<double> end,
    const std::filesystem::path& models_dir, const Heartbeat& heartbeat);

// The module lib/libsablo_silence.so, which the video path loads only for a task that removes
// quiet pauses: its table, its file and its entry point.
struct Module {
    decltype(&detect_ranges) detect;
};
inline constexpr const char* kModuleFile = "libsablo_silence.so";
inline constexpr const char* kModuleEntry = "sablo_silence";

// The ranges left between `start` and `end` once every quiet span of at least `minimum` seconds
// (clipped to the range) is cut out, except `padding` seconds at each of its sides.
std::vector<Range> kept_ranges(std::span<const Range> quiet_spans, double start, double end,
                               double minimum = 0.8, double padding = 0.2);

// --- The parts of one run, exposed for the tests ---

// A refusal with its user sentence, thrown inside the module and returned by detect_ranges.
class Refusal : public std::runtime_error {
  public:
    explicit Refusal(std::string_view sentence) : std::runtime_error(std::string(sentence)) {}
};

inline constexpr int kWindow = 512;
inline constexpr int kContext = 64;
inline constexpr int kRate = 16000;

// One network step: 64 context samples then 512 window samples in, the speech probability out.
// The step keeps the network's recurrent state itself.
using SpeechStep = std::function<float(std::span<const float> input)>;

// The bookkeeping of one detection run over 16 kHz mono samples. Throws Refusal.
class DetectionRun {
  public:
    DetectionRun(double start, std::optional<double> end, SpeechStep step, Heartbeat heartbeat);

    // Buffers `samples` (starting at source time `time`; none: no timestamp) and analyses every
    // full window.
    void consume(std::span<const float> samples, std::optional<double> time);

    // One window of 512 samples starting at source time `t`.
    void evaluate(std::span<const float> window, double t);

    // Pads and analyses what is left, then closes an open quiet span.
    void finish();

    double last_time() const { return last_time_; }
    bool found_speech() const { return found_speech_; }
    std::uint64_t windows() const { return windows_; }
    const std::vector<Range>& quiet_spans() const { return quiet_; }

  private:
    double start_;
    std::optional<double> end_;
    SpeechStep step_;
    Heartbeat heartbeat_;
    std::vector<float> input_;    // context followed by the window
    std::vector<float> pending_;  // samples not yet analysed
    double pending_time_ = 0.0;
    std::uint64_t windows_ = 0;
    double last_time_ = 0.0;
    bool found_speech_ = false;
    std::vector<Range> quiet_;
    std::optional<double> open_from_;
};

}  // namespace sablo::silence
