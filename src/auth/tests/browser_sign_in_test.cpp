#include "auth/browser_sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "auth/service_origin.h"
#include "sablo/token.h"
#include "stand_in_process.h"

namespace sablo::auth {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::StandInProcess;

// The reply bodies expected from the listener for an accepted, a refused and an invalid callback.
constexpr std::string_view kAccepted = "You can return to Sablo Desktop. This tab can be closed.";
constexpr std::string_view kCancelledPage = "Sign-in cancelled. You can close this tab.";
constexpr std::string_view kInvalidPage = "Invalid sign-in callback.";

// Letters, digits and "-_.*" pass unchanged; '~' becomes %7E, a space becomes '+', and '+' and '/'
// are escaped like any other byte.
TEST(FormEncoding, KeepsOnlyTheUnreservedBytes) {
    EXPECT_EQ(form_encode("http://127.0.0.1:53124/callback"),
              "http%3A%2F%2F127.0.0.1%3A53124%2Fcallback");
    EXPECT_EQ(form_encode("a-Z_0.9*~ +/\xC3\xA9"), "a-Z_0.9*%7E+%2B%2F%C3%A9");
    // Empty pairs between "&&" are dropped, a name with no '=' gets an empty value, only the first
    // '=' splits, and a malformed escape such as %zz or a trailing %4 is kept as written.
    const FormPairs pairs = form_decode("&a=1+2&&b=%41%zz%4&c&d==x&%FF=%e2%82%ac");
    const FormPairs expected = {
        {"a", "1 2"}, {"b", "A%zz%4"}, {"c", ""}, {"d", "=x"}, {"\xEF\xBF\xBD", "\xE2\x82\xAC"}};
    EXPECT_EQ(pairs, expected);
}

TEST(Challenge, IsTheS256OfTheVerifier) {
    // The example pair of RFC 7636, appendix B.
    EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Both the name and the value are matched case-sensitively, and of two code pairs the first wins.
TEST(CallbackPairs, FindTheRefusalAndTheFirstCode) {
    EXPECT_TRUE(is_access_denied({{"state", "s"}, {"error", "access_denied"}}));
    EXPECT_FALSE(is_access_denied({{"error", "Access_denied"}, {"Error", "access_denied"}}));
    EXPECT_EQ(find_code({{"x", "1"}, {"code", "2"}, {"code", "3"}}), "2");
    EXPECT_EQ(find_code({{"Code", "2"}}), std::nullopt);
}

// The judgement of one request head, for port 53124 and the state S.
TEST(JudgeCallback, AcceptsOnlyTheRightGetWithTheRightStateAndCode) {
    // Each case below changes one thing in a good request. Mutations such as s.substr(1) + "x"
    // keep a value's length but alter its content, while c + "A" lengthens it.
    const std::string s = random_token();
    const std::string c = random_token();
    // The leading CRLF ends the request line, then comes the Host header and the blank line that
    // ends the head.
    const std::string host = "\r\nHost: 127.0.0.1:53124\r\n\r\n";
    const auto get = [&](const std::string& target) {
        return "GET " + target + " HTTP/1.1" + host;
    };
    enum Expect { invalid, cancelled, code };
    const struct {
        std::string head;
        Expect expect;
    } cases[] = {
        {get("/callback?state=" + s + "&code=" + c), code},
        {get("/callback?code=" + c + "&state=" + s), code},
        {get("/callback?state=" + s + "&error=access_denied"), cancelled},
        {get("/callback?error=access_denied&state=" + s), cancelled},
        {get("/callback?error=access_denied&x=1"), invalid},
        {get("/callback?state=" + s.substr(1) + "x&code=" + c), invalid},
        {get("/callback?state=" + s + "&code=" + c + "&x=1"), invalid},
        {get("/callback?state=" + s + "&code=" + c.substr(1)), invalid},
        {get("/callback?state=" + s + "&code=" + c + "A"), invalid},
        {get("/callback?state=" + s + "&code=" + c.substr(1) + "%2B"), invalid},
        {get("/callback?state=" + s + "&code=" + c.substr(1) + "/"), invalid},
        {get("/callback/?state=" + s + "&code=" + c), invalid},
        {get("/Callback?state=" + s + "&code=" + c), invalid},
        {get("/favicon.ico"), invalid},
        {get("/callback"), invalid},
        {get("/x/../callback?state=" + s + "&code=" + c), code},
        {get("/callback#?state=" + s + "&code=" + c), invalid},
        {get("/callback?state=" + s + "&code=" + c + "#frag"), code},
        {get("/callback?state=" + s + "&&code=" + c + "&"), code},
        {get("http://127.0.0.1:53124/callback?state=" + s + "&code=" + c), invalid},
        {"POST /callback?state=" + s + "&code=" + c + " HTTP/1.1" + host, invalid},
        {"get /callback?state=" + s + "&code=" + c + " HTTP/1.1" + host, invalid},
        {"GET /callback?state=" + s + "&code=" + c + host, invalid},
        {"GET  /callback?state=" + s + "&code=" + c + "\tHTTP/1.1" + host, code},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1 extra" + host, invalid},
        // Any Unicode white space separates the request line's parts.
        {"GET\xC2\xA0/callback?state=" + s + "&code=" + c + " HTTP/1.1" + host, code},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1\r\nHOST:127.0.0.1:53124\r\n\r\n",
         code},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1\nhost: \t127.0.0.1:53124 \n\n",
         code},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1\r\nHost: localhost:53124\r\n\r\n",
         invalid},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1\r\nHost: 127.0.0.1:5312\r\n\r\n",
         invalid},
        {"GET /callback?state=" + s + "&code=" + c + " HTTP/1.1\r\nX-Host: 1\r\n\r\n", invalid},
        // The first Host line counts, not a later one.
        {"GET /callback?state=" + s + "&code=" + c +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1:53124\r\n\r\n",
         invalid},
        {"", invalid},
        {"\xFF\xFE\r\n\r\n", invalid},
    };
    // Path rules shown by the cases: the target must resolve to exactly /callback, dot segments
    // are resolved, a fragment after the query is dropped but one before it hides the query, and
    // an absolute-form target is refused.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.head);
        // 53124 is the port in `host`, so the Host check passes unless a case changes that header.
        const CallbackOutcome outcome = judge_callback(test.head, 53124, s);
        switch (test.expect) {
            case invalid:
                EXPECT_TRUE(std::holds_alternative<CallbackInvalid>(outcome));
                break;
            case cancelled:
                EXPECT_TRUE(std::holds_alternative<CallbackCancelled>(outcome));
                break;
            case code:
                // ASSERT rather than EXPECT, so that std::get is never reached on the wrong
                // alternative, where it would throw.
                ASSERT_TRUE(std::holds_alternative<CallbackCode>(outcome));
                EXPECT_EQ(std::get<CallbackCode>(outcome).code, c);
                break;
        }
    }
}

