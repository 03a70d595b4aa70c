/*
 * Tests save_result and copy_result, which export the processed result recorded in the desktop
 * state to a path chosen in a save panel. The fixture writes a 30000-byte result under work/ and
 * creates an empty out/ folder. It then stores the result path in the guarded desktop state, so
 * every test starts with something to export. Most tests queue a panel answer, call save_result,
 * and check the reply sentence, the saved path in state, the file on disk, and that no ".tmp" file
 * is left. copy_result is also called directly to make the write itself fail.
 */
#include "main/export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/commands.h"
#include "main/testing/temp_dir.h"
#include "main/testing/test_app.h"

namespace sablo {
namespace {

using nlohmann::json;
using testing::TempDir;

// Looks only at the direct entries of folder, not subfolders. A name starting ".tmp" is the mark
// these tests use for a partial copy left behind by a failed or refused export.
bool has_temporary_files(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".tmp")) return true;
    }
    return false;
}

class ExportTest : public ::testing::Test {
  protected:
    ExportTest() {
        // At 30000 bytes the result is larger than the 10000-byte file-size limit of the full-disk
        // test, so that copy must fail partway through.
        source = dir.write("work/result.mp4", std::string(30000, 'r'));
        std::filesystem::create_directories(dir / "out");
        // The state is reached through the guard's lock and is dereferenced twice. The lock ends
        // with the constructor, so tests can lock the state again.
        auto state = t.desktop.inner.lock();
        (*state)->result = source;
    }
    void choose(const std::filesystem::path& path) { t.platform.queue_picked_path(path); }
    // Collapses a reply to "ok" or its error text, so each case compares one string.
    std::string sentence(const Reply& reply) { return reply ? "ok" : reply.error(); }
    // Locks only for this read. The value stays nullopt until an export succeeds.
    std::optional<std::filesystem::path> saved() { return (*t.desktop.inner.lock())->saved; }

    TempDir dir;
    testing::TestApp t;
    std::filesystem::path source;
};

TEST_F(ExportTest, SavesA0600CopyUnderTheChosenName) {
    // The path goes through a symlinked folder. The reply and the saved path keep the path as
    // chosen, while the file is checked at its real place under out/.
    std::filesystem::create_directory_symlink(dir / "out", dir / "via");
    choose(dir / "via/holiday.mp4");
    auto reply = save_result(t.app);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, json((dir / "via/holiday.mp4").string()));
    EXPECT_EQ(saved(), dir / "via/holiday.mp4");
    auto file = dir / "out/holiday.mp4";
    EXPECT_EQ(testing::read_file(file), testing::read_file(source));
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    // Only the permission bits are compared: the export must be readable and writable by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(has_temporary_files(dir / "out"));

    // One save asks the panel once. The call records the suggested name and the single filter
    // offered.
    auto calls = t.platform.panel_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].suggested_name, "sablo-result.mp4");
    EXPECT_EQ(calls[0].filter.name, "Processed file");
    EXPECT_EQ(calls[0].filter.extensions, std::vector<std::string>{"mp4"});

    // A second save to a new name replaces the saved path in state and leaves the first export
    // where it is.
    choose(dir / "out/second.mp4");
    ASSERT_TRUE(save_result(t.app));
    EXPECT_EQ(saved(), dir / "out/second.mp4");
    EXPECT_TRUE(std::filesystem::exists(dir / "out/holiday.mp4"));
}

