#include "auth/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "auth/public_roots.h"
#include "auth/service_origin.h"
#include "auth/stand_in.h"
#include "stand_in_process.h"

namespace sablo::auth {
namespace {

using nlohmann::json;
using testing::StandInProcess;
// A fixed 43-character token that the tests send as the bearer; SendsTheAgreedRequest checks it
// arrives as "Bearer " followed by these characters.
const std::string kToken(43, 'a');

// The record type the tests decode answers into; from_answer yields nothing unless the value is an
// object whose "name" member is a string, so other members are ignored.
struct Named {
    std::string name;
    static std::optional<Named> from_answer(const json& value) {
        if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) {
            return std::nullopt;
        }
        return Named{value["name"].get<std::string>()};
    }
};

// Sets an environment variable for the length of a scope.
class ScopedEnv {
  public:
    // Keeps the earlier value, if any, before overwriting it, so the destructor can put back
    // exactly what was there.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the earlier value, or removes the variable if it had none. Two ScopedEnv objects
    // for one name in a scope unwind in reverse order, so the variable ends up as it was before
    // the first.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Stored as a raw pointer, so the name passed in must outlive the object; the tests pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

class ServiceClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new StandInProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server().control({{"reset", true}}); }

    static StandInProcess& server() { return *server_; }

    // The stand-in, trusted by its own authority only, with time-outs short enough for tests.
    static ServiceSettings settings() {
        ServiceSettings s;
        s.base = std::string(service_base());
        s.trusted_pem = StandInProcess::ca_pem();
        s.connect_to =
            std::string(service_host()) + "::127.0.0.1:" + std::to_string(server().port());
        // TimeOutsEndTheCallWithTheirSentence measures its calls against these two values, so
        // changing them moves that test's expected durations.
        s.connect_timeout = std::chrono::milliseconds(1000);
        s.total_timeout = std::chrono::milliseconds(2000);
        return s;
    }

    static void answer_next(json override) {
        override["path"] = "/api/desktop/account";
        server().control({{"next", json::array({override})}});
    }

    // Posts an empty object with kToken to the "account" endpoint, whose target is
    // /api/desktop/account.
    static std::expected<Named, std::string> account() {
        return call_service<Named>(settings(), "account", json::object(), kToken);
    }

  private:
    static inline StandInProcess* server_ = nullptr;
};

TEST_F(ServiceClientTest, DecodesTheAnswerOfTheEndpoint) {
    const auto answer = account();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->name, "Stand-in User");
}

// Every case queues a body that would decode, so only the status can cause the failure. The 302
// case points Location back at the service, so following it would log a second request and break
// the count check below: 8 cases must give exactly 8 requests.
TEST_F(ServiceClientTest, MapsEveryStatusOutside2xxToItsSentence) {
    const struct {
        int status;
        std::string_view sentence;
    } cases[] = {
        {401, kDenied},        {403, kDenied},        {429, kTooManyAttempts},
        {302, kNotAuthorized}, {404, kNotAuthorized}, {500, kNotAuthorized},
        {503, kNotAuthorized}, {101, kNotAuthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        json headers = {{"Content-Type", "application/json"}};
        if (c.status == 302) headers["Location"] = service_base().data() + std::string("/account");
        answer_next({{"status", c.status}, {"body", R"({"name":"x"})"}, {"headers", headers}});
        const auto answer = account();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.sentence);
    }
    // The redirect was not followed: one request per case, none more.
    EXPECT_EQ(server().requests().size(), std::size(cases));
}

// body_of builds an answer exactly size bytes long. The frame {"name":""} is 11 bytes, so size
// minus 11 letters go inside the string. At kAnswerLimit the decoded name therefore has
// kAnswerLimit - 11 characters.
TEST_F(ServiceClientTest, AcceptsBodiesUpTo8192BytesAsReceived) {
    const auto body_of = [](std::size_t size) {
        const std::string frame = R"({"name":""})";
        return R"({"name":")" + std::string(size - frame.size(), 'a') + R"("})";
    };
    answer_next({{"body", body_of(kAnswerLimit)}});
    const auto fits = account();
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(fits->name.size(), kAnswerLimit - 11);

    // One byte more fails, also when no length is declared and the body runs to the close.
    answer_next({{"body", body_of(kAnswerLimit + 1)}});
    EXPECT_EQ(account().error(), kInvalidResponse);
    // Without a Content-Length header the body only ends when the connection closes, so the limit
    // has to hold while reading and cannot come from the header.
    answer_next({{"body", body_of(kAnswerLimit + 1)}, {"content_length", "none"}});
    EXPECT_EQ(account().error(), kInvalidResponse);
}

