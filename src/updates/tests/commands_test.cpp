// The two update commands against the stand-in service, over real TLS, with a bundle folder of
// its own in a temporary folder.

#include "main/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "fixtures.h"
#include "main/testing/test_app.h"
#include "stand_in_process.h"
#include "updates/restart.h"
#include "updates/updates.h"

namespace sablo::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The new program is a shell script that writes the arguments it was given into a file named
// restarted, in the folder above its own, so a restart shows up as that file.
const std::string kNewProgram = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../restarted\"\n";

// Each test has its own test service, temporary folder, key pair and installed bundle at
// installed/Sablo; some tests call SetUp again inside a loop to start a case afresh.
class UpdateCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SABLO_STAND_IN_PORT", std::to_string(stand_in_.port()).c_str(), 1);
        // The key pair must exist before use_install_limits, because the app's settings take its
        // public key.
        keys_ = testing::make_key_pair(dir_.path());
        use_install_limits({});

        // The old bundle holds a program printing "old" and an integrity file reading "old", so an
        // install shows up as changed content.
        fs::create_directories(bundle_ / "resources");
        testing::write_text(bundle_ / "sablo-desktop", "#!/bin/sh\necho old\n", 0755);
        testing::write_text(bundle_ / "resources/worker-integrity.json", "old");
        platform().resources = bundle_;
        serve_archive(testing::make_archive(testing::bundle_entries(kNewProgram)));
        offer({});
    }

    // A fresh app whose installs unpack at most `limits`.
    void use_install_limits(const UnpackLimits& limits) {
        // Starts from the compiled-in settings and overrides only the key and the unpack limits.
        auto settings = compiled_in_settings();
        settings.public_key = keys_.public_key;
        settings.install_limits = limits;
        // The old TestApp holds a raw pointer to the current Updates, so it is destroyed before
        // that Updates is replaced.
        test_app_.reset();
        updates_ = std::make_unique<Updates>(settings);
        test_app_ = std::make_unique<sablo::testing::TestApp>(updates_.get());
        // A new TestApp brings a new fake platform, whose resources must point at the bundle
        // again.
        platform().resources = bundle_;
    }

    void serve_archive(const std::vector<std::uint8_t>& archive) {
        testing::write_file(archive_, archive);
    }
    // Switches the feed on with these settings on top of a trusted, well-signed offer.
    void offer(const json& more) {
        // The service signs the archive at `archive_` with the secret key file; `reset` clears
        // earlier control so each offer starts clean.
        json set = {{"update", "offer"},
                    {"update_archive", archive_.string()},
                    {"update_key", keys_.secret_file.string()}};
        // `offer({})` passes a null json, which is not an object, so the defaults stand.
        if (more.is_object()) set.update(more);
        stand_in_.control({{"reset", true}, {"set", set}});
    }

    App& app() { return test_app_->app; }
    Desktop& desktop() { return test_app_->desktop; }
    sablo::testing::FakePlatform& platform() { return test_app_->platform; }
    std::optional<std::string> pending_version() {
        // nullopt when no offer is held; the held offer is read under its lock.
        auto pending = updates_->pending.lock();
        return *pending.value() ? std::optional((*pending.value())->version) : std::nullopt;
    }
    std::pair<std::string, double> status() {
        auto state = desktop().inner.lock();
        return {state.value()->phase, state.value()->progress};
    }
    // The bundle's tree, and that nothing but the bundle sits beside it.
    std::string bundle_tree() {
        std::string names;
        // Sibling names come first, so a folder left beside the bundle by a failed or finished
        // install changes the result.
        for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
            names += e.path().filename().string() + " ";
        }
        return names + "\n" + testing::describe_tree(bundle_);
    }
    // A failed install must leave the desktop idle: Ready at 0, no task running, the action guard
    // free, no restart, and no offer held.
    void expect_failed_update(const Reply& reply, std::string_view sentence) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), sentence);
        EXPECT_EQ(status(), std::make_pair(std::string("Ready"), 0.0));
        EXPECT_FALSE(desktop().running);
        EXPECT_FALSE(desktop().action.held());
        EXPECT_EQ(platform().restarts, 0);
        EXPECT_FALSE(pending_version().has_value());
    }

    // Members initialise in declaration order, so `dir_` exists before `bundle_` and `archive_`
    // use it, and `test_app_` is destroyed before `updates_`.
    sablo::testing::StandInProcess stand_in_;
    testing::TempDir dir_;
    testing::KeyPair keys_;
    std::unique_ptr<Updates> updates_;
    std::unique_ptr<sablo::testing::TestApp> test_app_;
    const fs::path bundle_ = dir_.path() / "installed" / "Sablo";
    const fs::path archive_ = dir_.path() / "update.tar.gz";
};