// Content-Length 25 is the byte count of kInvalidPage ("Invalid sign-in callback.").
TEST(CallbackReply, IsWrittenByteForByte) {
    EXPECT_EQ(callback_reply(CallbackInvalid{}),
              "HTTP/1.1 400 Bad Request\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Cache-Control: no-store\r\n"
              "Referrer-Policy: no-referrer\r\n"
              "Content-Security-Policy: default-src 'none'\r\n"
              "Connection: close\r\n"
              "Content-Length: 25\r\n"
              "\r\n"
              "Invalid sign-in callback.");
    EXPECT_TRUE(callback_reply(CallbackCode{"x"}).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(callback_reply(CallbackCode{"x"}).ends_with("\r\n\r\n" + std::string(kAccepted)));
    // The length is derived from the page, so the header must count bytes of the body exactly.
    EXPECT_TRUE(callback_reply(CallbackCancelled{})
                    .ends_with("\r\nContent-Length: " + std::to_string(kCancelledPage.size()) +
                               "\r\n\r\n" + std::string(kCancelledPage)));
}

// ---- whole attempts over the loopback listener and the stand-in's token endpoint ---------------

// A connection to the listener that sends `bytes` and gives back everything the listener wrote
// before it closed (empty: closed without a reply).
// A socket connected to the listener on `port`.
int connect_to(int port) {
    // EXPECT, not ASSERT, so the descriptor is still returned to callers that are not void test
    // bodies.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Sends all of `bytes`, looping because send may write only part, and then reads until the
// listener closes or stays silent for 10 seconds.
std::string exchange_raw(int port, const std::string& bytes, bool close_after_sending = false) {
    const int fd = connect_to(port);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the listener already closed into an error
        // return instead of SIGPIPE.
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Shutting down the write side lets the listener see end of stream and judge the request it
    // has so far.
    if (close_after_sending) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char piece[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
        const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
        if (got <= 0) break;
        reply.append(piece, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// Returns the first value named `name`, or empty when it is absent. With no '?', npos + 1 wraps to
// 0 and the whole string is parsed as the query.
std::string query_value(const std::string& url, const std::string& name) {
    const auto query = url.substr(url.find('?') + 1);
    for (const auto& [key, value] : form_decode(query)) {
        if (key == name) return value;
    }
    return {};
}

class SignInAttempt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new StandInProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server().control({{"reset", true}});
        // 43 'T' characters form a token the attempt accepts, since ChecksTheExchangedSession
        // shows that a 42-character one is refused.
        answer_token({{"access_token", std::string(43, 'T')}, {"expires_in", 3600}});
    }
    void TearDown() override {
        // Ends a waiting attempt: its deadline may start only after the page was opened.
        while (attempt_.valid() &&
               attempt_.wait_for(milliseconds(50)) != std::future_status::ready) {
            // Each pass pushes the attempt's clock a whole deadline further, so a still-waiting
            // attempt times out and the future can be dropped without blocking.
            advance(kSignInDeadline);
        }
    }

    static StandInProcess& server() { return *server_; }

    static void answer_token(const json& answer) {
        server().control(
            {{"next", json::array({{{"path", "/api/desktop/token"}, {"body", answer.dump()}}})}});
    }

    SignInEnvironment environment() {
        SignInEnvironment env;
        env.service.base = std::string(service_base());
        env.service.trusted_pem = StandInProcess::ca_pem();
        env.service.connect_to =
            std::string(service_host()) + "::127.0.0.1:" + std::to_string(server().port());
        env.service.total_timeout = milliseconds(3000);
        env.open_page = [this](std::string_view address) {
            std::lock_guard hold(mutex_);
            page_ = std::string(address);
            opened_.notify_all();
            return opener_succeeds_;
        };
        // The attempt's thread reads the offset while the test thread changes it, hence the
        // atomic.
        env.now = [this] { return std::chrono::steady_clock::now() + offset_.load(); };
        return env;
    }

    // Starts an attempt and waits for it to open the page.
    void start() {
        // A separate thread, because browser_sign_in blocks until a callback, a failure or the
        // deadline ends the attempt.
        attempt_ =
            std::async(std::launch::async, [this] { return browser_sign_in(environment()); });
        std::unique_lock hold(mutex_);
        // Waits up to 10 seconds for the opener to run. The ASSERT only ends start() itself, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        opened_.wait_for(hold, seconds(10), [this] { return !page_.empty(); });
        ASSERT_FALSE(page_.empty());
        port_ = std::stoi(query_value(page_, "redirect_uri").substr(17));
        state_ = query_value(page_, "state");
    }

    std::string callback(const std::string& query, const std::string& method = "GET") {
        return exchange_raw(port_, method + " /callback?" + query +
                                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                       "\r\n\r\n");
    }

    // A future's get() may be called only once, so each attempt's outcome is read once per
    // start().
    std::expected<Session, std::string> outcome() {
        EXPECT_EQ(attempt_.wait_for(seconds(20)), std::future_status::ready);
        return attempt_.get();
    }

    // Everything after the first blank line of an HTTP reply.
    static std::string body_of(const std::string& reply) {
        return reply.substr(reply.find("\r\n\r\n") + 4);
    }

    std::mutex mutex_;
    std::condition_variable opened_;
    std::string page_;  // guarded by mutex_
    bool opener_succeeds_ = true;
    // How far the attempt's clock runs ahead of the real one.
    void advance(std::chrono::steady_clock::duration by) { offset_.store(offset_.load() + by); }
    std::atomic<std::chrono::steady_clock::duration> offset_{};
    std::future<std::expected<Session, std::string>> attempt_;
    int port_ = 0;
    std::string state_;

  private:
    static inline StandInProcess* server_ = nullptr;
};

// The address is the service's connect page with the challenge first and then state and the
// form-encoded redirect_uri last, and the state and challenge both have token form.
TEST_F(SignInAttempt, OpensTheSignInPageWithItsQuery) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string prefix = std::string(service_base()) + "/desktop/connect?challenge=";
    EXPECT_TRUE(page_.starts_with(prefix)) << page_;
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    EXPECT_TRUE(page_.ends_with("&state=" + state_ + "&redirect_uri=" + form_encode(redirect)));
    EXPECT_TRUE(is_token(state_));
    EXPECT_TRUE(is_token(query_value(page_, "challenge")));
}

TEST_F(SignInAttempt, ExchangesTheCodeWithTheVerifier) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string code = random_token();
    const std::string reply = callback("code=" + code + "&state=" + state_);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(body_of(reply), kAccepted);
    const auto session = outcome();
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->access_token.view(), std::string(43, 'T'));
    EXPECT_EQ(session->expires_in, 3600u);

    const json sent = server().requests().back();
    EXPECT_EQ(sent["target"], "/api/desktop/token");
    for (const auto& header : sent["headers"]) EXPECT_NE(header[0], "Authorization");
    const json body = json::parse(sent["body"].get<std::string>());
    const std::string verifier = body["verifier"];
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    EXPECT_EQ(sent["body"], R"({"code":")" + code + R"(","redirect_uri":")" + redirect +
                                R"(","verifier":")" + verifier + R"("})");
    // Ties the verifier sent at exchange to the challenge sent on the page, and shows it is not
    // the state.
    EXPECT_EQ(challenge_of(verifier), query_value(page_, "challenge"));
    EXPECT_NE(verifier, state_);
}

