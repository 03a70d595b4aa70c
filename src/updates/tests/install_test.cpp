/*
 * Tests of unpacking and installing an update bundle. unpack_bundle must write a gzip tar whose
 * entries stay inside a single Sablo top-level folder. It must refuse hostile paths, links,
 * devices, duplicates and bundles without a runnable sablo-desktop, and count hard-link data
 * toward a byte limit. install_bundle must replace the existing bundle folder with the new one,
 * leaving nothing else beside it, and leave the old tree untouched when it fails. Every archive
 * comes from the fixtures' make_archive and is unpacked into a fresh temporary folder.
 */
#include "updates/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.h"

namespace sablo::updates {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using Kind = testing::Entry::Kind;

const std::string kProgram = "#!/bin/sh\necho new\n";

// Takes both vectors by value, so the shared good entries are copied and never changed between
// cases.
std::vector<Entry> with(std::vector<Entry> entries, std::vector<Entry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

TEST(Unpack, WritesFilesFoldersAndLinksThatStayInside) {
    testing::TempDir dir;
    // This mixes a leading "./", a relative symlink, and a link "up" that resolves from
    // Sablo/resources/worker to Sablo/icons and so stays inside. It also has a hard link named by
    // its archive path and a set-uid file.
    auto archive = testing::make_archive(
        with(testing::bundle_entries(kProgram),
             {
                 {"./Sablo/resources/worker/lib/libx.so.1", Kind::file, "lib", 0644},
                 {"Sablo/resources/worker/lib/libx.so", Kind::symlink, "libx.so.1"},
                 {"Sablo/resources/worker/up", Kind::symlink, "../../icons"},
                 {"Sablo/icons/", Kind::folder, "", 0755},
                 {"Sablo/icons/copy.json", Kind::hardlink, "Sablo/resources/worker-integrity.json"},
                 {"Sablo/setuid-tool", Kind::file, "x", 04755},
             }));
    ASSERT_TRUE(unpack_bundle(archive, dir.path()).has_value());
    const auto root = dir.path() / "Sablo";
    EXPECT_EQ(testing::read_text(root / "sablo-desktop"), kProgram);
    EXPECT_EQ(fs::read_symlink(root / "resources/worker/lib/libx.so"), "libx.so.1");
    EXPECT_EQ(testing::read_text(root / "icons/copy.json"), "{}\n");
    struct stat st {};
    ASSERT_EQ(::stat((root / "sablo-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root / "setuid-tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits are dropped";
}

TEST(Unpack, RefusesHostileOrIncompleteArchives) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    const auto good = testing::bundle_entries(kProgram);
    // Some cases are only caught by resolving links, not by reading paths alone. Sablo/l via
    // resources/../.. lands on the temporary folder itself. t's "s/../x" looks like resources/x,
    // but through s, which is "..", it becomes Sablo/../x. A file written under a link to "." goes
    // through a link. The last five cases lack a valid sablo-desktop or the Sablo folder.
    const Case cases[] = {
        {"a path escaping the folder", with(good, {{"Sablo/../evil", Kind::file, "x"}})},
        {"a path escaping after a folder",
         with(good, {{"Sablo/resources/../../evil", Kind::file, "x"}})},
        {"an absolute path", with(good, {{"/tmp/evil", Kind::file, "x"}})},
        {"another top-level name", with(good, {{"Other/file", Kind::file, "x"}})},
        {"a top-level file", with(good, {{"README", Kind::file, "x"}})},
        {"an absolute link", with(good, {{"Sablo/etc", Kind::symlink, "/etc"}})},
        {"a link climbing out", with(good, {{"Sablo/resources/up", Kind::symlink, "../../x"}})},
        {"a link climbing out later", with(good, {{"Sablo/l", Kind::symlink, "resources/../.."}})},
        {"a link through a link", with(good, {{"Sablo/resources/s", Kind::symlink, ".."},
                                              {"Sablo/resources/t", Kind::symlink, "s/../x"}})},
        {"a file written through a link", with(good, {{"Sablo/resources/s", Kind::symlink, "."},
                                                      {"Sablo/resources/s/x", Kind::file, "x"}})},
        {"a hard link out", with(good, {{"Sablo/passwd", Kind::hardlink, "/etc/passwd"}})},
        {"a hard link climbing", with(good, {{"Sablo/h", Kind::hardlink, "Sablo/../x"}})},
        {"a device file", with(good, {{"Sablo/null", Kind::char_device, ""}})},
        {"a fifo", with(good, {{"Sablo/pipe", Kind::fifo, ""}})},
        {"a file twice", with(good, {{"Sablo/sablo-desktop", Kind::file, "again", 0755}})},
        {"no sablo-desktop", {{"Sablo/", Kind::folder, "", 0755}}},
        {"sablo-desktop not executable", {{"Sablo/sablo-desktop", Kind::file, "x", 0644}}},
        {"sablo-desktop a link",
         {{"Sablo/real", Kind::file, "x", 0755}, {"Sablo/sablo-desktop", Kind::symlink, "real"}}},
        {"sablo-desktop a folder", {{"Sablo/sablo-desktop/", Kind::folder, "", 0755}}},
        {"Sablo a file", {{"Sablo", Kind::file, "x", 0755}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        EXPECT_FALSE(unpack_bundle(testing::make_archive(c.entries), dir.path()).has_value());
        // Whatever the result, nothing named evil may appear in the target or in the folder above
        // it.
        EXPECT_FALSE(fs::exists(dir.path() / "evil"));
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
    }
}

// Files taking turns between a few folders, some inside others, with new folders now and then
// that push the older ones out of those kept open: each file lands where its path says.
TEST(Unpack, PutsEveryFileInItsOwnFolderWhateverTheOrder) {
    auto entries = testing::bundle_entries(kProgram);
    // For example, i = 3 gives Sablo/new3/, i = 4 gives Sablo/d1/ and i = 5 gives
    // Sablo/d2/deeper/. No folder entries are added for these, so unpacking has to make the
    // parents itself.
    const auto folder_of = [](int i) {
        if (i % 4 == 3) return "Sablo/new" + std::to_string(i) + "/";
        return "Sablo/d" + std::to_string(i % 3) + "/" + (i % 2 == 0 ? "" : "deeper/");
    };
    for (int i = 0; i < 60; ++i) {
        entries.push_back({folder_of(i) + "f" + std::to_string(i), Kind::file, std::to_string(i)});
    }
    testing::TempDir dir;
    const auto unpacked = unpack_bundle(testing::make_archive(entries), dir.path());
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(testing::read_text(dir.path() / (folder_of(i) + "f" + std::to_string(i))),
                  std::to_string(i));
    }
}

// A pax hard link may carry data: it is skipped, and the link made, but counted like a file's.
TEST(Unpack, CountsTheDataThatHardLinksCarry) {
    // Each link carries 1 MiB, which must be read past rather than written; h2 still holds the
    // target's contents.
    const std::string mib(1 << 20, 'z');
    const auto entries = with(testing::bundle_entries(kProgram),
                              {{"Sablo/h1", Kind::hardlink, "Sablo/sablo-desktop", 0755, mib},
                               {"Sablo/h2", Kind::hardlink, "Sablo/sablo-desktop", 0755, mib}});
    const auto archive = testing::make_archive(entries);
    {
        testing::TempDir dir;
        const auto unpacked = unpack_bundle(archive, dir.path());
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
        EXPECT_EQ(testing::read_text(dir.path() / "Sablo/h2"), kProgram);
    }
    testing::TempDir dir;
    // The limit is 3 << 19, about 1.5 MiB. The two links' 2 MiB of data pass it even though no
    // file in the archive is that large.
    EXPECT_FALSE(unpack_bundle(archive, dir.path(), {.bytes = 3 << 19}).has_value());
}

TEST(Unpack, RefusesWhatIsNotAGzipTar) {
    const auto tar = testing::make_archive(testing::bundle_entries(kProgram), false);
    auto cut = testing::make_archive(testing::bundle_entries(kProgram));
    cut.resize(cut.size() / 2);
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c'};
    // An uncompressed tar, half a gzip stream, plain text and no bytes at all must each be
    // refused.
    for (const auto& bytes : {tar, cut, garbage, std::vector<std::uint8_t>{}}) {
        testing::TempDir dir;
        EXPECT_FALSE(unpack_bundle(bytes, dir.path()).has_value());
    }
}

class Install : public ::testing::Test {
  protected:
    // An old bundle that each test replaces or must find unchanged.
    void SetUp() override {
        fs::create_directories(bundle_ / "resources");
        testing::write_text(bundle_ / "sablo-desktop", "#!/bin/sh\necho old\n", 0755);
        testing::write_text(bundle_ / "resources/worker-integrity.json", "old", 0644);
    }
    // Nothing beside the bundle but the bundle itself.
    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    testing::TempDir dir_;
    // Declared after dir_, so it is initialized once the temporary folder exists.
    const fs::path bundle_ = dir_.path() / "Sablo";
};

TEST_F(Install, SwapsInTheNewBundleAndRemovesTheOld) {
    auto archive = testing::make_archive(testing::bundle_entries(kProgram));
    ASSERT_TRUE(install_bundle(archive, bundle_).has_value());
    EXPECT_EQ(testing::read_text(bundle_ / "sablo-desktop"), kProgram);
    EXPECT_EQ(testing::read_text(bundle_ / "resources/worker-integrity.json"), "{}\n");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Sablo"});
}

TEST_F(Install, AFailedInstallLeavesTheBundleAsItWas) {
    // The listing records modes and hashes, so any partial write into the old bundle would show.
    const auto before = testing::describe_tree(bundle_);
    auto hostile = with(testing::bundle_entries(kProgram), {{"Sablo/../x", Kind::file, "x"}});
    EXPECT_FALSE(install_bundle(testing::make_archive(hostile), bundle_).has_value());
    EXPECT_EQ(testing::describe_tree(bundle_), before);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Sablo"});
}

TEST_F(Install, FailsWhenTheBundleCannotBeReplaced) {
    const auto before = testing::describe_tree(bundle_);
    auto archive = testing::make_archive(testing::bundle_entries(kProgram));
    // The target does not exist, so the install fails. The real bundle beside it must stay as it
    // was, and no leftovers may appear.
    EXPECT_FALSE(install_bundle(archive, dir_.path() / "Missing").has_value());
    EXPECT_EQ(testing::describe_tree(bundle_), before);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Sablo"});
}

}  // namespace
}  // namespace sablo::updates
