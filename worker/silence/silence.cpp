/*
 * Finds the parts of a video's single audio track to keep once long quiet pauses are cut, and
 * returns them as time ranges or as a message for the user. detect first checks the speech model
 * against its manifest and builds an ONNX Runtime network from those same bytes. It then opens the
 * input, requires exactly one video and one audio stream, and decodes the audio through a
 * SoundFeed. The feed resamples to mono floats and passes timed chunks to a DetectionRun, which
 * cuts them into fixed windows, asks the network for a speech probability per window while
 * carrying its recurrent state, and records quiet spans inside the trim. After finish, kept_ranges
 * turns the spans into the ranges to keep, and detect_ranges converts only Refusal exceptions into
 * error strings.
 */
#include "sablo/silence.h"

#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "sablo/media_io.h"
#include "sablo/sha256.h"
#include "sablo/strict_json.h"

namespace sablo::silence {
namespace {

// Messages for the user carried by Refusal; detect_ranges returns their text unchanged, and the
// tests compare it word for word.
constexpr std::string_view kModelRefused = "Speech model verification failed. Reinstall Sablo.";
constexpr std::string_view kNeedsOneTrack = "Silence removal needs a video with one audio track.";
constexpr std::string_view kTimingMissing =
    "Audio timing is missing. Turn off silence removal for this file.";
constexpr std::string_view kTimingGaps =
    "Audio has timing gaps. Turn off silence removal for this file.";
constexpr std::string_view kTooLong = "Silence removal supports clips up to one hour.";
constexpr std::string_view kNoSpeech =
    "No clear speech found. Turn off silence removal to keep the full clip.";
constexpr std::string_view kBadTrim = "Choose a valid trim range before removing silences.";
constexpr std::string_view kTooManyCuts =
    "Too many cuts. Try a shorter clip or turn off silence removal.";

// Time step of one window: consume adds it once per kWindow samples, so window times are running
// sums of 32 ms steps.
constexpr double kWindowSeconds = 0.032;
// Largest difference, in seconds, allowed between a chunk's stated time and the time the pending
// samples predict before consume refuses the chunk as a gap.
constexpr double kMaxGap = 0.05;
constexpr std::uint64_t kMaxWindows = 112'500;  // one hour of 32 ms windows
// A heartbeat fires when the window count, taken from the start of the sound, is a multiple of
// this, but only for a window inside the trim.
constexpr std::uint64_t kHeartbeatWindows = 500;
// A window inside the trim at or above this probability counts as speech; a run with no such
// window is refused.
constexpr float kSpeech = 0.5f;
// A window is quiet only when its probability is below this and its RMS level is below
// kQuietLoudness, so likely speech and loud sound both end a quiet span.
constexpr float kQuietProbability = 0.35f;
constexpr float kQuietLoudness = 0.015f;
// Equals the element count of the state shape {2, 1, 128} used in SpeechNetwork::step.
constexpr int kStateSize = 2 * 1 * 128;

// --- The model file and its manifest ---

struct Manifest {
    // File name joined to the models folder; lstat checks the name itself, so a link is refused
    // even when its target matches.
    std::string file;
    std::uintmax_t bytes = 0;
    // Hex digest compared as text with to_hex of the file's SHA-256, so it must match that
    // spelling exactly.
    std::string sha256;
};

// A missing or malformed manifest throws runtime_error, which detect_ranges lets through, while a
// negative integer byte count is a Refusal.
Manifest read_manifest(const std::filesystem::path& models_dir) {
    std::ifstream in(models_dir / kManifestFile, std::ios::binary);
    if (!in) throw std::runtime_error("no speech model manifest");
    // The whole file becomes the string, including any NUL bytes, so parse_strict sees every byte.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto value = parse_strict(text);
    if (!value || !value->is_object()) throw std::runtime_error("bad speech model manifest");
    const auto& file = value->find("file");
    const auto& bytes = value->find("bytes");
    const auto& sha = value->find("sha256");
    if (file == value->end() || !file->is_string() || bytes == value->end() ||
        !is_whole_number(*bytes) || sha == value->end() || !sha->is_string()) {
        throw std::runtime_error("bad speech model manifest");
    }
    if (bytes->is_number_integer() && bytes->get<std::int64_t>() < 0) throw Refusal(kModelRefused);
    return {file->get<std::string>(), bytes->get<std::uintmax_t>(), sha->get<std::string>()};
}

// The model's bytes once they match the manifest. The network is made from these very bytes,
// so the file cannot be swapped between the check and the load.
std::vector<char> load_verified_model(const std::filesystem::path& models_dir) {
    const Manifest manifest = read_manifest(models_dir);
    const std::filesystem::path path = models_dir / manifest.file;
    struct stat info {};
    // lstat looks at the path itself rather than a link target; the entry must be a regular file
    // whose size already equals the manifest's before anything is read.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) != manifest.bytes) {
        throw Refusal(kModelRefused);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A stream failure other than reaching end of file counts as a read error and refuses the
    // model.
    if (!in.eof() && !in) throw Refusal(kModelRefused);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The size is checked again on the bytes actually read, because the file can change after
    // lstat.
    if (bytes.size() != manifest.bytes || to_hex(sha256({data, bytes.size()})) != manifest.sha256) {
        throw Refusal(kModelRefused);
    }
    return bytes;
}

// --- The network ---

class SpeechNetwork {
  public:
    // The session is built from the verified bytes, and the recurrent state starts at zero. The
    // model must have exactly two outputs: the first is read as the speech probability and the
    // second as the next state.
    explicit SpeechNetwork(const std::vector<char>& model)
        : env_(ORT_LOGGING_LEVEL_ERROR, "sablo-silence"), session_(make_session(env_, model)) {
        env_.DisableTelemetryEvents();
        if (session_.GetOutputCount() != 2) throw std::runtime_error("unexpected speech model");
        for (std::size_t i = 0; i < 2; ++i) {
            // The allocated name is released along with its temporary pointer, so it is copied
            // into a string that each step reuses.
            output_names_.push_back(session_.GetOutputNameAllocated(i, allocator_).get());
        }
        state_.fill(0.0f);
    }