TEST_F(SignInAttempt, EndsWhenTheUserRefuses) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string reply = callback("state=" + state_ + "&error=access_denied");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(body_of(reply), kCancelledPage);
    EXPECT_EQ(outcome().error(), kSignInCancelled);
}

// Each bad request gets its own 400 reply while the attempt keeps listening, so a later good
// callback still completes it.
TEST_F(SignInAttempt, KeepsWaitingAfterBadCallbacks) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string code = random_token();
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    const std::string bad[] = {
        "GET /callback?error=access_denied HTTP/1.1" + host,
        "GET /callback?state=" + random_token() + "&code=" + code + " HTTP/1.1" + host,
        "GET /callback?state=" + state_ + "&code=" + code + "&x=y HTTP/1.1" + host,
        "POST /callback?state=" + state_ + "&code=" + code + " HTTP/1.1" + host,
        "GET /favicon.ico HTTP/1.1" + host,
        "GET /callback?state=" + state_ + "&code=" + code +
            " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
    };
    for (const auto& request : bad) {
        SCOPED_TRACE(request);
        const std::string reply = exchange_raw(port_, request);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_EQ(body_of(reply), kInvalidPage);
    }
    EXPECT_EQ(body_of(callback("state=" + state_ + "&code=" + code)), kAccepted);
    EXPECT_TRUE(outcome().has_value());
}

