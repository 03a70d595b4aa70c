/*
 * Drives the app's command functions in-process on a TestApp and checks their replies, the desktop
 * state, the media preview slots and what the fake platform recorded. Each fixture builds a fake
 * resource bundle in a temp folder whose worker is a shell snippet, so run_task starts a real
 * child process. Tests read the state through a lock that state() takes and keeps, and they call
 * release() before commands that lock the state themselves. Derived fixtures add a signed-in
 * session, or builders for select_input answers and run_task arguments.
 */
#include "main/commands.h"

#include <gtest/gtest.h>

#include <future>

#include "main/close.h"
#include "main/process.h"
#include "main/testing/bundle.h"
#include "main/testing/temp_dir.h"
#include "main/testing/test_app.h"

namespace sablo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

// Folds a reply into one string, "ok" or the error text, so success and failure compare with a
// single EXPECT_EQ.
std::string sentence(const Reply& reply) {
    return reply ? "ok" : reply.error();
}

class CommandsTest : public ::testing::Test {
  protected:
    // The default worker script is just "exit 0"; tests that need another worker replace
    // platform.resources.
    CommandsTest() { t.platform.resources = testing::fake_bundle(dir, "exit 0"); }

    // Any lock kept from an earlier call is dropped before locking again, and the returned
    // reference stays usable until release() or the next state().
    DesktopState& state() {
        held_.reset();
        auto lock = t.desktop.inner.lock();
        held_.emplace(std::move(lock.value()));
        return **held_;
    }
    void release() { held_.reset(); }

    TempDir dir;
    testing::TestApp t;

  private:
    // Empty while no lock is held; otherwise it holds the lock that backs the reference state()
    // returned.
    std::optional<Guarded<DesktopState>::Lock> held_;
};

TEST_F(CommandsTest, StatusAtStartUp) {
    // Compared as text: the record's keys go out in field order.
    EXPECT_EQ(status(t.app).value().dump(),
              R"({"signedIn":false,"running":false,"progress":0.0,)"
              R"("phase":"Ready when you are","hasResult":false,"workerReady":true,)"
              R"("resultPreview":null})");
}

// A session is live only strictly before its expiry: signed in for 10s, it reads as signed out
// once exactly 10s pass, yet status leaves it stored.
TEST_F(CommandsTest, StatusReportsAnExpiredSessionWithoutDroppingIt) {
    t.sign_in_for(10s);
    EXPECT_EQ(status(t.app).value()["signedIn"], true);
    t.platform.advance(10s);
    EXPECT_EQ(status(t.app).value()["signedIn"], false);
    EXPECT_TRUE(state().session);
}

TEST_F(CommandsTest, StatusFailsWithoutResourcesOrState) {
    // Replacing the worker program with a folder makes workerReady false without making status
    // fail.
    auto worker = *t.platform.resources / "resources/worker/sablo-worker";
    std::filesystem::remove(worker);
    std::filesystem::create_directory(worker);
    EXPECT_EQ(status(t.app).value()["workerReady"], false);
    t.platform.resources.reset();
    EXPECT_EQ(sentence(status(t.app)), "Unable to locate app resources");
    t.desktop.inner.mark_broken();
    // Resources are already gone here, yet the state message wins, so status reads the state
    // before it locates resources.
    EXPECT_EQ(sentence(status(t.app)), "App state unavailable");
}

// cancel_task sets the flag even when nothing runs, and it replies with JSON null.
TEST_F(CommandsTest, CancelTaskAlwaysSetsTheFlag) {
    EXPECT_EQ(cancel_task(t.app).value(), json());
    EXPECT_TRUE(t.desktop.cancel.load());
}

