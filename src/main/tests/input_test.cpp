/*
 * Tests the input helpers. input_kind sorts a path into image or video by its extension.
 * copy_input copies a chosen file into a new destination and asks an optional callback before
 * reads whether to stop. local_path turns a picker answer into a local path, and there are UTF-8
 * helpers as well. Each test makes its files in its own TempDir and runs table cases under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "main/input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/testing/fifo.h"
#include "main/testing/temp_dir.h"
#include "main/text.h"

namespace sablo {
namespace {

using testing::TempDir;

// The extension is compared case-insensitively, and only the last one counts: "archive.tar.mp4" is
// a video, "photo.jpg.txt" is refused. A name that is only ".jpg", a trailing dot, no dot, "/" and
// ".." all have no usable extension. An extension holding non-ASCII bytes is refused rather than
// folded.
TEST(InputKind, DecidesByTheFoldedExtension) {
    struct Case {
        const char* path;
        const char* kind;  // "" for refused
    };
    const Case cases[] = {
        {"/a/photo.jpg", "image"},
        {"/a/PHOTO.JPEG", "image"},
        {"/a/x.PnG", "image"},
        {"/a/clip.mp4", "video"},
        {"/a/clip.MOV", "video"},
        {"/a/clip.mkv", "video"},
        {"/a/archive.tar.mp4", "video"},
        {"/a/.jpg", ""},
        {"/a/photo.", ""},
        {"/a/photo", ""},
        {"/a/photo.gif", ""},
        {"/a/photo.jpg.txt", ""},
        {"/", ""},
        {"/a/..", ""},
        {"/a/photo.j\xffg", ""},
        {"/a/photo.\xC4\xB0PG", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto kind = input_kind(c.path);
        // An empty kind string marks a case that must be refused.
        if (*c.kind == '\0') {
            ASSERT_FALSE(kind);
            EXPECT_EQ(kind.error(), "Choose a JPG, PNG, MP4, MOV or MKV file.");
        } else {
            EXPECT_EQ(kind.value(), c.kind);
        }
    }
}

TEST(CopyInput, CopiesTheBytesIntoANewFile) {
    TempDir dir;
    std::string content(20000, 'x');
    // A single changed byte deep inside the content catches a copy that repeats or skips a buffer.
    content[12345] = 'y';
    auto source = dir.write("in.mp4", content);
    ASSERT_TRUE(copy_input(source, dir / "input.mp4"));
    EXPECT_EQ(testing::read_file(dir / "input.mp4"), content);
}

TEST(CopyInput, RefusesWithTheSentenceOfEachStep) {
    TempDir dir;
    auto source = dir.write("in.png", "png");
    auto empty = dir.write("empty.png", "");
    // A folder with an image name shows that the type check looks at the file itself, not its
    // name.
    std::filesystem::create_directories(dir / "folder.png");
    auto existing = dir.write("exists.png", "old");
    struct Case {
        const char* what;
        std::filesystem::path source, destination;
        const char* sentence;
    };
    // Each case stops at a different step: opening, the regular-file check, creating a destination
    // that must be new and inside an existing folder, and the size check.
    const Case cases[] = {
        {"missing source", dir / "gone.png", dir / "a.png", "Unable to open the selected file"},
        {"folder source", dir / "folder.png", dir / "b.png", "Choose a regular file"},
        {"destination exists", source, existing, "Unable to prepare selected file"},
        {"destination folder missing", source, dir / "no/c.png", "Unable to prepare selected file"},
        {"empty source", empty, dir / "d.png", "Choose a file between 1 byte and 2 GB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = copy_input(c.source, c.destination);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), c.sentence);
    }
    EXPECT_EQ(testing::read_file(existing), "old");
    EXPECT_TRUE(std::filesystem::exists(dir / "d.png"));  // left for the run to remove
    // A source that cannot be opened leaves no destination behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.png"));
}

// A chosen file swapped for a larger one is refused as soon as its open handle says so, whether
// it was larger from the start or grew past the limit while it was copied; not after 2 GB.
TEST(CopyInput, RefusesASourcePastTheLimitAsSoonAsItIsThere) {
    const std::uintmax_t past = kMaxInputBytes + (1ULL << 30);  // 3 GiB, sparse
    const std::uintmax_t small = 1 << 20;
    const struct {
        const char* what;
        std::uintmax_t size;
        bool grows;  // to `past` once the copy has begun
    } cases[] = {
        {"larger from the start", past, false},
        {"grows past the limit during the copy", small, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto source = dir.write("in.mp4", "");
        // resize_file makes a sparse file of zeros, so even the large case takes almost no disk
        // space.
        std::filesystem::resize_file(source, c.size);
        int asked = 0;
        // The callback answers false, so the copy is never stopped. In the growing case, its third
        // call enlarges the source to past the limit, after some reads have already been made.
        auto copied = copy_input(source, dir / "input.mp4", [&] {
            if (c.grows && ++asked == 3) std::filesystem::resize_file(source, past);
            return false;
        });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "Choose a file between 1 byte and 2 GB.");
        // Whatever was copied must stay within the 1 MiB the small source first had, so the
        // refusal came before the extra size was read.
        EXPECT_LE(std::filesystem::file_size(dir / "input.mp4"), small);
    }
}

TEST(CopyInput, StopsWhenAskedAndRemovesWhatItCopied) {
    TempDir dir;
    const auto source = dir.write("in.mp4", "");
    // At 64 MiB the source spans many buffers, so stopping after the third question leaves most of
    // it uncopied.
    std::filesystem::resize_file(source, 64 << 20);
    int asked = 0;
    // Asked before each read: a few buffers are copied, then the copy is stopped.
    auto copied = copy_input(source, dir / "input.mp4", [&] { return ++asked > 3; });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Task cancelled");
    // On cancel, the partial destination is removed.
    EXPECT_FALSE(std::filesystem::exists(dir / "input.mp4"));
}

TEST(CopyInput, RefusesAPipeWithoutWaitingForAWriter) {
    TempDir dir;
    const auto pipe = dir / "in.mp4";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. The refusal must come
    // without that wait.
    auto copied = testing::without_waiting_on(pipe, [&] { return copy_input(pipe, dir / "c.mp4"); });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Choose a regular file");
    EXPECT_FALSE(std::filesystem::exists(dir / "c.mp4"));
}

TEST(LocalPath, TakesPathsAndFileUrls) {
    struct Case {
        PickedFile answer;
        std::optional<std::filesystem::path> path;
    };
    using F = PickedFile::Form;
    // The scheme of a file URL is case-insensitive, its host may only be empty or localhost, and
    // percent escapes are decoded. An encoded NUL, another host or another scheme gives nullopt.
    // An empty path comes back as an empty path.
    const Case cases[] = {
        {{F::path, "/home/me/a b.png"}, "/home/me/a b.png"},
        {{F::url, "file:///home/me/a%20b.png"}, "/home/me/a b.png"},
        {{F::url, "file://localhost/home/me/x.png"}, "/home/me/x.png"},
        {{F::url, "FILE:///x.png"}, "/x.png"},
        {{F::url, "file://server/share/x.png"}, std::nullopt},
        {{F::url, "https://example.com/x.png"}, std::nullopt},
        {{F::url, "file:///x%00.png"}, std::nullopt},
        {{F::path, ""}, std::filesystem::path()},  // refused by the steps after it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value);
        EXPECT_EQ(local_path(c.answer), c.path);
    }
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // One invalid byte becomes one three-byte replacement sequence, and the bytes around it stay.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Each of the three bytes becomes its own replacement sequence.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

}  // namespace
}  // namespace sablo