    // Returns the first value of the first output for one window plus its context. The state fed
    // in is the one left by the previous call, so the calls of one run must follow the order of
    // the sound. state_ is overwritten only after the output sizes pass the check.
    float step(std::span<const float> input) {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> input_shape{1, kContext + kWindow};
        const std::array<std::int64_t, 3> state_shape{2, 1, 128};
        std::int64_t rate = kRate;
        // The input and state tensors wrap existing memory instead of copying it; the sample rate
        // is a rank-0 tensor.
        std::array<Ort::Value, 3> inputs{
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()), input.size(),
                                            input_shape.data(), input_shape.size()),
            Ort::Value::CreateTensor<float>(memory, state_.data(), state_.size(),
                                            state_shape.data(), state_shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, nullptr, 0)};
        // Input names are fixed, while output names are the ones read from the model in the
        // constructor.
        const std::array<const char*, 3> input_names{"input", "state", "sr"};
        const std::array<const char*, 2> output_names{output_names_[0].c_str(),
                                                      output_names_[1].c_str()};
        auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                                    inputs.size(), output_names.data(), output_names.size());
        const auto& next = outputs[1];
        if (next.GetTensorTypeAndShapeInfo().GetElementCount() != state_.size() ||
            outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() < 1) {
            throw std::runtime_error("unexpected speech model output");
        }
        std::copy_n(next.GetTensorData<float>(), state_.size(), state_.begin());
        return outputs[0].GetTensorData<float>()[0];
    }

  private:
    // Session built from memory, with two threads inside an operator and one across operators.
    static Ort::Session make_session(Ort::Env& env, const std::vector<char>& model) {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(2);
        options.SetInterOpNumThreads(1);
        options.SetLogSeverityLevel(3);
        return Ort::Session(env, model.data(), model.size(), options);
    }

    Ort::Env env_;
    Ort::Session session_;
    Ort::AllocatorWithDefaultOptions allocator_;
    std::vector<std::string> output_names_;
    std::array<float, kStateSize> state_{};
};