TEST_F(UpdateCommands, CheckRepliesWithTheOfferAndKeepsIt) {
    auto reply = check_update(app());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply,
              nlohmann::ordered_json(
                  {{"version", "0.2.0"}, {"notes", "Faster face detection and smaller videos."}}));
    EXPECT_EQ(pending_version(), "0.2.0");
    auto requests = stand_in_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The target carries platform, architecture and the running version 0.1.2.
    EXPECT_EQ(requests[0]["target"], "/api/desktop/updates/linux/x86_64/0.1.2");
}

TEST_F(UpdateCommands, ProxySettingsOfTheEnvironmentAreIgnored) {
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // A proxy on local port 9 would break the check if honoured; the names are unset at once so
    // later tests see no proxy.
    for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
    auto reply = check_update(app());
    for (const char* name : names) ::unsetenv(name);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["version"], "0.2.0");
}

TEST_F(UpdateCommands, CheckWithoutAnUpdateRepliesNullAndDropsTheEarlierOffer) {
    ASSERT_TRUE(check_update(app()).has_value());
    // The second check, answered with no update, must also drop the offer the first one kept.
    stand_in_.control({{"set", {{"update", "none"}}}});
    auto reply = check_update(app());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    EXPECT_FALSE(pending_version().has_value());
}

TEST_F(UpdateCommands, AnOfferNotNewerThanTheRunningVersionIsNoUpdate) {
    // An offer equal to the running version 0.1.2 counts as not newer.
    offer({{"update_version", "0.1.2"}});
    auto reply = check_update(app());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
}

TEST_F(UpdateCommands, NotesAreCutToTheirFirst4000CodePoints) {
    std::string long_notes;
    // "é" is two UTF-8 bytes, so 4000 code points of alternating "a" and "é" make 6000 bytes and
    // the cut falls between characters; null and empty notes both give "".
    for (int i = 0; i < 5000; ++i) long_notes += i % 2 ? "é" : "a";
    struct Case {
        json notes;
        std::string expected;
    };
    const Case cases[] = {
        {long_notes, long_notes.substr(0, 6000)},  // 2000 × "aé"
        {nullptr, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        offer({{"update_notes", c.notes}});
        auto reply = check_update(app());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["notes"], c.expected);
    }
}

TEST_F(UpdateCommands, AnUntrustedAddressIsRefusedAndTheEarlierOfferStays) {
    ASSERT_TRUE(check_update(app()).has_value());
    // The refused offer at 0.3.0 must not replace the 0.2.0 already held.
    offer({{"update_url", "untrusted"}, {"update_version", "0.3.0"}});
    auto reply = check_update(app());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kNotVerified);
    EXPECT_EQ(pending_version(), "0.2.0");
}

TEST_F(UpdateCommands, ACheckThatFailsLeavesTheOfferAsItWas) {
    ASSERT_TRUE(check_update(app()).has_value());
    // A server error, truncated JSON, a malformed version and an untrusted TLS certificate each
    // fail with kCheckFailed.
    const json failures[] = {
        {{"next", {{{"status", 500}, {"body", ""}}}}},
        {{"next", {{{"status", 200}, {"body", "{\"version\":"}}}}},
        {{"set", {{"update_version", "0.3"}}}},
        {{"set", {{"tls", "untrusted"}}}},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.dump());
        stand_in_.control(failure);
        auto reply = check_update(app());
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), kCheckFailed);
        EXPECT_EQ(pending_version(), "0.2.0");
        // Restores the service so each failure is tried alone.
        offer({});
    }
}

TEST_F(UpdateCommands, AFeedThatNeverAnswersFailsTheCheckAtItsTimeOut) {
    stand_in_.control({{"next", {{{"stall", "head"}, {"stall_seconds", 60}}}}});
    const auto started = std::chrono::steady_clock::now();
    auto reply = check_update(app());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kCheckFailed);
    EXPECT_FALSE(pending_version().has_value());
    // Without a time-out the check would wait the stand-in's whole minute.
    EXPECT_GE(took, std::chrono::seconds(kCheckTimeoutSeconds) - 100ms);
    EXPECT_LT(took, std::chrono::seconds(kCheckTimeoutSeconds) + 10s);
}

