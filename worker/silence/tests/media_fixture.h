#pragma once
// Helpers for tests on real media: a private folder per test, clips made with the ffmpeg tool,
// espeak-ng and sox, and ffprobe's view of a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sablo::media_testing {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs a shell command; throws when it fails, so that a test never goes on without its clip.
inline void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own for each test, removed when the test ends.
class MediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        dir_ =
            fs::temp_directory_path() / ("sablo-media-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) const { return dir_ / name; }

    // Makes `name` with the ffmpeg tool from `arguments` (inputs, codecs, options).
    fs::path ffmpeg(const std::string& name, const std::string& arguments) const {
        const fs::path out = file(name);
        shell("ffmpeg -nostdin -v error -y " + arguments + " " + quoted(out));
        return out;
    }

    // A test-pattern clip with a tone: `seconds` long, 160 x 120 at 30 frames per second.
    fs::path pattern_clip(const std::string& name, double seconds,
                          const std::string& extra = "") const {
        const std::string d = std::to_string(seconds);
        return ffmpeg(name, "-f lavfi -i testsrc=size=160x120:rate=30:duration=" + d +
                                " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + d +
                                " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " +
                                extra);
    }

    // Two spoken sentences with `pause` seconds of silence between them and 0.3 s before,
    // under a test pattern. `first_end` receives the end of the first sentence's sound.
    fs::path speech_clip(const std::string& name, double pause, double* first_end = nullptr) const {
        const fs::path a = file("a.wav");
        const fs::path b = file("b.wav");
        const fs::path joined = file("joined.wav");
        shell("espeak-ng -w " + quoted(a) +
              " 'Hello there, this is the first sentence of the test.'");
        shell("espeak-ng -w " + quoted(b) + " 'And here comes the second part, after a pause.'");
        shell("sox " + quoted(a) + " " + quoted(file("a-pad.wav")) + " pad 0.3 " +
              std::to_string(pause));
        shell("sox " + quoted(file("a-pad.wav")) + " " + quoted(b) + " " + quoted(joined));
        if (first_end != nullptr) *first_end = 0.3 + wav_seconds(a);
        return ffmpeg(name, "-f lavfi -i testsrc=size=160x120:rate=30 -i " + quoted(joined) +
                                " -t " + std::to_string(wav_seconds(joined)) +
                                " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    }

    double wav_seconds(const fs::path& wav) const {
        const fs::path out = file("seconds.txt");
        shell("soxi -D " + quoted(wav) + " > " + quoted(out));
        return std::stod(read_file(out));
    }

    // ffprobe's streams and format of `media`.
    nlohmann::json probe(const fs::path& media) const {
        const fs::path out = file("probe.json");
        shell("ffprobe -v error -show_streams -show_format -of json " + quoted(media) + " > " +
              quoted(out));
        return nlohmann::json::parse(read_file(out));
    }

    // The duration of the container in seconds.
    double duration(const fs::path& media) const {
        return std::stod(probe(media)["format"]["duration"].get<std::string>());
    }

    // The first picture of `media` as packed RGB bytes.
    std::string first_picture_rgb(const fs::path& media) const {
        const fs::path out = file("first.rgb");
        shell("ffmpeg -nostdin -v error -y -i " + quoted(media) +
              " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + quoted(out));
        return read_file(out);
    }

    // The sound of `media` as 48 kHz mono floats.
    std::vector<float> sound(const fs::path& media) const {
        const fs::path out = file("sound.f32");
        shell("ffmpeg -nostdin -v error -y -i " + quoted(media) + " -vn -ac 1 -ar 48000 -f f32le " +
              quoted(out));
        const std::string bytes = read_file(out);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    fs::path dir_;
};

// The streams of a probe of the given codec type ("video", "audio").
inline std::vector<nlohmann::json> streams_of(const nlohmann::json& probe,
                                              const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& s : probe["streams"]) {
        if (s.value("codec_type", "") == type) found.push_back(s);
    }
    return found;
}

inline double seconds(const nlohmann::json& value) {
    return std::stod(value.get<std::string>());
}

}  // namespace sablo::media_testing