// --- The sound ---

const AVStream* find_only_streams(const AVFormatContext& input, const AVStream*& audio) {
    // The count goes by codec type, so an attached cover picture counts as a second video stream.
    // The audio stream is returned through the reference argument.
    const AVStream* video = nullptr;
    int videos = 0;
    int audios = 0;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++videos;
            video = stream;
        } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++audios;
            audio = stream;
        }
    }
    if (videos != 1 || audios != 1) throw Refusal(kNeedsOneTrack);
    return video;
}

// Converts from the decoder's format to mono planar floats at kRate; an unspecified channel order
// gets the default layout for its channel count.
media::Resampler make_resampler(const AVCodecContext& decoder) {
    AVChannelLayout in_layout{};
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&in_layout, decoder.ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout, &decoder.ch_layout) < 0) {
        throw std::runtime_error("bad channel layout");
    }
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLTP, kRate, &in_layout,
                                         decoder.sample_fmt, decoder.sample_rate, 0, nullptr);
    // in_layout is needed only by the setup call, so it is released before either result is
    // checked.
    av_channel_layout_uninit(&in_layout);
    media::Resampler resampler(raw);
    if (made < 0 || swr_init(resampler.get()) < 0) throw std::runtime_error("no resampler");
    return resampler;
}

// Feeds the decoded sound, resampled to 16 kHz mono, into a run.
class SoundFeed {
  public:
    // origin is subtracted from every frame time, so times count from the video stream's origin.
    SoundFeed(const AVCodecContext& decoder, AVRational time_base, double origin, DetectionRun& run)
        : resampler_(make_resampler(decoder)), time_base_(time_base), origin_(origin), run_(run) {}

    void push(const AVFrame& frame) {
        std::optional<double> time;
        // A frame without pts passes no time, and consume then refuses the run.
        if (frame.pts != AV_NOPTS_VALUE) {
            const double t = static_cast<double>(frame.pts) * av_q2d(time_base_) - origin_;
            // The resampler still holds samples of earlier frames; they come out first.
            time = t - static_cast<double>(swr_get_delay(resampler_.get(), kRate)) / kRate;
        }
        convert(frame.extended_data, frame.nb_samples, time);
    }

    // Flushes the resampler; the flushed samples are timed where the last converted chunk ended.
    void drain() { convert(nullptr, 0, next_time_); }

  private:
    void convert(const std::uint8_t* const* data, int count, std::optional<double> time) {
        // room bounds the output for count new samples plus those already held; zero means there
        // is nothing to emit.
        const int room = swr_get_out_samples(resampler_.get(), count);
        if (room <= 0) return;
        buffer_.resize(static_cast<std::size_t>(room));
        auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
        const int got = swr_convert(resampler_.get(), &out, room,
                                    const_cast<const std::uint8_t**>(data), count);
        if (got < 0) throw std::runtime_error("cannot resample");
        if (got == 0) return;
        // consume throws on a missing time, so the dereference below runs only when time holds a
        // value.
        run_.consume({buffer_.data(), static_cast<std::size_t>(got)}, time);
        // Example: 320 samples at 2.0 s put the next chunk at 2.02 s.
        next_time_ = *time + static_cast<double>(got) / kRate;
    }

    media::Resampler resampler_;
    AVRational time_base_;
    double origin_;
    DetectionRun& run_;
    std::vector<float> buffer_;
    std::optional<double> next_time_;
};

