/*
 * Re-encodes one decoded audio stream as AAC, keeping only the sound inside a Timeline's kept
 * ranges and laying those ranges end to end. push turns each decoded frame's timestamp into source
 * seconds, and convert resamples it to planar float at kAudioRate. write_audio cuts the result
 * into one faded piece per overlapping range and places it by output sample number in a fifo. Gaps
 * in that placement are padded with silence and overlaps dropped. Full encoder frames leave the
 * fifo for the encoder and muxer as they fill. finish, called once after the last push, drains the
 * resampler, the fifo's partial frame and the encoder.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "errors.h"
#include "sablo/media_io.h"

namespace sablo::worker {
namespace {

constexpr std::string_view kNoAudioTime =
    "Audio timestamps are missing. Convert this video before editing.";
// Each piece ramps up over the first 0.03 s after range.left and down over the last 0.03 s before
// range.right, so the sound does not jump at a cut.
constexpr double kFadeSeconds = 0.03;
// kSampleSlack keeps a boundary a hair above a whole sample from being rounded up to the next one;
// kTimeSlack moves both range bounds slightly earlier in output_time.
constexpr double kSampleSlack = 0.000001;
constexpr double kTimeSlack = 0.0000001;

void fail(const char* what) {
    throw std::runtime_error(what);
}

struct FifoCloser {
    void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};

// An unspecified order gets the default layout for its channel count; the caller owns the result
// and must uninit it.
AVChannelLayout layout_of(const AVCodecContext& decoder) {
    AVChannelLayout layout{};
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&layout, decoder.ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&layout, &decoder.ch_layout) < 0) {
        fail("bad channel layout");
    }
    return layout;
}

media::Codec open_encoder(const AVFormatContext& muxer, int channels) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) fail("no AAC encoder");
    media::Codec encoder(avcodec_alloc_context3(codec));
    if (!encoder) fail("out of memory");
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = kAudioRate;
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->bit_rate = kAudioBitRate;
    // A time base of one sample per tick makes encoder pts plain sample counts, which fifo_pts
    // supplies.
    encoder->time_base = AVRational{1, kAudioRate};
    if (muxer.oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) fail("cannot open the AAC encoder");
    return encoder;
}

media::Resampler open_resampler(const AVCodecContext& decoder, AVChannelLayout out) {
    AVChannelLayout in = layout_of(decoder);
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLTP, kAudioRate, &in,
                                         decoder.sample_fmt, decoder.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    media::Resampler resampler(raw);
    if (made < 0 || swr_init(resampler.get()) < 0) fail("cannot make the resampler");
    return resampler;
}

}  // namespace

// offsets[i] is the total length of the ranges before i: ranges [2, 5) and [10, 12) give offsets 0
// and 3.
Timeline::Timeline(std::vector<Range> kept) : ranges(std::move(kept)) {
    double offset = 0.0;
    for (const Range& range : ranges) {
        offsets.push_back(offset);
        offset += range.right - range.left;
    }
}

// With those ranges, t = 11 maps to 3 + 11 - 10 = 4, and t = 7 falls in no range and gives
// nullopt.
std::optional<double> Timeline::output_time(double t) const {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        if (r.left - kTimeSlack <= t && t < r.right - kTimeSlack) return offsets[i] + t - r.left;
    }
    return std::nullopt;
}

// For a frame of count samples starting at source time t, each range it meets yields the indices
// [low, high) inside it and the output sample of low. Example: t = 1.5, range [2, 5) at offset 0:
// low = ceil(0.5 × kAudioRate) and pts = round(-0.5 × kAudioRate) + low, which is 0 when 0.5 ×
// kAudioRate is whole.
std::vector<AudioPiece> audio_pieces(const Timeline& timeline, double t, int count) {
    std::vector<AudioPiece> pieces;
    for (std::size_t i = 0; i < timeline.ranges.size(); ++i) {
        const Range& r = timeline.ranges[i];
        const double low = std::max(0.0, std::ceil((r.left - t) * kAudioRate - kSampleSlack));
        const double high =
            std::min<double>(count, std::ceil((r.right - t) * kAudioRate - kSampleSlack));
        if (high <= low) continue;
        const double start = std::nearbyint((timeline.offsets[i] + t - r.left) * kAudioRate);
        const auto first = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(low);
        pieces.push_back(
            {i, static_cast<int>(low), static_cast<int>(high), std::max<std::int64_t>(0, first)});
    }
    return pieces;
}

// 0.015 s after range.left the gain is 0.5; a range shorter than 0.06 s never reaches full gain.
float fade_gain(double time, const Range& range) {
    const double in = std::clamp((time - range.left) / kFadeSeconds, 0.0, 1.0);
    const double out = std::clamp((range.right - time) / kFadeSeconds, 0.0, 1.0);
    return static_cast<float>(std::min(in, out));
}

struct AudioTrack::State {
    const Timeline& timeline;
    double tick = 0.0;  // seconds per input timestamp unit
    // Subtracted from every source time, so ranges and end are measured from it.
    double origin = 0.0;
    std::optional<double> end;
    AVFormatContext& muxer;
    AVStream* stream = nullptr;
    media::Codec encoder;
    media::Resampler resampler;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo;
    std::int64_t fifo_pts = 0;  // output sample of the first sample in the fifo
    std::optional<std::int64_t> next_pts;  // output sample after the last one buffered
    std::vector<float> silence;            // one encoder frame of zeros
    int channels = 0;
    std::vector<std::vector<float>> planes;  // resampled sound, one plane per channel
    std::vector<std::vector<float>> piece;   // the faded piece on its way to the fifo
    std::optional<double> next_time;         // source time after the last resampled sample
    media::Frame frame = media::make_frame();
    media::Packet packet = media::make_packet();

    State(AVFormatContext& m, const Timeline& t) : timeline(t), muxer(m) {}

    // Takes every packet the encoder has ready; EAGAIN means it wants more input, and EOF follows
    // the drain in finish.
    void write_packets() {
        for (;;) {
            const int got = avcodec_receive_packet(encoder.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) fail("cannot encode the sound");
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(&muxer, packet.get()) < 0) fail("cannot write");
        }
    }

    // Each call allocates a fresh buffer of count samples; pts comes from fifo_pts, which then
    // advances by count.
    void encode_from_fifo(int count) {
        av_frame_unref(frame.get());
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = kAudioRate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 ||
            av_frame_get_buffer(frame.get(), 0) < 0) {
            fail("out of memory");
        }
        if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count) != count) {
            fail("cannot read the sound buffer");
        }
        frame->pts = fifo_pts;
        fifo_pts += count;
        if (avcodec_send_frame(encoder.get(), frame.get()) < 0) fail("cannot encode the sound");
        write_packets();
    }

    // Cuts one resampled frame of `count` samples at source time `t` into the kept ranges.
    void write_audio(int count, double t) {
        for (const AudioPiece& p : audio_pieces(timeline, t, count)) {
            const Range& range = timeline.ranges[p.range];
            const int length = p.high - p.low;
            std::vector<void*> data;
            for (int c = 0; c < channels; ++c) {
                auto& out = piece[static_cast<std::size_t>(c)];
                out.resize(static_cast<std::size_t>(length));
                const float* in = planes[static_cast<std::size_t>(c)].data();
                for (int j = p.low; j < p.high; ++j) {
                    const double time = t + static_cast<double>(j) / kAudioRate;
                    out[static_cast<std::size_t>(j - p.low)] = in[j] * fade_gain(time, range);
                }
                data.push_back(out.data());
            }
            // The sound stays where the source's timestamps put it, however its frames line
            // up: a gap is filled with silence, an overlap dropped. One sample either way is
            // rounding, and the piece simply follows on.
            int skip = 0;
            // The first piece fixes where the fifo's sound begins. Later, with next_pts 1000, a
            // piece at 1005 gets 5 samples of silence first, one at 990 of length 100 loses its
            // first 10, and one at 999 or 1001 just follows on at 1000.
            if (!next_pts) {
                fifo_pts = p.pts;
                next_pts = p.pts;
            } else if (p.pts > *next_pts + 1) {
                buffer_silence(p.pts - *next_pts);
            } else if (p.pts < *next_pts - 1) {
                skip = static_cast<int>(std::min<std::int64_t>(length, *next_pts - p.pts));
            }
            // A piece overlapped over its whole length is dropped.
            if (skip == length) continue;
            for (void*& plane : data) plane = static_cast<float*>(plane) + skip;
            buffer(data.data(), length - skip);
        }
    }

    // Appends `count` samples per channel and encodes every full frame.
    void buffer(void* const* data, int count) {
        if (av_audio_fifo_write(fifo.get(), const_cast<void**>(data), count) != count) {
            fail("cannot buffer the sound");
        }
        *next_pts += count;
        // Only whole encoder frames are encoded; a shorter remainder waits in the fifo for more
        // sound or for finish.
        const int size = encoder->frame_size;
        while (av_audio_fifo_size(fifo.get()) >= size) encode_from_fifo(size);
    }

    // Silence goes in chunks of at most one encoder frame, from one zero plane shared by all
    // channels: 2500 samples with a frame size of 1024 go as 1024, 1024 and 452.
    void buffer_silence(std::int64_t count) {
        const int size = encoder->frame_size;
        silence.assign(static_cast<std::size_t>(size), 0.0f);
        std::vector<void*> data(static_cast<std::size_t>(channels), silence.data());
        while (count > 0) {
            const int now = static_cast<int>(std::min<std::int64_t>(count, size));
            buffer(data.data(), now);
            count -= now;
        }
    }

    // Resamples `count` input samples (none: drain) that begin at source time `time`.
    std::optional<double> convert(const std::uint8_t* const* data, int count,
                                  std::optional<double> time) {
        // swr_get_out_samples bounds the output for count more inputs plus what the resampler
        // holds; with count 0 this drains the remainder.
        const int room = swr_get_out_samples(resampler.get(), count);
        if (room <= 0) return std::nullopt;
        std::vector<std::uint8_t*> out;
        for (auto& plane : planes) {
            plane.resize(static_cast<std::size_t>(room));
            out.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
        }
        const int got = swr_convert(resampler.get(), out.data(), room,
                                    const_cast<const std::uint8_t**>(data), count);
        if (got < 0) fail("cannot resample the sound");
        if (got == 0) return std::nullopt;
        // A missing timestamp fails only once samples come out, since they cannot be placed on the
        // timeline.
        if (!time) throw ProcessingError(kNoAudioTime);
        write_audio(got, *time);
        // finish drains the resampler's last samples at this time, just after the batch.
        next_time = *time + static_cast<double>(got) / kAudioRate;
        return time;
    }
};

AudioTrack::AudioTrack(AVFormatContext& muxer, const AVCodecContext& decoder, const AVStream& input,
                       double origin, std::optional<double> end, const Timeline& timeline)
    : state_(std::make_unique<State>(muxer, timeline)) {
    State& s = *state_;
    s.tick = av_q2d(input.time_base);
    s.origin = origin;
    s.end = end;
    s.channels = decoder.ch_layout.nb_channels;
    s.encoder = open_encoder(muxer, s.channels);
    s.resampler = open_resampler(decoder, s.encoder->ch_layout);
    // The fifo starts sized for one encoder frame and grows as pieces are written.
    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, s.encoder->frame_size));
    if (!s.fifo) fail("out of memory");
    s.planes.resize(static_cast<std::size_t>(s.channels));
    s.piece.resize(static_cast<std::size_t>(s.channels));
    s.stream = avformat_new_stream(&muxer, nullptr);
    if (s.stream == nullptr) fail("out of memory");
    s.stream->time_base = s.encoder->time_base;
    if (avcodec_parameters_from_context(s.stream->codecpar, s.encoder.get()) < 0) {
        fail("cannot describe the sound");
    }
}

AudioTrack::~AudioTrack() = default;

void AudioTrack::push(const AVFrame& decoded) {
    State& s = *state_;
    std::optional<double> time;
    // A frame without pts leaves time empty, so convert throws if it yields sound. Example: pts
    // 96000 with a 1/48000 time base and origin 0.5 gives 1.5 s.
    if (decoded.pts != AV_NOPTS_VALUE) {
        const double t = static_cast<double>(decoded.pts) * s.tick - s.origin;
        // Samples of earlier frames still inside the resampler come out first.
        time = t - static_cast<double>(swr_get_delay(s.resampler.get(), kAudioRate)) / kAudioRate;
    }
    const auto began = s.convert(decoded.extended_data, decoded.nb_samples, time);
    // began is the start of the batch that came out; once it reaches end, done_ is set.
    if (began && s.end && *began >= *s.end) done_ = true;
}

void AudioTrack::finish() {
    State& s = *state_;
    // Without next_time nothing was ever resampled, so there is nothing to drain.
    if (s.next_time) s.convert(nullptr, 0, s.next_time);
    const int left = av_audio_fifo_size(s.fifo.get());
    // The last, shorter frame goes to the encoder as it is.
    if (left > 0) s.encode_from_fifo(left);
    // A null frame makes the encoder flush; write_packets then takes the remaining packets.
    if (avcodec_send_frame(s.encoder.get(), nullptr) < 0) fail("cannot drain the sound");
    s.write_packets();
}

}  // namespace sablo::worker