TEST_F(UpdateCommands, ABrokenUpdatesLockAsksToReopen) {
    // Both commands must reply kReopenSablo when the updates lock is broken, and neither may take
    // the action guard.
    updates_->pending.mark_broken();
    for (auto* command : {&check_update, &install_update}) {
        auto reply = (*command)(app());
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), kReopenSablo);
    }
    EXPECT_FALSE(desktop().action.held());
}

TEST_F(UpdateCommands, InstallWithoutACheckAsksForOne) {
    auto reply = install_update(app());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kCheckAgain);
    EXPECT_FALSE(desktop().action.held());
    // Without a held offer, install asks for a check and sends no request at all.
    EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(UpdateCommands, InstallRefusesWhileAnotherActionRuns) {
    ASSERT_TRUE(check_update(app()).has_value());
    // `permit` keeps the action guard taken for the rest of the test; a discarded result would
    // free it again.
    auto permit = desktop().action.try_take();
    auto reply = install_update(app());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kFinishEdit);
    EXPECT_EQ(pending_version(), "0.2.0");
}

TEST_F(UpdateCommands, AResultThatWasNotExportedStopsTheInstall) {
    ASSERT_TRUE(check_update(app()).has_value());
    // A result with no `saved` path counts as not exported.
    desktop().inner.lock().value()->result = dir_.path() / "result.png";
    auto reply = install_update(app());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kExportFirst);
    EXPECT_EQ(pending_version(), "0.2.0");
    EXPECT_FALSE(desktop().action.held());
}

TEST_F(UpdateCommands, AnExportedResultOrNoResultDoesNotStopTheInstall) {
    for (bool has_result : {false, true}) {
        SCOPED_TRACE(has_result ? "exported result" : "no result");
        // A fresh app and bundle for each case, so each install starts from the old bundle.
        SetUp();
        if (has_result) {
            auto state = desktop().inner.lock();
            state.value()->result = dir_.path() / "result.png";
            state.value()->saved = dir_.path() / "saved.png";
        }
        ASSERT_TRUE(check_update(app()).has_value());
        auto reply = install_update(app());
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(platform().restarts, 1);
    }
}

TEST_F(UpdateCommands, ABadSignatureIsRefusedWithNothingUnpackedAndTheOfferIsGone) {
    offer({{"update_signature", "bad"}});
    ASSERT_TRUE(check_update(app()).has_value());
    const auto before = bundle_tree();
    // A bad signature fails the download before anything is unpacked, and the offer is dropped.
    expect_failed_update(install_update(app()), kDownloadFailed);
    EXPECT_EQ(bundle_tree(), before);

    // The second install after the same check has nothing left to install.
    auto again = install_update(app());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kCheckAgain);
}

TEST_F(UpdateCommands, AnAnnouncedLengthOverTheCapIsRefusedAtTheFirstChunk) {
    offer({{"update_download", "oversize"}});
    ASSERT_TRUE(check_update(app()).has_value());
    const auto before = bundle_tree();
    expect_failed_update(install_update(app()), kTooLarge);
    EXPECT_EQ(bundle_tree(), before);
}

TEST_F(UpdateCommands, AnAnnouncedLengthOfExactlyTheCapIsNotTooLarge) {
    ASSERT_TRUE(check_update(app()).has_value());
    // Announces 536,870,912 bytes, sends a few and hangs up: a broken download, not a large one.
    stand_in_.control({{"next",
                        {{{"path", "/api/desktop/download"},
                          {"body", "partial"},
                          {"content_length", 536870912}}}}});
    // Exactly 512 MiB is within the cap, so the early hang-up fails as a broken download, not as
    // kTooLarge.
    expect_failed_update(install_update(app()), kDownloadFailed);
}

TEST_F(UpdateCommands, ADownloadThatFailsIsReported) {
    ASSERT_TRUE(check_update(app()).has_value());
    // A 404 on the download fails it as kDownloadFailed.
    stand_in_.control({{"next", {{{"path", "/api/desktop/download"}, {"status", 404}}}}});
    expect_failed_update(install_update(app()), kDownloadFailed);
}