// Decodes the sound into `run` until the analysed windows reach `target_end`.
void analyse_sound(AVFormatContext& input, const AVStream& audio, double origin,
                   std::optional<double> target_end, DetectionRun& run) {
    // Other streams are discarded, so the demuxer drops their packets.
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        if (input.streams[i] != &audio) input.streams[i]->discard = AVDISCARD_ALL;
    }
    media::Codec decoder = media::open_decoder(audio, 1);
    SoundFeed feed(*decoder, audio.time_base, origin, run);
    media::Packet packet = media::make_packet();
    media::Frame frame = media::make_frame();
    bool done = false;
    // Once the run's windows reach target_end, later frames are skipped, including the remaining
    // frames of the current packet.
    const auto each = [&](AVFrame& decoded) {
        if (done) return;
        feed.push(decoded);
        done = target_end && run.last_time() >= *target_end;
    };
    while (!done && media::read_packet(input, *packet)) {
        if (packet->stream_index == audio.index)
            media::decode_packet(*decoder, packet.get(), *frame, each);
        av_packet_unref(packet.get());
    }
    // The decoder is flushed only when the file was read to its end; stopping at target_end leaves
    // its buffered frames unused.
    if (!done) media::decode_packet(*decoder, nullptr, *frame, each);
    // The resampler is drained in both cases, so the samples it holds reach the run.
    feed.drain();
}

std::vector<Range> detect(const std::filesystem::path& path, double start,
                          std::optional<double> end, const std::filesystem::path& models_dir,
                          const Heartbeat& heartbeat) {
    // The model is checked and loaded before the input is opened, so a bad model is refused even
    // when the video cannot be opened.
    SpeechNetwork network(load_verified_model(models_dir));
    DetectionRun run(
        start, end, [&](std::span<const float> in) { return network.step(in); }, heartbeat);
    media::Input input = media::open_input(path);
    const AVStream* audio = nullptr;
    const AVStream* video = find_only_streams(*input, audio);
    const double origin = media::stream_origin(*video);
    // With no trim end, the video stream's duration, if known, bounds both decoding and the kept
    // ranges.
    std::optional<double> target_end = end ? end : media::stream_duration(*video);
    analyse_sound(*input, *audio, origin, target_end, run);
    run.finish();
    if (!run.found_speech()) throw Refusal(kNoSpeech);
    // When no end is known at all, the end of the last analysed window closes the clip.
    const double stop = target_end.value_or(run.last_time());
    if (!std::isfinite(stop) || !(stop > start)) throw Refusal(kBadTrim);
    std::vector<Range> kept = kept_ranges(run.quiet_spans(), start, stop);
    if (kept.empty() || kept.size() > kMaxKeptRanges) throw Refusal(kTooManyCuts);
    return kept;
}

}  // namespace

// --- One run ---

DetectionRun::DetectionRun(double start, std::optional<double> end, SpeechStep step,
                           Heartbeat heartbeat)
    : start_(start),
      end_(end),
      step_(std::move(step)),
      heartbeat_(std::move(heartbeat)),
      input_(kContext + kWindow, 0.0f) {}