TEST_F(CommandsTest, OpenersGetTheSupportPageAndTheSavedFile) {
    // The support link is the app's base URL plus the contact path. The refused open_saved_result
    // records nothing in opened.
    ASSERT_TRUE(open_support(t.app));
    EXPECT_EQ(sentence(open_saved_result(t.app)), "Export a file first");
    EXPECT_EQ(t.platform.opened,
              std::vector<std::string>{"https://app.sablo.example/en/contact-us"});
    state().saved = "/home/me/sablo-result.png";
    // Released so open_saved_result can lock the state and read saved.
    release();
    ASSERT_TRUE(open_saved_result(t.app));
    EXPECT_EQ(t.platform.opened.back(), "/home/me/sablo-result.png");
    // With the opener failing, each opener turns the failure into its own sentence.
    t.platform.opener_succeeds = false;
    EXPECT_EQ(sentence(open_support(t.app)), "Unable to open your browser");
    EXPECT_EQ(sentence(open_saved_result(t.app)), "Unable to open the file");
    t.desktop.inner.mark_broken();
    EXPECT_EQ(sentence(open_saved_result(t.app)), "App state unavailable");
}

// select_input: the checks in order, and what a good file changes.
class SelectInputTest : public CommandsTest {
  protected:
    // Each select_input test starts signed in for an hour, so the session check passes.
    SelectInputTest() { t.sign_in_for(1h); }
    // Queues the answer the fake file panel will give, then runs select_input, which takes it.
    Reply pick(PanelAnswer answer) {
        t.platform.queue_panel_answer(std::move(answer));
        return select_input(t.app);
    }
    // Shorthand for a panel that answers with a plain filesystem path.
    Reply pick(const std::filesystem::path& path) {
        return pick(PickedFile{PickedFile::Form::path, path.string()});
    }
};

// A good pick replaces the input and drops the old result, its preview and its work folder, but
// leaves saved alone.
TEST_F(SelectInputTest, AcceptsAFileAndForgetsTheOldResult) {
    auto old_folder = PrivateFolder::create(dir.path()).value();
    auto old_path = old_folder.path();
    state().work_dir = std::move(old_folder);
    state().result = old_path / "result.png";
    state().result_preview = "old";
    state().saved = "/keep/me.png";
    release();

    auto file = dir.write("in/My Clip.MOV", "movie");
    // The url form is percent-decoded: %20 becomes a space, so the stored input equals the file
    // written with a space in its name.
    auto reply =
        pick(PickedFile{PickedFile::Form::url, "file://" + (dir / "in/My%20Clip.MOV").string()});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["name"], "My Clip.MOV");
    // The upper-case .MOV is still classed as video, so the extension match ignores case.
    EXPECT_EQ((*reply)["kind"], "video");
    EXPECT_EQ((*reply)["preview"].get<std::string>().size(), 43u);
    // Exactly three keys; this file has no readable video header, so no size is added.
    EXPECT_EQ(reply->size(), 3u);
    EXPECT_EQ(state().input, file);
    EXPECT_FALSE(state().result || state().result_preview || state().work_dir);
    EXPECT_EQ(state().saved, "/keep/me.png");
    EXPECT_EQ(state().phase, "File selected");
    release();
    // Dropping the old work folder also deletes it from disk.
    EXPECT_FALSE(std::filesystem::exists(old_path));
    auto calls = t.platform.panel_calls();
    // The panel gets one filter, and its extensions are all lower case.
    EXPECT_EQ(calls[0].filter.name, "Photos and videos");
    EXPECT_EQ(calls[0].filter.extensions,
              (std::vector<std::string>{"jpg", "jpeg", "png", "mp4", "mov", "mkv"}));
}

// A video's reply adds the size the worker crops in, which the page cannot learn from its web
// view when the pixels are not square; a file whose header cannot be read adds nothing.
TEST_F(SelectInputTest, GivesAVideoItsStoredSize) {
    // Needs ffmpeg with libx264 on the PATH. The clip stores 640 by 480 pixels with a 4:3 sample
    // aspect ratio, so it shows wider than it is stored, and the reply must carry the stored 640
    // and 480.
    const auto clip = dir / "in/wide pixels.mp4";
    std::filesystem::create_directories(clip.parent_path());
    const std::string make =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=640x480:"
        "rate=10:duration=0.3 -vf setsar=4/3 -c:v libx264 -preset ultrafast '" +
        clip.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto reply = pick(clip);
    ASSERT_TRUE(reply) << reply.error();
    // Comparing dumps checks key order too; the preview is copied from the reply because its value
    // is not fixed here.
    EXPECT_EQ(reply->dump(),
              nlohmann::ordered_json::parse(
                  R"({"name":"wide pixels.mp4","kind":"video","preview":")" +
                  (*reply)["preview"].get<std::string>() + R"(","width":640,"height":480})")
                  .dump());
}

