/*
 * Tests the desktop's shared-state helpers through their visible effects: status updates behind a
 * Guarded lock, Guarded breaking when a holder throws, the ActionGuard permit, the wiping of
 * Secret bytes, and PrivateFolder's naming, permissions, held lock file and removal. The
 * stale-folder test builds a parent full of near-miss folders and checks that only the exact
 * leftovers of a killed run are deleted. Tests that change process-wide settings, the umask and
 * TMPDIR, put them back before returning.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "main/desktop.h"
#include "main/input.h"
#include "main/pools.h"
#include "main/testing/temp_dir.h"

namespace sablo {
namespace {

using sablo::testing::TempDir;

// Progress is clamped into 0..100: 150 is stored as 100, -5 as 0, and 99.5 stays as given, so
// fractions are not rounded. Once the lock is broken, set_status neither throws nor writes, and
// the state keeps the values set before the break.
TEST(SetStatus, ClampsProgressAndLeavesABrokenLockAlone) {
    Desktop desktop;
    struct Case {
        double given, stored;
    };
    for (auto [given, stored] : {Case{150, 100}, Case{-5, 0}, Case{99.5, 99.5}}) {
        set_status(desktop, "Working", given);
        auto state = desktop.inner.lock();
        EXPECT_EQ((*state)->progress, stored) << given;
        EXPECT_EQ((*state)->phase, "Working");
    }
    set_status(desktop, "Before", 10);
    desktop.inner.mark_broken();
    set_status(desktop, "After", 20);
    EXPECT_FALSE(desktop.inner.lock());
    EXPECT_EQ(map_state_error(desktop).error(), "App state unavailable");
    // inspect still reaches the state behind a broken lock, which is how the untouched values are
    // read here.
    desktop.inner.inspect([](const DesktopState& state) {
        EXPECT_EQ(state.phase, "Before");
        EXPECT_EQ(state.progress, 10);
    });
}

// The holder changes the value and throws while it still holds the lock; unwinding out of that
// scope marks the Guarded broken, so lock() hands nothing out afterwards.
TEST(Guarded, AHolderThatThrowsBreaksTheLock) {
    Guarded<int> guarded(1);
    try {
        auto held = guarded.lock();
        **held = 2;
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(guarded.broken());
    EXPECT_FALSE(guarded.lock());
}

TEST(Guarded, AHolderThatReturnsLeavesItUsable) {
    Guarded<int> guarded(1);
    { **guarded.lock() = 2; }
    auto held = guarded.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 2);
}

// The moved-to permit still holds the guard, so a take fails before and after the move; only once
// both objects leave the scope does a take succeed again.
TEST(ActionGuard, IsTakenOnceUntilThePermitGoes) {
    ActionGuard guard;
    {
        auto first = guard.try_take();
        ASSERT_TRUE(first);
        EXPECT_FALSE(guard.try_take());
        auto moved = std::move(*first);
        EXPECT_FALSE(guard.try_take());
    }
    EXPECT_TRUE(guard.try_take());
}

// Whether `size` bytes at `bytes` are all zero.
bool all_zero(const char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(Secret, WipesOnMoveAndRelease) {
    // A moved-from and a wiped secret keep their storage, now zeroed, until they are released.
    Secret first(std::string(43, 'x'));
    const char* first_bytes = first.view().data();
    Secret second = std::move(first);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(all_zero(first_bytes, 43));
    EXPECT_EQ(second.view(), std::string(43, 'x'));
    const char* second_bytes = second.view().data();
    Secret third(std::string(50, 'y'));
    // Move assignment over a secret that already holds 50 bytes still zeroes the source's 43
    // bytes.
    third = std::move(second);
    EXPECT_TRUE(all_zero(second_bytes, 43));
    EXPECT_EQ(third.view(), std::string(43, 'x'));
    const char* third_bytes = third.view().data();
    third.wipe();
    EXPECT_TRUE(third.empty());
    EXPECT_TRUE(all_zero(third_bytes, 43));

    // Released: a short secret lives inside the object, so its bytes can be looked at after.
    alignas(Secret) std::array<char, sizeof(Secret)> storage{};
    auto* held = new (storage.data()) Secret("short-token");
    held->~Secret();
    EXPECT_EQ(std::string_view(storage.data(), storage.size()).find("short-token"),
              std::string_view::npos);
}

// The name is "sablo-" plus six alphanumerics, 12 characters in all; the nested folder and file
// show that removal at the end of the scope is recursive.
TEST(PrivateFolder, IsNamedAndRemovedWithItsContent) {
    TempDir parent;
    std::filesystem::path path;
    {
        auto folder = PrivateFolder::create(parent.path());
        ASSERT_TRUE(folder);
        path = folder->path();
        EXPECT_EQ(path.parent_path(), parent.path());
        const std::string name = path.filename();
        ASSERT_EQ(name.size(), 12u);
        EXPECT_TRUE(name.starts_with("sablo-"));
        EXPECT_TRUE(std::all_of(name.begin() + 6, name.end(), ::isalnum));
        std::filesystem::create_directories(path / "deep");
        std::ofstream(path / "deep" / "file") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Dropping a folder whose directory was already deleted must not throw, and a parent that does not
// exist makes create fail rather than be created.
TEST(PrivateFolder, ClearingOneRemovedBySomeoneElseGoesOnQuietly) {
    TempDir parent;
    DesktopState state;
    state.work_dir = PrivateFolder::create(parent.path()).value();
    std::filesystem::remove_all(state.work_dir->path());
    state.work_dir.reset();
    EXPECT_FALSE(PrivateFolder::create(parent / "missing"));
    EXPECT_EQ(PrivateFolder::create(parent / "missing").error(),
              "Unable to create private processing folder");
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // lstat reports a link itself, not its target; keeping 07777 includes setuid, setgid and
    // sticky bits, so any extra bit fails the comparison.
    return info.st_mode & 07777;
}

// The umask for one scope.
class Umask {
  public:
    // umask returns the mask it replaces, which the destructor restores; copying is deleted so the
    // restore happens once.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t previous_;
};

TEST(PrivateFolder, IsTheUsersAloneWhateverTheUmask) {
    TempDir parent;
    auto source = parent.write("photo.png", "png");
    // 0277 would turn a plain mkdir's 0777 into 0500, so getting 0700 and 0600 under every mask
    // shows the modes do not come from the umask.
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        Umask umask(mask);
        auto folder = PrivateFolder::create(parent.path());
        ASSERT_TRUE(folder);
        EXPECT_EQ(mode_of(folder->path()), 0700u);
        EXPECT_EQ(mode_of(folder->path() / "lock"), 0600u);
        ASSERT_TRUE(copy_input(source, folder->path() / "input.png"));
        EXPECT_EQ(mode_of(folder->path() / "input.png"), 0600u);
    }
}

// Whether another holder could take the lock of `folder` now.
bool lock_is_free(const std::filesystem::path& folder) {
    // flock locks belong to an open file description, so this fresh open conflicts even with a
    // lock held by this same process. LOCK_NB keeps the probe from waiting, and a lock it does get
    // is dropped by the close.
    int fd = ::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(PrivateFolder, HoldsItsLockUntilItIsRemoved) {
    TempDir parent;
    std::filesystem::path path;
    {
        auto folder = PrivateFolder::create(parent.path()).value();
        path = folder.path();
        EXPECT_FALSE(lock_is_free(path));
        auto moved = std::move(folder);  // the lock goes with the folder
        EXPECT_FALSE(lock_is_free(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Removed: names of "sablo-" plus six alphanumerics in either case, holding a lock file nobody
// holds and otherwise at most the run's input and result files. Each kept case breaks one of those
// rules: a held or missing lock, another length or prefix, a link or file instead of a folder, a
// file no run makes, two input copies, or a directory or link among the run's files.
TEST(StalePrivateFolders, OnlyThisUsersFoldersWithAFreeLockGo) {
    TempDir parent;
    auto in_use = PrivateFolder::create(parent.path()).value();
    parent.write(in_use.path().filename().string() + "/input.png", "in use");
    // A folder as a killed desktop leaves it: the lock file is there, nobody holds it.
    auto left = [&](const std::string& name) {
        parent.write(name + "/lock", "");
        return parent.write(name + "/input.png", "left behind");
    };
    left("sablo-Stale1");
    left("sablo-stale2");
    parent.write("sablo-stale3/lock", "");
    parent.write("sablo-stale3/input.mp4", "copied");
    parent.write("sablo-stale3/result.mp4", "partly written");
    parent.write("sablo-stale4/lock", "");
    struct Kept {
        const char* what;
        std::string name;
    };
    std::vector<Kept> kept = {
        {"in use", in_use.path().filename().string()},
        {"no lock file yet", "sablo-NoLock"},
        {"a longer name", "sablo-test-Abc123"},
        {"a shorter name", "sablo-Abc12"},
        {"another prefix", "other-Abc123"},
        {"a link to a folder", "sablo-Link01"},
        {"a file", "sablo-File01"},
        {"a file no run makes", "sablo-backup"},
        {"an input copy of another case", "sablo-Upper1"},
        {"a folder inside", "sablo-Inner1"},
        {"a link among the run's files", "sablo-Links1"},
    };
    parent.write("sablo-backup/lock", "");
    parent.write("sablo-backup/notes.txt", "the user's");
    left("sablo-Upper1");
    parent.write("sablo-Upper1/input.PNG", "");
    left("sablo-Inner1");
    std::filesystem::create_directory(parent / "sablo-Inner1/result.png");
    left("sablo-Links1");
    std::filesystem::create_symlink(parent / "target/input.png", parent / "sablo-Links1/result.png");
    left("sablo-test-Abc123");
    left("sablo-Abc12");
    left("other-Abc123");
    std::filesystem::create_directory(parent / "sablo-NoLock");
    left("target");
    std::filesystem::create_directory_symlink(parent / "target", parent / "sablo-Link01");
    parent.write("sablo-File01", "");
    // Only root can give a folder another owner, so that case is added only when running as root.
    if (::geteuid() == 0) {
        left("sablo-Other1");
        ASSERT_EQ(::chown((parent / "sablo-Other1").c_str(), 65534, 65534), 0);
        kept.push_back({"another user's", "sablo-Other1"});
    }

    remove_stale_private_folders(parent.path());
    EXPECT_FALSE(std::filesystem::exists(parent / "sablo-Stale1"));
    EXPECT_FALSE(std::filesystem::exists(parent / "sablo-stale2"));
    EXPECT_FALSE(std::filesystem::exists(parent / "sablo-stale3"));
    EXPECT_FALSE(std::filesystem::exists(parent / "sablo-stale4"));
    EXPECT_EQ(testing::read_file(parent / "sablo-backup/notes.txt"), "the user's");
    EXPECT_TRUE(std::filesystem::exists(parent / "sablo-Inner1/input.png"));
    for (const auto& k : kept) {
        // symlink_status makes a link count as present by itself, whatever it points to.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(parent / k.name)))
            << k.what;
    }
    EXPECT_TRUE(std::filesystem::exists(in_use.path() / "input.png"));
    // The folder behind sablo-Link01 survives, so the cleanup did not follow the link.
    EXPECT_TRUE(std::filesystem::exists(parent / "target/input.png"));
    remove_stale_private_folders(parent / "missing");  // nothing to do, and no failure
}

TEST(TemporaryFolder, IsTmpdirMadeAbsoluteOrTmp) {
    // TMPDIR is process-wide, so its value is saved here and restored after the cases.
    std::optional<std::string> previous;
    if (const char* set = std::getenv("TMPDIR")) previous = set;
    const auto here = std::filesystem::current_path();
    struct Case {
        const char* tmpdir;  // null: unset
        std::filesystem::path folder;
    };
    // Unset and empty both give /tmp, an absolute value is used as given, and a relative one is
    // joined to the current directory without normalizing, so "./a/b" keeps its "./".
    const Case cases[] = {
        {nullptr, "/tmp"},
        {"", "/tmp"},
        {"/var/tmp/me", "/var/tmp/me"},
        {"scratch", here / "scratch"},
        {"./a/b", here / "./a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "unset");
        if (c.tmpdir) {
            ::setenv("TMPDIR", c.tmpdir, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(temporary_folder(), c.folder);
    }
    if (previous) {
        ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// run_blocking returns the task's value, and a task that throws yields an empty result instead of
// an exception reaching the caller.
TEST(Pools, RunBlockingReportsAThrowingTaskAsFailed) {
    ThreadPool pool(2);
    EXPECT_EQ(run_blocking(pool, [] { return 7; }).value(), 7);
    auto failed = run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace sablo
