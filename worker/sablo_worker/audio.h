#pragma once
// The output's sound: the resampled 48 kHz sound cut sample-exactly at the kept ranges, faded
// over 30 ms at every edge of every range, stamped on the output timeline and encoded to AAC in
// frames of the encoder's own size. Used from the worker's one flow of control; FFmpeg failures
// throw std::runtime_error, a frame without a timestamp throws ProcessingError.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sablo/silence.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVStream;

namespace sablo::worker {

using silence::Range;

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioBitRate = 192000;

// The kept ranges with the output time at which each begins (the ranges joined without gaps).
struct Timeline {
    std::vector<Range> ranges;
    std::vector<double> offsets;

    explicit Timeline(std::vector<Range> kept);
    // The output time of source time `t`, or none when `t` lies in no kept range.
    std::optional<double> output_time(double t) const;
};

// The samples [low, high) of a frame that fall inside kept range `range`, and the output
// sample at which `low` lands.
struct AudioPiece {
    std::size_t range = 0;
    int low = 0;
    int high = 0;
    std::int64_t pts = 0;
    bool operator==(const AudioPiece&) const = default;
};

// The pieces of a frame of `count` samples whose first sample is at source time `t`.
std::vector<AudioPiece> audio_pieces(const Timeline& timeline, double t, int count);

// The gain of a sample at source time `time` in `range`: linear fades over its first and last
// 30 ms.
float fade_gain(double time, const Range& range);

// The sound track of the output file, from one decoded input stream.
class AudioTrack {
  public:
    // Adds an AAC stream (48 kHz, the decoder's mono or stereo layout, 192 kbit/s) to `muxer`
    // before its header is written; `input` is the decoded stream. `origin` is the video stream's
    // start time in seconds; `end` the trim end, if any.
    AudioTrack(AVFormatContext& muxer, const AVCodecContext& decoder, const AVStream& input,
               double origin, std::optional<double> end, const Timeline& timeline);
    ~AudioTrack();
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    // Resamples, cuts, fades and encodes one decoded frame.
    void push(const AVFrame& decoded);
    // True once a resampled frame began at or after the trim end.
    bool done() const { return done_; }
    // Drains the resampler and then the encoder; every packet goes to the muxer.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
    bool done_ = false;
};

}  // namespace sablo::worker