// Name and kind come from the link's target: alias.txt passes as real.png. A link named .png whose
// target lacks an accepted extension is refused with the kind sentence.
TEST_F(SelectInputTest, JudgesALinkByItsTarget) {
    auto target = dir.write("in/real.png", "png");
    std::filesystem::create_symlink(target, dir / "in/alias.txt");
    auto reply = pick(dir / "in/alias.txt");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["name"], "real.png");
    std::filesystem::create_symlink("/etc/hostname", dir / "in/other.png");
    EXPECT_EQ(sentence(pick(dir / "in/other.png")), "Choose a JPG, PNG, MP4, MOV or MKV file.");
}

// Checks run in this order: panel failure, remote URL, unreadable path, extension, then size. A
// folder named .mp4 passes the extension check and fails on size, and an empty path fails as
// unreadable.
TEST_F(SelectInputTest, RefusesWithTheSentenceOfEachCheck) {
    dir.write("in/empty.png", "");
    dir.write("in/notes.txt", "x");
    std::filesystem::create_directories(dir / "in/folder.mp4");
    using F = PickedFile::Form;
    struct Case {
        const char* what;
        PanelAnswer answer;
        const char* sentence;
    };
    const Case cases[] = {
        {"panel failed", std::unexpected(PanelFailed{}), "File dialog failed"},
        {"remote URL", PickedFile{F::url, "https://example.com/a.png"}, "Choose a local file"},
        {"empty path", PickedFile{F::path, ""}, "Unable to read this file"},
        {"missing file", PickedFile{F::path, (dir / "in/gone.png").string()},
         "Unable to read this file"},
        {"wrong kind", PickedFile{F::path, (dir / "in/notes.txt").string()},
         "Choose a JPG, PNG, MP4, MOV or MKV file."},
        {"empty file", PickedFile{F::path, (dir / "in/empty.png").string()},
         "Choose a file between 1 byte and 2 GB."},
        {"folder", PickedFile{F::path, (dir / "in/folder.mp4").string()},
         "Choose a file between 1 byte and 2 GB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sentence(pick(c.answer)), c.sentence);
        EXPECT_FALSE(state().input);
        EXPECT_EQ(state().phase, "");
        release();
        // Each refusal must give the action guard back, or the next case would get "Another action
        // is in progress".
        EXPECT_FALSE(t.desktop.action.held());
    }
    // No answer is queued, so the panel counts as cancelled, and select_input replies null with no
    // error.
    EXPECT_EQ(select_input(t.app).value(), json());  // cancelled panel
}

TEST_F(SelectInputTest, NeedsTheGuardAndALiveSessionBeforeThePanel) {
    // Holding the permit here makes select_input find the guard taken.
    auto permit = t.desktop.action.try_take();
    EXPECT_EQ(sentence(select_input(t.app)), "Another action is in progress");
    permit.reset();
    // One hour passing ends the fixture's hour-long session; select_input refuses but keeps the
    // session stored.
    t.platform.advance(1h);
    EXPECT_EQ(sentence(select_input(t.app)), "Sign in with Sablo before importing a video.");
    EXPECT_TRUE(state().session);  // left in place
    release();
    // Neither refusal opened the panel: both checks come before it.
    EXPECT_TRUE(t.platform.panel_calls().empty());
    t.desktop.inner.mark_broken();
    // A broken state guard before the panel gives a different sentence from a break after the
    // panel.
    EXPECT_EQ(sentence(select_input(t.app)), "Please reopen Sablo.");
}

TEST_F(SelectInputTest, ABrokenLockAfterThePanelKeepsTheNewPreview) {
    auto file = dir.write("in/a.png", "png");
    // The hook breaks the state guard while the panel is open; the command fails, yet the new
    // input preview stays in its media slot.
    t.platform.set_panel_hook([&] { t.desktop.inner.mark_broken(); });
    EXPECT_EQ(sentence(pick(file)), "App state unavailable");
    auto slots = t.media.slots.lock();
    EXPECT_TRUE((*slots)->input);
}

// run_task before the pipeline: decoding, then the checks in their order.
class RunTaskChecksTest : public CommandsTest {
  public:
    // Builds run_task arguments with every edits field except start, so each test sets start or
    // leaves it out; mode defaults to blur.
    static json arguments(std::string mode = "blur") {
        return {{"mode", mode}, {"edits", json::parse(R"({"end":null,"crop":"original","mute":false,
                    "detect_faces":false,"remove_silence":false,"regions":[]})")}};
    }
    // Adds start to the edits inside a copy of args.
    static json with_start(json args, double start) {
        args["edits"]["start"] = start;
        return args;
    }
};

// Each decoding failure names the argument in backquotes, the command and the decoder's complaint,
// and it leaves the phase empty.
TEST_F(RunTaskChecksTest, AnUndecodableArgumentNamesItselfAndStartsNothing) {
    struct Case {
        const char* what;
        json args;
        const char* argument;
        const char* complaint;
    };
    // A missing start is reported against `edits`, the argument that holds it.
    const Case cases[] = {
        {"no edits", {{"mode", "blur"}}, "`edits`", "edits"},
        {"no mode", {{"edits", with_start(arguments(), 0)["edits"]}}, "`mode`", "mode"},
        {"mode not text", with_start({{"mode", 1}, {"edits", arguments()["edits"]}}, 0), "`mode`",
         "string"},
        {"missing start", arguments(), "`edits`", "missing field `start`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = run_task(t.app, c.args);
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().find(c.argument), std::string::npos) << reply.error();
        EXPECT_NE(reply.error().find("run_task"), std::string::npos);
        EXPECT_NE(reply.error().find(c.complaint), std::string::npos);
        EXPECT_EQ(state().phase, "");
        release();
    }
}

// Checks run in this order: action guard, treatment name, edit limits, session present, session
// live, input chosen. For example, "Blur" fails only the treatment check because names are
// case-sensitive, and blur with start -1 then fails the limits.
TEST_F(RunTaskChecksTest, ChecksComeInTheirOrder) {
    auto permit = t.desktop.action.try_take();
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments("Blur"), -1))),
              "Another action is in progress");
    permit.reset();
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments("Blur"), -1))),
              "Unsupported face treatment");
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), -1))), "Invalid selected area");
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), 0))), "Sign in with Sablo first");
    t.sign_in_for(1s);
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), 0))), "Choose a file first");
    t.platform.advance(1s);
    // An expired session is reported before the missing input and dropped from the state, unlike
    // status and select_input, which keep it.
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), 0))),
              "Your session expired. Sign in again.");
    EXPECT_EQ(status(t.app).value()["signedIn"], false);
    EXPECT_FALSE(state().session);
    release();
    t.desktop.inner.mark_broken();
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), 0))), "App state unavailable");
    // A failed run leaves both the running flag and the action guard clear.
    EXPECT_FALSE(t.desktop.running.load());
    EXPECT_FALSE(t.desktop.action.held());
}