// A name already taken is refused with the general save sentence. The old content stays, no
// temporary file remains, and nothing is recorded as saved.
TEST_F(ExportTest, NeverReplacesAFile) {
    auto existing = dir.write("out/taken.mp4", "keep me");
    choose(existing);
    EXPECT_EQ(sentence(save_result(t.app)),
              "File already exists or cannot be saved. Choose a new filename.");
    EXPECT_EQ(testing::read_file(existing), "keep me");
    EXPECT_FALSE(has_temporary_files(dir / "out"));
    EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(ExportTest, RefusesBadDestinations) {
    struct Case {
        const char* what;
        PanelAnswer answer;
        const char* sentence;
    };
    using F = PickedFile::Form;
    // Panel answers are queued whole rather than as picked paths. This lets a panel failure and a
    // URL answer be given too. A path ending in ".." names no file, so it fails on the name
    // instead of the folder.
    const Case cases[] = {
        {"panel failed", std::unexpected(PanelFailed{}), "Save dialog failed"},
        {"not a file URL", PickedFile{F::url, "https://example.com/a.mp4"},
         "Choose a local destination"},
        {"missing folder", PickedFile{F::path, (dir / "nowhere/a.mp4").string()},
         "Invalid output folder"},
        {"bare name", PickedFile{F::path, "a.mp4"}, "Invalid output folder"},
        {"empty path", PickedFile{F::path, ""}, "Invalid output folder"},
        {"root", PickedFile{F::path, "/"}, "Invalid output folder"},
        {"dot dot", PickedFile{F::path, (dir / "out/..").string()}, "Invalid output name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.platform.queue_panel_answer(c.answer);
        EXPECT_EQ(sentence(save_result(t.app)), c.sentence);
        EXPECT_EQ(saved(), std::nullopt);
        // Each refusal must release the action guard. Otherwise the next case would be answered
        // "Another action is in progress".
        EXPECT_FALSE(t.desktop.action.held());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

TEST_F(ExportTest, CancelAndMissingResultChangeNothing) {
    // A cancelled panel is a success carrying a null JSON value, not an error.
    EXPECT_EQ(save_result(t.app).value(), json());  // the panel answers "cancelled"
    EXPECT_EQ(saved(), std::nullopt);
    std::filesystem::remove(source);
    choose(dir / "out/a.mp4");
    // The result path stays in state but its file is gone. The refusal comes after the panel and
    // writes nothing into out/.
    EXPECT_EQ(sentence(save_result(t.app)), "Result is unavailable");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
    (*t.desktop.inner.lock())->result.reset();
    EXPECT_EQ(sentence(save_result(t.app)), "Process a file first");
    // Two calls before this one opened the panel: the cancel and the missing file.
    EXPECT_EQ(t.platform.panel_calls().size(), 2u);  // no panel for the last one
    (*t.desktop.inner.lock())->result = dir / "work/result";
    EXPECT_EQ(sentence(save_result(t.app)), "Invalid result");
}

TEST_F(ExportTest, ReportsLocksAndTheGuard) {
    // While this permit is held, a save refuses at once. reset() hands the permit back.
    auto permit = t.desktop.action.try_take();
    EXPECT_EQ(sentence(save_result(t.app)), "Another action is in progress");
    permit.reset();

    choose(dir / "out/a.mp4");
    // The hook runs while the panel is being asked and marks the state guard broken. The file is
    // still written, but the reply asks to reopen, and any later call finds the state unavailable.
    t.platform.set_panel_hook([&] { t.desktop.inner.mark_broken(); });
    EXPECT_EQ(sentence(save_result(t.app)), "Please reopen Sablo.");
    EXPECT_TRUE(std::filesystem::exists(dir / "out/a.mp4"));  // the export stays
    EXPECT_EQ(sentence(save_result(t.app)), "App state unavailable");
}

TEST_F(ExportTest, AFullDiskLeavesNothingBehind) {
    // A file-size limit makes writes fail the way a full disk does.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // This soft limit lets only the first 10000 of the 30000 bytes be written.
    small.rlim_cur = 10000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit is restored before any check, so later writes of the test process are not capped.
    auto copied = copy_result(dir / "out/a.mp4", source);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Unable to save result. Check free disk space.");
    // The failed copy removes its partial file.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

TEST_F(ExportTest, AFolderThatCannotBeWrittenIsRefused) {
    // The process's own folder in /proc takes no new file, not even from root.
    EXPECT_EQ(copy_result("/proc/self/a.mp4", source).error(), "Unable to save here");
    if (::geteuid() != 0) {  // root writes in any ordinary folder
        // With only read and execute for the owner, no file can be created in out/.
        std::filesystem::permissions(
            dir / "out", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(copy_result(dir / "out/a.mp4", source).error(), "Unable to save here");
    }
}

}  // namespace
}  // namespace sablo
