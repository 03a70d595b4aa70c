#include "auth/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "main/testing/fifo.h"
#include "main/testing/temp_dir.h"
#include "main/testing/test_app.h"
#include "sablo/token.h"
#include "stand_in_process.h"

namespace sablo::auth {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::StandInProcess;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets permissions after writing, with 0644 by default, so a test can check that sign-in narrows
// them to 0600.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// Keeps only the permission bits, so the value compares directly with fs::perms(0600).
fs::perms perms_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

// No spaces, with token before expires_at. UINT64_MAX is written as its full integer, not in
// floating-point form.
TEST(SessionFile, IsWrittenInItsCompactForm) {
    const std::string token(43, 'x');
    EXPECT_EQ(session_file_text(token, 1765000000),
              R"({"token":")" + token + R"(","expires_at":1765000000})");
    EXPECT_EQ(session_file_text(token, UINT64_MAX),
              R"({"token":")" + token + R"(","expires_at":18446744073709551615})");
}

// Whitespace, key order and nested extra members do not matter, and 0 parses, since expiry is
// judged elsewhere. Values above UINT64_MAX, negatives, fractions, exponents, strings, booleans, a
// non-string token, a missing or repeated key, trailing bytes, an unclosed object, an array, empty
// text, bytes after a NUL and leading bytes before the object are all refused.
TEST(SessionFile, IsReadStrictly) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> expires_at;
    } cases[] = {
        {R"({"token":"t","expires_at":5})", 5},
        {" \n{ \"expires_at\" : 5 , \"token\" : \"t\" }\n", 5},
        {R"({"token":"t","expires_at":5,"note":[1,{"x":2}]})", 5},
        {R"({"token":"t","expires_at":18446744073709551615})", UINT64_MAX},
        {R"({"token":"t","expires_at":0})", 0},
        {R"({"token":"t","expires_at":18446744073709551616})", std::nullopt},
        {R"({"token":"t","expires_at":-1})", std::nullopt},
        {R"({"token":"t","expires_at":5.0})", std::nullopt},
        {R"({"token":"t","expires_at":1e9})", std::nullopt},
        {R"({"token":"t","expires_at":"5"})", std::nullopt},
        {R"({"token":"t","expires_at":true})", std::nullopt},
        {R"({"token":5,"expires_at":5})", std::nullopt},
        {R"({"token":"t"})", std::nullopt},
        {R"({"token":"t","token":"u","expires_at":5})", std::nullopt},
        {R"({"token":"t","expires_at":5}x)", std::nullopt},
        {R"({"token":"t","expires_at":5)", std::nullopt},
        {R"(["t",5])", std::nullopt},
        {"", std::nullopt},
        {std::string(R"({"token":"t","expires_at":5})") + std::string("\0}", 2), std::nullopt},
        {"\xEF\xBB\xBF"
         R"({"token":"t","expires_at":5})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const auto stored = read_session_file_text(c.text);
        ASSERT_EQ(stored.has_value(), c.expires_at.has_value());
        if (stored) {
            EXPECT_EQ(stored->token.view(), "t");
            EXPECT_EQ(stored->expires_at, *c.expires_at);
        }
    }
}

// An unknown member holds 200,000 nested arrays. The reader has to get past it without running out
// of stack and still find expires_at after it.
TEST(SessionFile, AMemberNestedTwoHundredThousandDeepIsSkipped) {
    const std::size_t depth = 200'000;
    const std::string text = R"({"token":"t","note":)" + std::string(depth, '[') + R"("x")" +
                             std::string(depth, ']') + R"(,"expires_at":5})";
    const auto stored = read_session_file_text(text);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->expires_at, 5u);
}

class SessionCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new StandInProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server().control({{"reset", true}});
        setenv("SABLO_STAND_IN_PORT", std::to_string(server().port()).c_str(), 1);
        t.platform.data = temp.path() / "data" / "example.sablo.desktop";
        // Fixes the wall clock at 1,765,000,000 seconds, so expiry values written to the file are
        // predictable.
        t.platform.set_wall(std::chrono::system_clock::time_point(seconds(1'765'000'000)));
    }
    void TearDown() override { unsetenv("SABLO_STAND_IN_PORT"); }

    static StandInProcess& server() { return *server_; }
    fs::path session_file() const { return *t.platform.data / "session.json"; }
    // Uses platform.now(), not the wall clock, which is the time signed_in compares the session
    // against.
    bool signed_in_now() {
        auto state = t.desktop.inner.lock();
        return signed_in((*state)->session, t.platform.now());
    }
    // Returns an empty string when there is no session, so tests can check for removal with a
    // plain comparison.
    std::string token_in_memory() {
        auto state = t.desktop.inner.lock();
        return (*state)->session ? std::string((*state)->session->token.view()) : "";
    }
    std::uint64_t wall_seconds() { return unix_seconds(t.platform.wall_now()); }
    void save(const std::string& text) {
        fs::create_directories(*t.platform.data);
        write_file(session_file(), text);
    }
    json requests_to(const std::string& target) {
        json found = json::array();
        for (const auto& request : server().requests()) {
            if (request["target"] == target) found.push_back(request);
        }
        return found;
    }

    // Passes the session file path and the call to testing::without_waiting_on. The tests use this
    // where a pipe sits at the session file.
    template <class Call>
    auto without_hanging(Call call) {
        return testing::without_waiting_on(session_file(), call);
    }

    // Declared before t, so t is destroyed first, while the temporary folder still exists.
    testing::TempDir temp;
    testing::TestApp t;

  private:
    static inline StandInProcess* server_ = nullptr;
};

TEST_F(SessionCommands, SignInThroughTheStandInKeepsTheSessionInMemoryAndOnDisk) {
    ASSERT_EQ(sign_in(t.app), Reply(nullptr));
    EXPECT_TRUE(signed_in_now());
    const std::string token = token_in_memory();
    EXPECT_TRUE(is_token(token));
    // With the wall clock at 1,765,000,000, the file must read expires_at 1,765,003,600: a session
    // of one hour.
    EXPECT_EQ(read_file(session_file()), session_file_text(token, wall_seconds() + 3600));
    EXPECT_EQ(perms_of(session_file()), fs::perms(0600));
    // After 3599 seconds the session is still valid; at exactly 3600 it has expired, so the expiry
    // instant itself counts as signed out.
    t.platform.advance(seconds(3599));
    EXPECT_TRUE(signed_in_now());
    t.platform.advance(seconds(1));
    EXPECT_FALSE(signed_in_now());
}

// The earlier file has junk text and 0644 permissions. Sign-in replaces both its content and its
// mode.
TEST_F(SessionCommands, SignInNarrowsAnOlderFileToItsOwner) {
    save("old and wide open");
    ASSERT_EQ(sign_in(t.app), Reply(nullptr));
    EXPECT_EQ(perms_of(session_file()), fs::perms(0600));
    EXPECT_EQ(read_file(session_file()),
              session_file_text(token_in_memory(), wall_seconds() + 3600));
}

// The parent is a regular file, so the data folder cannot be made. Sign-in still succeeds and
// keeps the session in memory only.
TEST_F(SessionCommands, SignInHoldsInMemoryWhenTheFileCannotBeWritten) {
    // A data folder whose parent is a file cannot be made.
    write_file(temp.path() / "file", "x");
    t.platform.data = temp.path() / "file" / "example.sablo.desktop";
    EXPECT_EQ(sign_in(t.app), Reply(nullptr));
    EXPECT_TRUE(signed_in_now());
    // With no data folder at all, sign-in also holds the session in memory only. The session is
    // cleared first so the second sign_in is not refused as already connected.
    t.platform.data.reset();
    auto state = t.desktop.inner.lock();
    (*state)->session.reset();
    state->unlock();
    EXPECT_EQ(sign_in(t.app), Reply(nullptr));
    EXPECT_TRUE(signed_in_now());
}

TEST_F(SessionCommands, SignInRefusesWithoutOpeningTheBrowser) {
    t.sign_in_for(seconds(60));
    EXPECT_EQ(sign_in(t.app).error(), kAlreadyConnected);
    {
        // The guard is tried first, even when signed in.
        auto permit = t.desktop.action.try_take();
        // Holding the permit gives kAnotherAction, not kAlreadyConnected, even though a session
        // exists, which shows the action guard is checked first.
        EXPECT_EQ(sign_in(t.app).error(), kAnotherAction);
    }
    // With the state marked broken, sign-in fails with kAppStateUnavailable. The empty log below
    // shows that none of the refusals reached the service.
    t.desktop.inner.mark_broken();
    EXPECT_EQ(sign_in(t.app).error(), kAppStateUnavailable);
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(SessionCommands, SignInDropsAnExpiredSessionEvenWhenItThenFails) {
    t.sign_in_for(seconds(60));
    // The session lasted 60 seconds, so after 60 it has expired. The failed sign-in must still
    // clear it and release the action permit.
    t.platform.advance(seconds(60));
    server().control({{"set", {{"connect", "refuse"}}}});
    EXPECT_EQ(sign_in(t.app).error(), kSignInCancelled);
    EXPECT_EQ(token_in_memory(), "");
    EXPECT_FALSE(t.desktop.action.held());
}

// Each case loads into a fresh TestApp with the same folder and wall time, so no session carries
// over between cases. A file that parses but has expired, including one expiring at the current
// second, is deleted. A file that does not parse is left on disk. A 42-character token with expiry
// 0 stays, because the token check fails before expiry is considered.
TEST_F(SessionCommands, LoadSessionTakesOnlyAWellFormedUnexpiredFile) {
    const std::string token = random_token();
    const auto now = [&] { return std::to_string(wall_seconds()); };
    const auto file = [&](const std::string& tok, const std::string& expires) {
        return R"({"token":")" + tok + R"(","expires_at":)" + expires + "}";
    };
    const struct {
        std::string what;
        std::string text;
        bool signed_in;
        bool file_stays;
    } cases[] = {
        {"an hour left", file(token, std::to_string(wall_seconds() + 3600)), true, true},
        {"one second left", file(token, std::to_string(wall_seconds() + 1)), true, true},
        {"expires now", file(token, now()), false, false},
        {"expired", file(token, "0"), false, false},
        {"extra member",
         R"({"v":2,"token":")" + token + R"(","expires_at":)" +
             std::to_string(wall_seconds() + 60) + "}",
         true, true},
        {"42-character token, expired", file(token.substr(1), "0"), false, true},
        {"token with a dot", file(token.substr(1) + ".", std::to_string(wall_seconds() + 60)),
         false, true},
        {"fraction", file(token, std::to_string(wall_seconds() + 60) + ".0"), false, true},
        {"fraction in the past", file(token, "1.0"), false, true},
        {"beyond the monotonic clock", file(token, "18446744073709551615"), false, true},
        {"not JSON", "{", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestApp fresh;
        fresh.platform.data = t.platform.data;
        fresh.platform.set_wall(t.platform.wall_now());
        save(c.text);
        load_session(fresh.app);
        auto state = fresh.desktop.inner.lock();
        EXPECT_EQ(signed_in((*state)->session, fresh.platform.now()), c.signed_in);
        EXPECT_EQ(fs::exists(session_file()), c.file_stays);
        // One second of wall time left must become exactly one second past platform.now().
        if (c.what == "one second left") {
            EXPECT_EQ((*state)->session->expires, fresh.platform.now() + seconds(1));
        }
    }
    // With no file, and then with no data folder, load_session must do nothing and leave the
    // session empty.
    fs::remove(session_file());
    load_session(t.app);  // no file: nothing happens
    t.platform.data.reset();
    load_session(t.app);  // no data folder: nothing happens
    EXPECT_EQ(token_in_memory(), "");
}

TEST_F(SessionCommands, LoadSessionReadsOnlyASmallRegularFile) {
    const std::string valid = session_file_text(random_token(), wall_seconds() + 3600);
    const fs::path elsewhere = temp.path() / "elsewhere.json";
    write_file(elsewhere, valid);
    // Pads the valid text with trailing spaces up to the exact size; the reader allows whitespace
    // around the object.
    const auto padded = [&](std::size_t size) {
        return valid + std::string(size - valid.size(), ' ');
    };
    const struct {
        const char* what;
        std::function<void()> make;
        bool signed_in;
    } cases[] = {
        {"at the limit", [&] { save(padded(kSessionFileLimit)); }, true},
        {"one byte over the limit", [&] { save(padded(kSessionFileLimit + 1)); }, false},
        {"a link to a session file", [&] { fs::create_symlink(elsewhere, session_file()); }, false},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", session_file()); }, false},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(session_file().c_str(), 0600), 0); }, false},
        {"a folder", [&] { fs::create_directory(session_file()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all also clears a folder or a link left by the previous case before the next one
        // is made.
        fs::remove_all(session_file());
        fs::create_directories(*t.platform.data);
        c.make();
        testing::TestApp fresh;
        fresh.platform.data = t.platform.data;
        fresh.platform.set_wall(t.platform.wall_now());
        // Reading must neither block on the pipe nor follow either link. Afterwards each entry
        // must still exist, checked with symlink_status so that the link itself counts.
        without_hanging([&] { load_session(fresh.app); });
        auto state = fresh.desktop.inner.lock();
        EXPECT_EQ(signed_in((*state)->session, fresh.platform.now()), c.signed_in);
        // Unreadable is no reason to remove it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(session_file())));
    }
}

TEST_F(SessionCommands, SignInDoesNotWaitOnAPipeAtTheSessionFile) {
    fs::create_directories(*t.platform.data);
    ASSERT_EQ(::mkfifo(session_file().c_str(), 0600), 0);
    // Sign-in must not block on the pipe. It signs in from memory and leaves the pipe where it is.
    EXPECT_EQ(without_hanging([&] { return sign_in(t.app); }), Reply(nullptr));
    EXPECT_TRUE(signed_in_now());
    EXPECT_TRUE(fs::is_fifo(session_file()));
}

TEST_F(SessionCommands, SignOutClearsTheWorkAndRevokesTheToken) {
    t.sign_in_for(seconds(60));
    t.platform.advance(seconds(120));  // expired: still sent
    save("x");
    {
        auto state = t.desktop.inner.lock();
        (*state)->input = "/tmp/in.mp4";
        (*state)->result = "/tmp/result.mp4";
        (*state)->result_preview = "id";
        (*state)->saved = "/tmp/saved.mp4";
        (*state)->progress = 100;
    }
    // Sign-out deletes the file even though it held only "x". It clears the session, input, result
    // and preview, keeps saved, shows kSignedOutText and sets progress to 0.
    ASSERT_EQ(sign_out(t.app), Reply(nullptr));
    EXPECT_FALSE(fs::exists(session_file()));
    {
        auto state = t.desktop.inner.lock();
        EXPECT_FALSE((*state)->session || (*state)->input || (*state)->result ||
                     (*state)->result_preview);
        EXPECT_EQ((*state)->saved, fs::path("/tmp/saved.mp4"));
        EXPECT_EQ((*state)->phase, kSignedOutText);
        EXPECT_EQ((*state)->progress, 0);
    }
    // Exactly one logout request is made, with an empty object body and the bearer of the session
    // that sign_in_for set up.
    const json logout = requests_to("/api/desktop/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0]["body"], "{}");
    bool bearer = false;
    for (const auto& h : logout[0]["headers"]) {
        bearer = bearer || (h[0] == "Authorization" && h[1] == "Bearer " + std::string(43, 'A'));
    }
    EXPECT_TRUE(bearer);
}

// Signed out already: the leftover file is still deleted, but no request is sent.
TEST_F(SessionCommands, SignOutWhileSignedOutMakesNoCall) {
    save("x");
    EXPECT_EQ(sign_out(t.app), Reply(nullptr));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(SessionCommands, SignOutReportsAnUnconfirmedRevocation) {
    const struct {
        const char* what;
        json control;
    } cases[] = {
        {"empty 2xx body", {{"next", json::array({{{"body", ""}}})}}},
        {"429", {{"next", json::array({{{"status", 429}, {"body", "{}"}}})}}},
        {"not JSON", {{"next", json::array({{{"body", "{"}}})}}},
    };
    // An empty 2xx body, a 429 or text that is not JSON each give kSignedOutUnconfirmed, but the
    // local session is dropped all the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().control(c.control);
        t.sign_in_for(seconds(60));
        EXPECT_EQ(sign_out(t.app).error(), kSignedOutUnconfirmed);
        EXPECT_FALSE(signed_in_now());
    }
    // Offline: nothing listens on the stand-in's port any more.
    t.sign_in_for(seconds(60));
    // Port 9 makes the logout call fail to connect; the result is the same sentence and the same
    // local sign-out.
    setenv("SABLO_STAND_IN_PORT", "9", 1);
    EXPECT_EQ(sign_out(t.app).error(), kSignedOutUnconfirmed);
    EXPECT_FALSE(signed_in_now());
}

// While another action holds the permit, sign-out refuses and the session is kept.
TEST_F(SessionCommands, SignOutRefusesDuringAnotherAction) {
    t.sign_in_for(seconds(60));
    auto permit = t.desktop.action.try_take();
    EXPECT_EQ(sign_out(t.app).error(), kFinishFirst);
    EXPECT_TRUE(signed_in_now());
}

// Signed out: the reply is kAccountSignedOut and no request is made.
TEST_F(SessionCommands, AccountRepliesWithTheName) {
    EXPECT_EQ(account(t.app).error(), kAccountSignedOut);
    EXPECT_TRUE(server().requests().empty());
    t.sign_in_for(seconds(60));
    EXPECT_EQ(account(t.app), Reply(json{{"name", "Stand-in User"}}));

    const std::string three_bytes = "\xE2\x82\xAC";
    // 171 three-byte sequences make 513 bytes but only 171 characters. Being refused like 513
    // letters shows the 512 limit counts bytes.
    std::string name_171;
    for (int i = 0; i < 171; ++i) name_171 += three_bytes;
    const struct {
        std::string body;
        Reply reply;
    } cases[] = {
        {json{{"name", std::string(512, 'n')}, {"id", 7}}.dump(),
         json{{"name", std::string(512, 'n')}}},
        {json{{"name", "Zo\xC3\xAB \"Q\""}}.dump(), json{{"name", "Zo\xC3\xAB \"Q\""}}},
        {json{{"name", std::string(513, 'n')}}.dump(),
         std::unexpected(std::string(kAccountNameTooLong))},
        {json{{"name", name_171}}.dump(), std::unexpected(std::string(kAccountNameTooLong))},
        {R"({"name":null})", std::unexpected(std::string(kInvalidResponse))},
        {R"({"id":1})", std::unexpected(std::string(kInvalidResponse))},
        {"", std::unexpected(std::string(kInvalidResponse))},
    };
    // A 512-letter name passes, and the extra "id" member is left out of the reply, which holds
    // only the name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server().control({{"next", json::array({{{"body", c.body}}})}});
        EXPECT_EQ(account(t.app), c.reply);
    }
}

TEST_F(SessionCommands, AccountLeavesTheSessionAlone) {
    t.sign_in_for(seconds(60));
    // A 401 gives kDenied but leaves the session in place.
    server().control({{"next", json::array({{{"status", 401}, {"body", "{}"}}})}});
    EXPECT_EQ(account(t.app).error(), kDenied);
    EXPECT_TRUE(signed_in_now());
    t.platform.advance(seconds(60));
    // After expiry the reply is kAccountExpired, yet the token stays in memory; account never
    // clears the session.
    EXPECT_EQ(account(t.app).error(), kAccountExpired);
    EXPECT_NE(token_in_memory(), "");
    // Broken state gives kReopenSablo.
    t.desktop.inner.mark_broken();
    EXPECT_EQ(account(t.app).error(), kReopenSablo);
}

TEST_F(SessionCommands, AccountRacingASignOutRepliesNoName) {
    // The service answers after a second; meanwhile the user signs out, or signs in anew.
    const json slow = {{"body", R"({"name":"Ada"})"}, {"delay_seconds", 1}};
    for (const bool sign_in_again : {false, true}) {
        SCOPED_TRACE(sign_in_again);
        t.sign_in_for(seconds(60));
        server().control({{"next", json::array({slow})}});
        auto pending = std::async(std::launch::async, [&] { return account(t.app); });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The stand-in revoked this token in the first round: only the local sign-out counts.
        (void)sign_out(t.app);
        EXPECT_FALSE(signed_in_now());
        // A new session with a different token is installed while the first call is still waiting.
        if (sign_in_again) {
            auto state = t.desktop.inner.lock();
            (*state)->session =
                ActiveSession{Secret(random_token()), t.platform.now() + seconds(60)};
        }
        // In both rounds the name is withheld: having a session when the answer arrives is not
        // enough when it is not the one the call began with.
        EXPECT_EQ(pending.get().error(), kAccountSignedOut);
    }
}

}  // namespace
}  // namespace sablo::auth