TEST_F(RunTaskChecksTest, ACancelAskedBeforeTheRunIsClearedByIt) {
    t.sign_in_for(1h);
    state().input = dir.write("in/a.png", "png");
    release();
    // This worker reads its job line and exits with status 1.
    t.platform.resources = testing::fake_bundle(dir, "read job\nexit 1", "failing");
    // Because the run resets the flag, it reaches the worker, and the worker's failure sentence
    // comes back, not the cancel sentence.
    t.desktop.cancel.store(true);  // cleared by the run: this alone does not cancel it
    EXPECT_EQ(sentence(run_task(t.app, with_start(arguments(), 0))),
              "Local processing did not complete");
    EXPECT_EQ(state().phase, "Task could not be completed");
    EXPECT_FALSE(t.desktop.cancel.load());
}

// The close request, idle and while running.
TEST_F(CommandsTest, AnIdleCloseClearsThePrivateState) {
    auto file = dir.write("a.png", "png");
    // Both media slots hold a preview, so the close can be seen to clear them.
    ASSERT_TRUE(media::register_preview(t.media, file, media::Slot::input));
    ASSERT_TRUE(media::register_preview(t.media, file, media::Slot::result));
    t.sign_in_for(1h);
    auto folder = PrivateFolder::create(dir.path()).value();
    auto folder_path = folder.path();
    state().work_dir = std::move(folder);
    state().result = folder_path / "result.png";
    state().input = file;
    state().saved = "/saved.png";
    state().phase = "Done";
    release();

    // false lets the window close. An idle close drops the session, result and work folder,
    // deleting the folder, and both previews, but keeps input, saved and phase.
    EXPECT_FALSE(handle_close_request(t.app));  // the window closes
    EXPECT_FALSE(std::filesystem::exists(folder_path));
    EXPECT_FALSE(state().session || state().result || state().work_dir);
    EXPECT_EQ(state().input, file);
    EXPECT_EQ(state().saved, "/saved.png");
    EXPECT_EQ(state().phase, "Done");
    release();
    auto slots = t.media.slots.lock();
    EXPECT_FALSE((*slots)->input || (*slots)->result);
    // An idle close does not set close_requested.
    EXPECT_FALSE(t.desktop.close_requested.load());
}