TEST_F(SignInAttempt, ClosesSilentAndOversizedConnectionsWithoutAReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto started = std::chrono::steady_clock::now();
    // A connection that sends nothing is closed with no reply after about kConnectionReadLimit;
    // the window allows 50 ms early and 900 ms late.
    EXPECT_EQ(exchange_raw(port_, ""), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, kConnectionReadLimit - milliseconds(50));
    EXPECT_LT(waited, kConnectionReadLimit + milliseconds(900));

    // "GET /callback?" plus kCallbackHeadLimit bytes exceeds the head limit, so the listener
    // closes without replying.
    EXPECT_EQ(exchange_raw(port_, "GET /callback?" + std::string(kCallbackHeadLimit, 'a')), "");
    // A request cut short by the peer closing its side is judged on what it sent.
    const std::string cut = "GET /callback?state=" + state_ + "&code=" + random_token() +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    EXPECT_EQ(body_of(exchange_raw(port_, cut, true)), kAccepted);
    EXPECT_TRUE(outcome().has_value());
}

TEST_F(SignInAttempt, IdleConnectionsDoNotHoldUpTheCallback) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Another local user's connections that never send a byte, more than the listener serves at
    // once: one after another they would hold the callback up by two seconds each.
    std::vector<int> idle;
    // The hundred descriptors stay open until the end of the test, so the listener has them all
    // pending when the real callback arrives.
    for (int i = 0; i < 100; ++i) idle.push_back(connect_to(port_));
    // A slow one too: half a head, then nothing.
    const std::string half = "GET /callback?state=" + state_;
    ASSERT_EQ(::send(idle.back(), half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    const std::string reply = callback("state=" + state_ + "&code=" + random_token());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "no answer while the others wait";
    EXPECT_TRUE(outcome().has_value());
    for (const int fd : idle) ::close(fd);
}

TEST_F(SignInAttempt, TimesOutAtTheDeadline) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Once a callback was answered, the attempt is waiting and its deadline runs.
    EXPECT_EQ(body_of(callback("state=" + state_)), kInvalidPage);
    // One second short of the deadline, plus a real pause for the attempt to read its clock, must
    // leave it still running; the next second reaches the deadline.
    advance(kSignInDeadline - seconds(1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(attempt_.wait_for(milliseconds(0)), std::future_status::timeout);
    advance(seconds(1));
    EXPECT_EQ(outcome().error(), kSignInTimedOut);
}

TEST_F(SignInAttempt, FailsWhenTheBrowserCannotBeOpened) {
    opener_succeeds_ = false;
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(outcome().error(), kBrowserUnavailable);
}

// expires_in from 1 to 604800 and a two-element array of token and lifetime are accepted, and
// extra members are ignored. Bad values give kInvalidSession, while a bad shape (fraction,
// exponent, negative, string, missing or repeated member, trailing bytes) gives kInvalidResponse.
TEST_F(SignInAttempt, ChecksTheExchangedSession) {
    const std::string token(43, 'T');
    const struct {
        std::string answer;
        std::optional<std::string_view> error;
    } cases[] = {
        {json{{"access_token", token}, {"expires_in", 604800}}.dump(), std::nullopt},
        {json{{"access_token", token}, {"expires_in", 1}, {"scope", "x"}}.dump(), std::nullopt},
        {json::array({token, 60}).dump(), std::nullopt},
        {json{{"access_token", token}, {"expires_in", 0}}.dump(), kInvalidSession},
        {json{{"access_token", token}, {"expires_in", 604801}}.dump(), kInvalidSession},
        {json{{"access_token", token.substr(1) + "."}, {"expires_in", 60}}.dump(), kInvalidSession},
        {json{{"access_token", token.substr(1)}, {"expires_in", 60}}.dump(), kInvalidSession},
        {R"({"access_token":")" + token + R"(","expires_in":3600.5})", kInvalidResponse},
        {R"({"access_token":")" + token + R"(","expires_in":1e3})", kInvalidResponse},
        {R"({"access_token":")" + token + R"(","expires_in":-1})", kInvalidResponse},
        {R"({"access_token":")" + token + R"(","expires_in":"60"})", kInvalidResponse},
        {R"({"access_token":")" + token + R"("})", kInvalidResponse},
        {R"({"access_token":")" + token + R"(","expires_in":1,"expires_in":2})", kInvalidResponse},
        {json{{"access_token", token}, {"expires_in", 60}}.dump() + std::string("\0x", 2),
         kInvalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answer));
        server().control(
            {{"reset", true},
             {"next", json::array({{{"path", "/api/desktop/token"}, {"body", c.answer}}})}});
        page_.clear();
        ASSERT_NO_FATAL_FAILURE(start());
        // The listener's reply is not checked here; only the attempt's result matters.
        callback("state=" + state_ + "&code=" + random_token());
        const auto session = outcome();
        EXPECT_EQ(session.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(session.error(), *c.error);
        }
    }
}

TEST_F(SignInAttempt, PassesOnTheSentenceOfAFailedExchange) {
    server().control({{"reset", true},
                      {"next", json::array({{{"path", "/api/desktop/token"}, {"status", 429}}})}});
    ASSERT_NO_FATAL_FAILURE(start());
    callback("state=" + state_ + "&code=" + random_token());
    EXPECT_EQ(outcome().error(), kTooManyAttempts);
}

}  // namespace
}  // namespace sablo::auth
