#include "updates/url.h"

#include <gtest/gtest.h>

namespace sablo::updates {
namespace {

constexpr std::string_view kHost = "app.sablo.example";

TEST(TrustedDownload, FollowsTheAddressRules) {
    struct Case {
        const char* url;
        bool trusted;
    };
    const Case cases[] = {
        {"https://app.sablo.example/api/desktop/download", true},
        {"https://app.sablo.example:443/api/desktop/download", true},
        {"https://app.sablo.example/api/desktop/download?version=0.2.0", true},
        {"https://app.sablo.example/api/desktop/download#notes", true},
        {"https://APP.Sablo.Example/api/desktop/download", true},
        {"HTTPS://app.sablo.example/api/desktop/download", true},
        {"https://app.sablo.example:8443/api/desktop/download", false},
        {"http://app.sablo.example/api/desktop/download", false},
        {"https://app.sablo.example/api/desktop/download/", false},
        {"https://user@app.sablo.example/api/desktop/download", false},
        {"https://:secret@app.sablo.example/api/desktop/download", false},
        {"https://user:secret@app.sablo.example/api/desktop/download", false},
        // The standard's own rewrites: they decide what is requested, so they decide trust.
        {"https://@app.sablo.example/api/desktop/download", true},
        {"  https://app.sablo.example/api/desk\ttop/download\n", true},
        {"https:app.sablo.example/api/desktop/download", true},
        {"https:\\\\app.sablo.example\\api\\desktop\\download", true},
        {"https://app.sablo.example/api/desktop/./download", true},
        {"https://app.sablo.example/api/x/../desktop/%2e/download", true},
        {"https://app.sablo.ex%61mple/api/desktop/download", true},
        {"https://app.sablo.example:0443/api/desktop/download", true},
        {"https://app.sablo.example:/api/desktop/download", true},
        // Look-alikes that must never pass.
        {"https://app.sablo.example./api/desktop/download", false},
        {"https://app.sablo.example.evil.test/api/desktop/download", false},
        {"https://evil.test/app.sablo.example/api/desktop/download", false},
        {"https://app.sablo.example@evil.test/api/desktop/download", false},
        {"https://app.sablo.example/api/desktop/%64ownload", false},
        {"https://app.sablo.example/api/desktop/download%2F", false},
        {"https://app.sablo.example/API/desktop/download", false},
        {"https://app.sablo.example//api/desktop/download", false},
        {"https://app.sablo.example/api/desktop/download/..", false},
        {"https://\xef\xbd\x81pp.sablo.example/api/desktop/download", false},
        {"https://127.0.0.1/api/desktop/download", false},
        {"wss://app.sablo.example/api/desktop/download", false},
        {"file:///api/desktop/download", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_url(c.url);
        EXPECT_EQ(url && is_trusted_download(*url, kHost), c.trusted);
    }
}

TEST(ParseUrl, RefusesWhatTheStandardRefuses) {
    for (const char* text :
         {"", "app.sablo.example/api", "https://", "https:///", "https://user@/path",
          "https://app.sablo.example:65536/", "https://app.sablo.example:44x/",
          "https://exa mple.com/", "https://exa%20mple.com/", "https://[::1/", "https://1.2.3.256/",
          "https://0x100000000/", "1https://app.sablo.example/",
          // Punycode labels that decode to nothing valid: a control, nothing, plain ASCII, a
          // code point past U+10FFFF (and one past 2^32), an unfinished number, a digit that is not
          // one.
          "https://xn--a/", "https://XN--A.example/", "https://app.xn--.example/",
          "https://xn--abc-/", "https://xn--99999a/", "https://xn--99999999999a/",
          "https://xn--zz/", "https://xn--ab_c/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url(text).has_value());
    }
}

TEST(ParseUrl, SerializesHostsAndPaths) {
    struct Case {
        const char* input;
        const char* request_target;
    };
    const Case cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"https://example.com:443/a/../b?q=1#frag", "https://example.com/b?q=1"},
        {"https://example.com:8443/a b", "https://example.com:8443/a%20b"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://[0:0::1]:444/", "https://[::1]:444/"},
        {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https://example.com/a/./b/../c/", "https://example.com/a/c/"},
        {"https://example.com?x='y'", "https://example.com/?x=%27y%27"},
        {"https://xn--bcher-kva.Example/", "https://xn--bcher-kva.example/"},
        {"https://a.xn--ls8h/", "https://a.xn--ls8h/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->request_target(), c.request_target);
    }
}

}  // namespace
}  // namespace sablo::updates
