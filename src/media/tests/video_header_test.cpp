/*
 * Tests stored_video_size against short clips that the ffmpeg command-line tool makes on the fly,
 * and against broken or non-video files. Each case builds its file in a temporary directory and
 * then checks the width and height returned, or that nothing is returned. These tests need an
 * ffmpeg on the PATH with the lavfi inputs and libx264.
 */
#include "media/video_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "main/testing/temp_dir.h"

namespace sablo::media {
namespace {

using sablo::testing::TempDir;
namespace fs = std::filesystem;

// Single quotes keep spaces in the temporary path whole when the shell reads the command.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

class StoredVideoSize : public ::testing::Test {
  protected:
    // Runs the ffmpeg tool quietly and returns the file it wrote.
    fs::path ffmpeg(const std::string& name, const std::string& arguments) {
        const fs::path out = dir / name;
        // -nostdin stops ffmpeg from reading the terminal, and -y overwrites an earlier output.
        // The output path goes last, after the caller's arguments, and stderr is merged into
        // stdout.
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y " + arguments + " " + quoted(out) + " 2>&1";
        // A non-zero exit fails the test and prints the command, but the path is still returned.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
    // Encodes half a second of a 30 fps test pattern at the given size. `more` adds options just
    // before the output path.
    fs::path clip(const std::string& name, const std::string& size, const std::string& more = "") {
        return ffmpeg(name, "-f lavfi -i testsrc2=size=" + size +
                                ":rate=30:duration=0.5 -c:v libx264 -preset ultrafast " + more);
    }

    TempDir dir;
};

// The size the worker decodes in, whatever the web view shows: pixels that are not square
// keep their stored columns and rows, a quarter turn swaps them, and a stream that changes size
// half-way is worked in the size its first pictures have.
TEST_F(StoredVideoSize, NamesTheSizeTheWorkerCropsIn) {
    // Joining two raw H.264 streams of different sizes byte for byte gives one stream whose size
    // changes half-way. The first part is 360x640.
    const fs::path first = clip("first.h264", "360x640");
    const fs::path second = clip("second.h264", "426x240");
    ASSERT_EQ(std::system(("cat " + quoted(first) + " " + quoted(second) + " > " +
                           quoted(dir / "both.h264"))
                              .c_str()),
              0);
    // A raw stream carries no frame rate, so -r 30 gives it one; -c copy then rewraps it without
    // encoding again.
    const std::string changing = "-r 30 -i " + quoted(dir / "both.h264") + " -c copy";
    const fs::path flat = clip("flat.mp4", "320x240");
    struct Case {
        const char* name;
        fs::path file;
        int width, height;
    };
    // setsar changes only the pixel shape, so the stored size stays 640x480. faststart moves the
    // index before the media data, so both index positions are covered. A 180° rotation keeps the
    // size and a 90° one swaps it. In the last case the sound track comes first, so the video is
    // not the first track.
    const Case cases[] = {
        {"4:3 pixels, index at the end", clip("sar.mp4", "640x480", "-vf setsar=4/3"), 640, 480},
        {"4:3 pixels, index first",
         clip("fast.mp4", "640x480", "-vf setsar=4/3 -movflags +faststart"), 640, 480},
        {"4:3 pixels in a MOV", clip("sar.mov", "640x480", "-vf setsar=4/3"), 640, 480},
        {"4:3 pixels in Matroska", clip("sar.mkv", "640x480", "-vf setsar=4/3"), 640, 480},
        {"square pixels", flat, 320, 240},
        {"a quarter turn",
         ffmpeg("turned.mp4", "-i " + quoted(flat) + " -c copy -metadata:s:v:0 rotate=90"), 240,
         320},
        {"a half turn",
         ffmpeg("half.mp4", "-i " + quoted(flat) + " -c copy -metadata:s:v:0 rotate=180"), 320,
         240},
        {"a size that changes, MP4", ffmpeg("changing.mp4", changing), 360, 640},
        {"a size that changes, Matroska", ffmpeg("changing.mkv", changing), 360, 640},
        {"sound before the picture",
         ffmpeg("sound-first.mkv", "-f lavfi -i sine=duration=0.5 -i " + quoted(flat) +
                                       " -map 0:a -map 1:v -c:v copy -c:a aac"),
         320, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = stored_video_size(c.file);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
}

TEST_F(StoredVideoSize, TellsNothingOfWhatIsNoVideoHeader) {
    const fs::path whole = clip("whole.mkv", "320x240");
    const fs::path mp4 = clip("whole.mp4", "320x240", "-movflags +faststart");
    // Reads both clips whole so their first bytes can be written out as cut files.
    std::ifstream in(mp4, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::ifstream mkv_in(whole, std::ios::binary);
    const std::string mkv{std::istreambuf_iterator<char>(mkv_in), {}};
    struct Case {
        const char* name;
        fs::path file;
    };
    // The MP4 is cut at 600 bytes of a file whose index comes first, and the Matroska file at 40
    // bytes. The "missing" path is never written, so opening it fails.
    const Case cases[] = {
        {"text", dir.write("movie.mp4", "movie")},
        {"empty", dir.write("empty.mp4", "")},
        {"an MP4 cut inside its index", dir.write("cut.mp4", bytes.substr(0, 600))},
        {"a Matroska file cut before its tracks", dir.write("cut.mkv", mkv.substr(0, 40))},
        {"only sound", ffmpeg("sound.mp4", "-f lavfi -i sine=duration=0.5 -c:a aac")},
        {"a box that claims more than the file",
         dir.write("big.mp4", std::string("\xff\xff\xff\xffmoov", 8))},
        {"missing", dir / "gone.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(stored_video_size(c.file).has_value());
    }
}

}  // namespace
}  // namespace sablo::media