TEST_F(CommandsTest, AnIdleCloseWithABrokenLockStillCloses) {
    auto file = dir.write("a.png", "png");
    ASSERT_TRUE(media::register_preview(t.media, file, media::Slot::input));
    t.desktop.inner.mark_broken();
    // With the state guard broken the window still closes, but the input preview stays in its
    // slot.
    EXPECT_FALSE(handle_close_request(t.app));
    auto slots = t.media.slots.lock();
    EXPECT_TRUE((*slots)->input);
}

TEST_F(CommandsTest, ACloseDuringARunStopsItAndExitsAfterwards) {
    auto pid_file = dir / "pid";
    // The worker writes its shell pid, then execs a 30-second sleep, so the run stays busy until
    // it is stopped.
    t.platform.resources = testing::fake_bundle(
        dir, "read job\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30", "slow");
    t.sign_in_for(1h);
    auto input = dir.write("in/a.png", "png");
    t.platform.queue_picked_path(input);
    ASSERT_TRUE(select_input(t.app));

    // run_task runs on another thread because it blocks until the worker ends.
    auto reply = std::async(std::launch::async, [&] {
        return run_task(t.app, RunTaskChecksTest::with_start(RunTaskChecksTest::arguments(), 0));
    });
    while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(10ms);
    // true keeps the window open while the close sets close_requested and cancel.
    EXPECT_TRUE(handle_close_request(t.app));  // keep the window open
    EXPECT_TRUE(handle_close_request(t.app));  // a second request changes nothing more
    EXPECT_TRUE(t.desktop.close_requested.load());
    EXPECT_TRUE(t.desktop.cancel.load());
    // Ten seconds is well under the 30-second sleep, so a ready reply shows the worker was
    // stopped.
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentence(reply.get()), "Task cancelled or exceeded the one-hour limit.");
    // Two close requests still lead to one exit request with code 0 after the run, and no hard
    // exit.
    EXPECT_EQ(t.platform.exit_requests, std::vector<int>{0});
    EXPECT_TRUE(t.platform.hard_exits.empty());
    EXPECT_FALSE(state().session || state().work_dir || state().result);
    EXPECT_EQ(state().phase, "Task cancelled");
    release();
    auto slots = t.media.slots.lock();
    // The run's cleanup also cleared the input preview.
    EXPECT_FALSE((*slots)->input);
}

// When the exit request cannot be delivered, close_after_run falls back to a hard exit with code
// 0.
TEST_F(CommandsTest, TheCloseAfterARunEndsTheProcessWhenExitCannotBeAsked) {
    t.platform.exit_request_delivered = false;
    close_after_run(t.app);
    EXPECT_EQ(t.platform.hard_exits, std::vector<int>{0});
}

}  // namespace
}  // namespace sablo