// Whitespace around the object and extra members, even nested ones reusing "name", are accepted.
// Duplicate keys, trailing data, a second object, a wrong type, a missing name, an array, an
// unclosed object, bytes after a NUL (14 bytes of object, the NUL, then 4 more, 19 in all) and
// leading bytes before the object are all refused with kInvalidResponse.
TEST_F(ServiceClientTest, RefusesAnswersThatAreNotTheRecord) {
    const struct {
        std::string body;
        bool accepted;
    } cases[] = {
        {R"({"name":"Ada","plan":"pro","extra":{"name":1}})", true},
        {" \n\t{\"name\":\"Ada\"}\r\n ", true},
        {"", false},
        {R"({"name":"Ada","name":"Bob"})", false},
        {R"({"name":"Ada"} x)", false},
        {R"({"name":"Ada"}{})", false},
        {R"({"name":null})", false},
        {R"({"name":7})", false},
        {R"({"plan":"pro"})", false},
        {R"(["Ada"])", false},
        {R"({"name":"Ada")", false},
        {std::string("{\"name\":\"Ada\"}\0{\"x\"", 19), false},
        {"\xEF\xBB\xBF{\"name\":\"Ada\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        answer_next({{"body", c.body}});
        const auto answer = account();
        EXPECT_EQ(answer.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(answer.error(), kInvalidResponse);
        }
    }
}

// A 204 is in the 2xx range but has no record, so it fails as a bad answer rather than through the
// status mapping. "cut" drops the connection partway through the body.
TEST_F(ServiceClientTest, AnEmptyOrCutBodyIsAnInvalidResponse) {
    answer_next({{"status", 204}, {"body", ""}});
    EXPECT_EQ(account().error(), kInvalidResponse);
    answer_next({{"body", R"({"name":"Ada"})"}, {"cut", "body"}});
    EXPECT_EQ(account().error(), kInvalidResponse);
}

// Allows 50 ms below and 900 ms above the time-out that should fire. For "no handshake" with a
// 1000 ms connect time-out, that means 950 ms up to, but not including, 1900 ms. A stall after the
// headers reports kInvalidResponse; a stall before any answer reports kUnreachable.
TEST_F(ServiceClientTest, TimeOutsEndTheCallWithTheirSentence) {
    using std::chrono::steady_clock;
    const struct {
        const char* what;
        json control;
        std::string_view sentence;
        std::chrono::milliseconds after;
    } cases[] = {
        // Headers, then silence: the total time-out ends the body read.
        {"stalled body",
         {{"next", json::array({{{"body", R"({"name":")"}, {"stall", "body"}}})}},
         kInvalidResponse,
         settings().total_timeout},
        // A handshake and then no answer at all.
        {"stalled head",
         {{"next", json::array({{{"stall", "head"}}})}},
         kUnreachable,
         settings().total_timeout},
        // A TCP connection that never completes the handshake: the connect time-out.
        {"no handshake",
         {{"set", {{"tls", "no-handshake"}}}},
         kUnreachable,
         settings().connect_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets first, because the fixture's SetUp runs only once for the whole loop
        // and the "set" in the last case would otherwise stick.
        server().control({{"reset", true}});
        server().control(c.control);
        const auto started = steady_clock::now();
        const auto answer = account();
        const auto took = steady_clock::now() - started;
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_GE(took, c.after - std::chrono::milliseconds(50));
        EXPECT_LT(took, c.after + std::chrono::milliseconds(900));
    }
}

TEST_F(ServiceClientTest, TrustsOnlyTheRootsItWasGiven) {
    server().control({{"set", {{"tls", "untrusted"}}}});
    EXPECT_EQ(account().error(), kUnreachable);
    // The system's trust settings are not consulted, even when they name the server's authority.
    const std::string untrusted_ca = (StandInProcess::certs() / "untrusted-ca.pem").string();
    // Pointing SSL_CERT_FILE and SSL_CERT_DIR at the untrusted authority must not change the
    // outcome: only the given PEM decides trust.
    const ScopedEnv file("SSL_CERT_FILE", untrusted_ca);
    const ScopedEnv dir("SSL_CERT_DIR", StandInProcess::certs().string());
    EXPECT_EQ(account().error(), kUnreachable);
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(ServiceClientTest, IgnoresProxyVariables) {
    // A proxy that does not exist: any use of it would fail the call.
    const std::string dead = "http://127.0.0.1:9";
    const ScopedEnv a("https_proxy", dead), b("HTTPS_PROXY", dead), c("all_proxy", dead),
        d("ALL_PROXY", dead), e("no_proxy", ""), f("NO_PROXY", "");
    const auto answer = account();
    EXPECT_TRUE(answer.has_value()) << answer.error();
}

TEST_F(ServiceClientTest, SendsTheAgreedRequest) {
    server().control({{"set", {{"offer_h2", true}}}});
    const json body = {{"verifier", "v"}, {"code", "c"}, {"redirect_uri", "r"}};
    ASSERT_TRUE(call_service<AnyAnswer>(settings(), "account", body, kToken).has_value());
    EXPECT_EQ(call_service<AnyAnswer>(settings(), "account", json::object(), std::nullopt).error(),
              kDenied);
    const json log = server().requests();
    ASSERT_EQ(log.size(), 2u);
    // Headers are logged as [name, value] pairs. The lambda returns the first pair whose name
    // matches exactly, including case.
    const auto header = [](const json& request,
                           const std::string& name) -> std::optional<std::string> {
        for (const auto& pair : request["headers"]) {
            if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
        }
        return std::nullopt;
    };
    const json& first = log[0];
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["target"], "/api/desktop/account");
    EXPECT_EQ(first["alpn"], "http/1.1");
    EXPECT_TRUE(first["tls"] == "TLSv1.3" || first["tls"] == "TLSv1.2");
    // The body is the JSON dump of the object with its keys in sorted order, which is what
    // nlohmann::json's default object type produces.
    EXPECT_EQ(first["body"], R"({"code":"c","redirect_uri":"r","verifier":"v"})");
    EXPECT_EQ(header(first, "Host"), service_host());
    EXPECT_EQ(header(first, "User-Agent"), "SabloDesktop/0.1.2");
    EXPECT_EQ(header(first, "Accept"), "*/*");
    EXPECT_EQ(header(first, "Content-Type"), "application/json");
    EXPECT_EQ(header(first, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(header(first, "Accept-Encoding"), std::nullopt);
    EXPECT_EQ(header(first, "Expect"), std::nullopt);
    EXPECT_EQ(header(log[1], "Authorization"), std::nullopt);
    EXPECT_EQ(log[1]["body"], "{}");
}

TEST_F(ServiceClientTest, RefusesAnAddressThatIsNotHttps) {
    auto plain = settings();
    plain.base = "http://" + std::string(service_host());
    EXPECT_EQ(call_service<Named>(plain, "account", json::object(), kToken).error(), kUnreachable);
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(ServiceClientTest, TheBuildSettingsReachTheStandInWhenItIsSwitchedOn) {
    const ScopedEnv port("SABLO_STAND_IN_PORT", std::to_string(server().port()));
    ASSERT_TRUE(stand_in().has_value());
    const auto answer =
        call_service<Named>(build_service_settings(), "account", json::object(), kToken);
    EXPECT_TRUE(answer.has_value()) << answer.error();

    const ScopedEnv off("SABLO_STAND_IN_PORT", "not a port");
    EXPECT_FALSE(stand_in().has_value());
    EXPECT_EQ(build_service_settings().connect_to, "");
}

TEST(PublicRoots, HoldTheMozillaList) {
    const std::string_view pem = public_roots_pem();
    std::size_t count = 0;
    // Each search starts one past the last match, so every marker is counted once. More than 100
    // markers means the bundled list is present, not a handful of test roots.
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1)) {
        ++count;
    }
    EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace sablo::auth