TEST_F(UpdateCommands, CancelDuringAStalledDownloadEndsItWithinAbout100Milliseconds) {
    offer({{"update_download", "stall"}, {"update_stall_seconds", 30}});
    ASSERT_TRUE(check_update(app()).has_value());
    desktop().cancel = true;  // an earlier cancel does not count
    // Runs on another thread so this one can raise the cancel while the download stalls.
    auto install = std::async(std::launch::async, [&] { return install_update(app()); });
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(desktop().running);
    // After 500 ms the download runs at 0 progress, since the stalled service sends nothing.
    EXPECT_EQ(status(), std::make_pair(std::string("Downloading update…"), 0.0));
    const auto cancelled_at = std::chrono::steady_clock::now();
    desktop().cancel = true;  // what cancel_task does
    ASSERT_EQ(install.wait_for(2s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    // The watcher reads the flag every 100 ms; the slack is for a loaded machine. A download
    // that looked only when bytes arrive would still be waiting here.
    EXPECT_LT(took, 400ms);
    expect_failed_update(install.get(), kCancelled);
    // The flag stays set after the install fails; it is not cleared.
    EXPECT_TRUE(desktop().cancel);
    // Without a close request, a cancel asks for no exit.
    EXPECT_TRUE(platform().exit_requests.empty());
}

TEST_F(UpdateCommands, ClosingTheWindowDuringTheDownloadEndsTheProgramWithCode0) {
    // In both cases exit code 0 is requested once; a hard exit with 0 follows only when the
    // request could not be delivered.
    for (bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "exit request delivered" : "exit request failed");
        SetUp();
        offer({{"update_download", "stall"}, {"update_stall_seconds", 30}});
        platform().exit_request_delivered = delivered;
        ASSERT_TRUE(check_update(app()).has_value());
        auto install = std::async(std::launch::async, [&] { return install_update(app()); });
        std::this_thread::sleep_for(300ms);
        desktop().close_requested = true;  // what the close handler does
        desktop().cancel = true;
        ASSERT_EQ(install.wait_for(2s), std::future_status::ready);
        expect_failed_update(install.get(), kCancelled);
        EXPECT_EQ(platform().exit_requests, std::vector<int>{0});
        EXPECT_EQ(platform().hard_exits, delivered ? std::vector<int>{} : std::vector<int>{0});
    }
}

TEST_F(UpdateCommands, AnArchiveWithAPathEscapingItsFolderIsNotInstalled) {
    auto entries = testing::bundle_entries(kNewProgram);
    // ".." climbs out of Sablo/ to the folder holding the bundle, where "escaped" must never
    // appear.
    entries.push_back({"Sablo/../escaped", testing::Entry::Kind::file, "x"});
    serve_archive(testing::make_archive(entries));
    ASSERT_TRUE(check_update(app()).has_value());
    const auto before = bundle_tree();
    expect_failed_update(install_update(app()), kInstallFailed);
    EXPECT_EQ(bundle_tree(), before);
    EXPECT_FALSE(fs::exists(bundle_.parent_path() / "escaped"));
}

TEST_F(UpdateCommands, NoInstalledFileOrFolderIsWritableByOthers) {
    using Kind = testing::Entry::Kind;
    serve_archive(testing::make_archive({
        {"Sablo/", Kind::folder, "", 0777},
        {"Sablo/sablo-desktop", Kind::file, kNewProgram, 0777},
        {"Sablo/resources/", Kind::folder, "", 0777},
        {"Sablo/resources/worker-integrity.json", Kind::file, "{}\n", 0666},
        {"Sablo/resources/worker/lib/implied", Kind::file, "x", 0620},
        {"Sablo/icons/", Kind::folder, "", 0770},
    }));
    ASSERT_TRUE(check_update(app()).has_value());
    auto reply = install_update(app());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // Group and other write bits are cleared: 0777 becomes 0755, 0666 becomes 0644, 0620 becomes
    // 0600 and 0770 becomes 0750. resources/worker, which no entry names, is made with 0755 for
    // the file below it.
    const std::pair<const char*, unsigned> modes[] = {
        {"", 0755},          {"sablo-desktop", 0755},          {"resources", 0755},
        {"resources/worker-integrity.json", 0644}, {"resources/worker", 0755},
        {"resources/worker/lib/implied", 0600},    {"icons", 0750},
    };
    for (const auto& [path, mode] : modes) {
        SCOPED_TRACE(path);
        struct stat st {};
        // lstat checks the entry itself, not what a link would lead to.
        ASSERT_EQ(::lstat((bundle_ / path).c_str(), &st), 0);
        // Masking with 07777 also checks that no set-id or sticky bit is set.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// Archives that unpack to more than an install allows, each signed like a real update. Small
// limits stand in for the large ones where reaching those would take gigabytes.
TEST_F(UpdateCommands, AnArchivePastTheUnpackLimitsIsRefusedAndTheBundleStays) {
    using Kind = testing::Entry::Kind;
    const auto good = testing::bundle_entries(kNewProgram);
    // Each case is the good bundle plus extra entries, so only those extras can cause the refusal.
    auto plus = [&](std::vector<testing::Entry> more) {
        auto entries = good;
        entries.insert(entries.end(), more.begin(), more.end());
        return entries;
    };
    std::vector<testing::Entry> chain;
    std::string deep = "Sablo/";
    // 3000 nested "d/" folders go far past the 64-name depth limit.
    for (int i = 0; i < 3000; ++i) chain.push_back({deep += "d/", Kind::folder, "", 0755});
    std::vector<testing::Entry> many;
    // 1001 extra files against a limit of 1000 entries in that case.
    for (int i = 0; i < 1001; ++i) many.push_back({"Sablo/f" + std::to_string(i), Kind::file, ""});
    std::vector<testing::Entry> long_path;
    std::string path = "Sablo";
    while (path.size() <= kMaxPathBytes) path += "/" + std::string(200, 'n');
    long_path.push_back({path, Kind::file, "x"});
    const std::string mib(1 << 20, '\0');
    struct Case {
        const char* what;
        std::vector<testing::Entry> entries;
        UnpackLimits limits;
    };
    const Case cases[] = {
        {"a chain of 3000 folders", plus(chain), {}},
        {"a path longer than any folder holds", plus(long_path), {}},
        {"a name longer than the file system allows",
         plus({{"Sablo/" + std::string(kMaxNameBytes + 1, 'n'), Kind::file, "x"}}), {}},
        {"more entries than allowed", plus(many), {.entries = 1000}},
        {"one file of zeros past the byte limit",
         plus({{"Sablo/zeros", Kind::file, std::string(64 << 20, '\0')}}), {.bytes = 8 << 20}},
        {"files that add up past the byte limit",
         plus({{"Sablo/a", Kind::file, mib}, {"Sablo/b", Kind::file, mib}}), {.bytes = 3 << 19}},
        // Skipped, not written, but inflated all the same.
        {"hard links whose data adds up past the byte limit",
         plus({{"Sablo/h1", Kind::hardlink, "Sablo/sablo-desktop", 0755, mib},
               {"Sablo/h2", Kind::hardlink, "Sablo/sablo-desktop", 0755, mib}}),
         {.bytes = 3 << 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new app with its own limits, and a fresh offer signed over its
        // archive.
        use_install_limits(c.limits);
        serve_archive(testing::make_archive(c.entries));
        offer({});
        ASSERT_TRUE(check_update(app()).has_value());
        const auto before = bundle_tree();
        expect_failed_update(install_update(app()), kInstallFailed);
        EXPECT_EQ(bundle_tree(), before);
    }
}

TEST_F(UpdateCommands, AnInstallWithoutABundleFolderFails) {
    // Without resources there is no bundle folder to replace, so the install fails after the
    // download.
    platform().resources.reset();
    ASSERT_TRUE(check_update(app()).has_value());
    expect_failed_update(install_update(app()), kInstallFailed);
}

TEST_F(UpdateCommands, InstallsTheUpdateClearsThePrivateStateAndRestartsTheNewProgram) {
    // Covers the prehashed ("good") and "legacy" signature forms; the restarted file is removed so
    // each case must make its own.
    for (const char* form : {"good", "legacy"}) {
        SCOPED_TRACE(form);
        SetUp();
        fs::remove(bundle_.parent_path() / "restarted");
        offer({{"update_signature", form}});
        test_app_->sign_in_for(3600s);
        {
            auto state = desktop().inner.lock();
            state.value()->work_dir = PrivateFolder::create(dir_.path()).value();
            state.value()->result = state.value()->work_dir->path() / "result.png";
            state.value()->saved = dir_.path() / "saved.png";
        }
        testing::write_text(dir_.path() / "input.png", "png");
        ASSERT_TRUE(
            media::register_preview(test_app_->media, dir_.path() / "input.png", media::Slot::input)
                .has_value());
        ASSERT_TRUE(check_update(app()).has_value());

        auto reply = install_update(app());
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(platform().restarts, 1);
        EXPECT_EQ(testing::read_text(bundle_ / "sablo-desktop"), kNewProgram);
        EXPECT_EQ(testing::read_text(bundle_ / "resources/worker-integrity.json"), "{}\n");
        // The first line lists only "Sablo ", so neither the unpacked folder nor the old bundle is
        // left beside it.
        EXPECT_EQ(bundle_tree().substr(0, bundle_tree().find('\n')), "Sablo ");
        // Status stays at Installing update… 99 until the restart.
        EXPECT_EQ(status(), std::make_pair(std::string("Installing update…"), 99.0));
        EXPECT_FALSE(desktop().running);
        EXPECT_TRUE(desktop().action.held()) << "the guard stays taken until the restart";
        {
            auto state = desktop().inner.lock();
            // Installing clears the session, the result and the work folder, but keeps the saved
            // export and drops the input preview.
            EXPECT_FALSE(state.value()->session.has_value());
            EXPECT_FALSE(state.value()->result.has_value());
            EXPECT_FALSE(state.value()->work_dir.has_value());
            EXPECT_TRUE(state.value()->saved.has_value());
        }
        EXPECT_FALSE(test_app_->media.slots.lock().value()->input.has_value());

        // What the shell's restart does: the new program starts with this one's arguments.
        pid_t pid = ::fork();
        // In the child, a successful exec runs the new script, which exits 0; _exit(3) runs only
        // if the exec failed, and skips the parent's clean-up.
        if (pid == 0) {
            (void)restart_from_bundle(bundle_);
            ::_exit(3);
        }
        int exit_status = 0;
        ::waitpid(pid, &exit_status, 0);
        EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
        EXPECT_TRUE(fs::exists(bundle_.parent_path() / "restarted"));
    }
}

}  // namespace
}  // namespace sablo::updates

namespace sablo::updates {
namespace {

// The build's own bundle, copied twice: once as the installed program, once (with a marker
// added) packed by tar as the update that replaces it.
TEST_F(UpdateCommands, InstallsACopyOfTheBuiltBundle) {
    const fs::path built = fs::path(SABLO_BUILD_DIR) / "bundle" / "Sablo";
    // SABLO_BUILD_DIR comes from the build; the test is skipped until a bundle has been built.
    if (!fs::is_directory(built)) GTEST_SKIP() << "no bundle built yet";
    // Links are copied as links, so the tree compared below keeps them.
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::remove_all(bundle_);
    fs::copy(built, bundle_, options);
    const auto update_root = dir_.path() / "update";
    fs::create_directories(update_root);
    fs::copy(built, update_root / "Sablo", options);
    if (!fs::exists(update_root / "Sablo" / "sablo-desktop")) {  // a build without the desktop
        testing::write_text(update_root / "Sablo" / "sablo-desktop", kNewProgram, 0755);
    }
    // The marker makes the update's tree differ from the installed copy, so a match afterwards
    // proves the bundle was replaced.
    testing::write_text(update_root / "Sablo" / "resources" / "update-marker", "0.2.0");
    const std::string pack =
        "tar -C '" + update_root.string() + "' -czf '" + archive_.string() + "' Sablo";
    // The system tar makes the archive, so the unpacker is tested on a real tar rather than the
    // test helper's.
    ASSERT_EQ(std::system(pack.c_str()), 0);
    const auto expected = testing::describe_tree(update_root / "Sablo");

    ASSERT_TRUE(check_update(app()).has_value());
    auto reply = install_update(app());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(platform().restarts, 1);
    EXPECT_EQ(testing::describe_tree(bundle_), expected);
    // The installed program must still be executable after unpacking.
    EXPECT_EQ(::access((bundle_ / "sablo-desktop").c_str(), X_OK), 0);
}

}  // namespace
}  // namespace sablo::updates