// Appends a timed chunk and evaluates every complete window it fills. With samples pending, the
// chunk must start where they end, within kMaxGap; with none pending, its time starts the clock.
// Example: 100 samples at 1.0 s predict 1.00625 s, so a chunk at 1.04625 s is accepted and the
// clock stays at 1.0 s, while a chunk 0.1 s off is refused.
void DetectionRun::consume(std::span<const float> samples, std::optional<double> time) {
    if (!time) throw Refusal(kTimingMissing);
    if (pending_.empty()) {
        pending_time_ = *time;
    } else {
        const double expected = pending_time_ + static_cast<double>(pending_.size()) / kRate;
        if (std::abs(*time - expected) > kMaxGap) throw Refusal(kTimingGaps);
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    while (pending_.size() - used >= kWindow) {
        // Each window takes the time of its first sample; a remainder shorter than a window stays
        // pending for the next chunk or for finish.
        evaluate({pending_.data() + used, kWindow}, pending_time_);
        used += kWindow;
        pending_time_ += kWindowSeconds;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

// input_ holds kContext samples of context followed by the window. After the call, the tail of the
// window becomes the next context, so the first window sees zeros.
void DetectionRun::evaluate(std::span<const float> window, double t) {
    std::copy(window.begin(), window.end(), input_.begin() + kContext);
    const float probability = step_(input_);
    std::copy(window.end() - kContext, window.end(), input_.begin());
    last_time_ = t + kWindowSeconds;
    // Windows are counted before the trim test, so the one-hour limit also covers sound before
    // start.
    if (++windows_ > kMaxWindows) throw Refusal(kTooLong);
    // A window that ends at or before start, or begins at or after end, still advances the network
    // state but affects neither speech, spans nor heartbeats. A span open at end therefore stays
    // open until finish, and kept_ranges clips it.
    if (last_time_ <= start_ || (end_ && t >= *end_)) return;
    if (probability >= kSpeech) found_speech_ = true;
    float squares = 0.0f;
    for (const float s : window) squares += s * s;
    const float loudness = std::sqrt(squares / static_cast<float>(window.size()));
    // Example: probability 0.1 with RMS 0.007 is quiet; probability 0.4 or RMS 0.5 is not.
    const bool quiet = probability < kQuietProbability && loudness < kQuietLoudness;
    // A span runs from the start of its first quiet window to the start of the first window that
    // is not quiet.
    if (quiet && !open_from_) {
        open_from_ = t;
    } else if (!quiet && open_from_) {
        quiet_.push_back({*open_from_, t});
        open_from_.reset();
    }
    if (windows_ % kHeartbeatWindows == 0 && heartbeat_) heartbeat_();
}

// Remaining samples are padded with zeros to one window and evaluated; then any open span is
// closed at the end of the last window.
void DetectionRun::finish() {
    if (!pending_.empty()) {
        pending_.resize(kWindow, 0.0f);
        evaluate(pending_, pending_time_);
        pending_.clear();
    }
    if (open_from_) {
        quiet_.push_back({*open_from_, last_time_});
        open_from_.reset();
    }
}

// Walks the spans in order with a cursor at the end of the last removal. Each span is clipped to
// [start, end], skipped if shorter than minimum, and shrunk by padding on both sides, and the
// piece before the removal is kept. Example: span 5 to 6 with padding 0.2 in a 0 to 10 clip keeps
// 0 to 5.2 and 5.8 to 10.
std::vector<Range> kept_ranges(std::span<const Range> quiet_spans, double start, double end,
                               double minimum, double padding) {
    std::vector<Range> kept;
    double cursor = start;
    for (const Range& span : quiet_spans) {
        const double from = std::max(start, span.left);
        const double to = std::min(end, span.right);
        // Span ends are sums of 32 ms steps; a span of exactly the minimum must not miss it by
        // a rounding error.
        if (to - from < minimum - 1e-9) continue;
        const Range removal{from + padding, to - padding};
        if (removal.left > cursor) kept.push_back({cursor, removal.left});
        // max keeps the cursor from moving back when removals overlap.
        cursor = std::max(cursor, removal.right);
    }
    // A span that reaches end leaves only its padding: 8 to 12 clipped to 10 removes 8.2 to 9.8
    // and keeps 9.8 to 10.
    if (cursor < end) kept.push_back({cursor, end});
    return kept;
}

std::expected<std::vector<Range>, std::string> detect_ranges(
    const std::filesystem::path& input, double start, std::optional<double> end,
    const std::filesystem::path& models_dir, const Heartbeat& heartbeat) {
    // Only Refusal becomes an error string; manifest, decoding and runtime errors leave as
    // exceptions.
    try {
        return detect(input, start, end, models_dir, heartbeat);
    } catch (const Refusal& refusal) {
        return std::unexpected(std::string(refusal.what()));
    }
}

}  // namespace sablo::silence
