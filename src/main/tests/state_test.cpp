#include <gtest/gtest.h>

#include <stdexcept>

#include "main/desktop.h"
#include "main/pools.h"
#include "main/testing/temp_dir.h"

namespace sablo {
namespace {

using sablo::testing::TempDir;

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
}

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

TEST(Secret, WipesOnMoveAndRelease) {
    Secret first(std::string(43, 'x'));
    Secret second = std::move(first);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.view(), std::string(43, 'x'));
    second.wipe();
    EXPECT_TRUE(second.empty());
}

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

TEST(Pools, RunBlockingReportsAThrowingTaskAsFailed) {
    ThreadPool pool(2);
    EXPECT_EQ(run_blocking(pool, [] { return 7; }).value(), 7);
    auto failed = run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace sablo
