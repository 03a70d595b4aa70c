/*
 * Tests the preview registry: how a file name maps to a MIME type, the refusal sentence each
 * failed check returns, and how the input and result slots replace each other. Registering a
 * preview opens and checks the file, then stores its id, mime and open descriptor in one slot of
 * `media.slots`. The tests read those slots by locking them. Once the lock is marked broken,
 * registration is refused and clearing does nothing.
 */
#include "media/media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "main/testing/fifo.h"
#include "main/testing/temp_dir.h"
#include "sablo/token.h"

namespace sablo::media {
namespace {

using sablo::testing::TempDir;

// Only the text after the last dot counts, compared without case, so "holiday.tar.png" is a PNG
// and "IMG_0001.JPEG" a JPEG. A name with nothing before the dot (".png"), nothing after it
// ("photo."), or no dot at all gets no type, as does an extension outside the list such as gif.
TEST(MimeFor, ChoosesByFoldedExtension) {
    struct Case {
        const char* name;
        std::optional<std::string_view> mime;
    };
    const Case cases[] = {
        {"IMG_0001.JPEG", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
        {"holiday.tar.png", "image/png"},
        {"Clip.MOV", "video/quicktime"},
        {"movie.Mkv", "video/x-matroska"},
        {"x.mp4", "video/mp4"},
        {"photo.gif", std::nullopt},
        {".png", std::nullopt},
        {"photo.", std::nullopt},
        {"README", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mime_for(c.name), c.mime);
    }
}

// Each test gets a fresh registry and its own temporary directory, so both slots start empty.
class RegistryTest : public ::testing::Test {
  protected:
    Media media;
    TempDir dir;
};

// A missing file fails at open and has its own sentence. An empty file, a directory and a link to
// a directory share one sentence, so the checks look at what the link points to.
TEST_F(RegistryTest, RefusesWithTheSentenceOfEachCheck) {
    dir.write("photo.gif", "x");
    dir.write("empty.png", "");
    std::filesystem::create_directories(dir / "folder.mp4");
    dir.write("real.png", "x");
    std::filesystem::create_directory_symlink(dir / "folder.mp4", dir / "link.mp4");
    struct Case {
        const char* name;
        const char* sentence;
    };
    const Case cases[] = {
        {"photo.gif", "Unsupported preview"},    {"missing.png", "Unable to open preview"},
        {"empty.png", "Preview is unavailable"}, {"folder.mp4", "Preview is unavailable"},
        {"link.mp4", "Preview is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = register_preview(media, dir / c.name, Slot::input);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.sentence);
    }
    // No refused registration may leave anything in the input slot.
    auto slots = media.slots.lock();
    EXPECT_FALSE((*slots)->input);
}

// Opening a FIFO for reading normally waits for a writer, so this passes only if registration
// refuses the pipe without that wait.
TEST_F(RegistryTest, RefusesAPipeWithoutWaitingForAWriter) {
    const auto pipe = dir / "pipe.mp4";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto refused = sablo::testing::without_waiting_on(
        pipe, [&] { return register_preview(media, pipe, Slot::input); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Preview is unavailable");
}

// The same file registered twice gets two different ids. Filling the result slot keeps the input,
// and filling the input empties the result.
TEST_F(RegistryTest, InputEmptiesResultAndResultLeavesInput) {
    auto file = dir.write("a.png", "png");
    auto input = register_preview(media, file, Slot::input);
    auto result = register_preview(media, file, Slot::result);
    ASSERT_TRUE(input && result);
    EXPECT_TRUE(is_token(*input));
    EXPECT_NE(*input, *result);
    {
        auto slots = media.slots.lock();
        ASSERT_TRUE((*slots)->input && (*slots)->result);
        EXPECT_EQ((*slots)->input->id, *input);
        EXPECT_EQ((*slots)->result->mime, "image/png");
    }
    // Registering the input again issues a new id rather than reusing the old one.
    auto again = register_preview(media, file, Slot::input);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *input);
    auto slots = media.slots.lock();
    EXPECT_EQ((*slots)->input->id, *again);
    EXPECT_FALSE((*slots)->result);
}

// The slot keeps the descriptor opened at registration, so after the link's target is deleted,
// pread at offset 3 of "0123456789" still reads '3'.
TEST_F(RegistryTest, KeepsTheCheckedFileOpenThroughALink) {
    auto file = dir.write("target.mp4", "0123456789");
    std::filesystem::create_symlink(file, dir / "link.mp4");
    ASSERT_TRUE(register_preview(media, dir / "link.mp4", Slot::result));
    std::filesystem::remove(file);
    auto slots = media.slots.lock();
    char byte = 0;
    EXPECT_EQ(::pread((*slots)->result->file.get(), &byte, 1, 3), 1);
    EXPECT_EQ(byte, '3');
}

TEST_F(RegistryTest, AcceptsTheLargestSizeAndRefusesOneByteMore) {
    auto file = dir.write("big.mp4", "");
    // Resizing makes a file of the full size without writing its bytes.
    std::filesystem::resize_file(file, kMaxFileBytes);  // sparse
    // Exactly kMaxFileBytes is accepted; kMaxFileBytes + 1 is refused.
    EXPECT_TRUE(register_preview(media, file, Slot::input));
    std::filesystem::resize_file(file, kMaxFileBytes + 1);
    auto refused = register_preview(media, file, Slot::input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Preview is unavailable");
}

TEST_F(RegistryTest, ClearingEmptiesSlotsAndABrokenLockRefuses) {
    auto file = dir.write("a.png", "png");
    ASSERT_TRUE(register_preview(media, file, Slot::input));
    ASSERT_TRUE(register_preview(media, file, Slot::result));
    // clear_result_preview empties only the result slot; clear_previews empties both.
    clear_result_preview(media);
    {
        auto slots = media.slots.lock();
        EXPECT_TRUE((*slots)->input);
        EXPECT_FALSE((*slots)->result);
    }
    clear_previews(media);
    clear_previews(media);  // both empty: nothing happens
    {
        auto slots = media.slots.lock();
        EXPECT_FALSE((*slots)->input);
    }
    // After the lock is marked broken, clearing fails without a sign and registration returns
    // "Preview unavailable", a different sentence from the file checks' "Preview is unavailable".
    media.slots.mark_broken();
    clear_previews(media);  // silently nothing
    auto refused = register_preview(media, file, Slot::input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Preview unavailable");
}

}  // namespace
}  // namespace sablo::media
