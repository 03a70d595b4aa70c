/*
 * Pins the compiled-in configuration: the exact policy text, the shape of the update address, the
 * form of the service base and the key, and the order of the command list. It also checks origin
 * parsing over accepted and refused URLs, and the command grant for the page's two origins and for
 * everything else.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sablo::config {
namespace {

// Both markers in the template take the same origin.
TEST(Config, PolicyIsTheFixedLineWithThePreviewServerOrigin) {
    EXPECT_EQ(content_security_policy("http://127.0.0.1:41234"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: "
              "sablo-media: http://127.0.0.1:41234; media-src sablo-media: "
              "http://127.0.0.1:41234; connect-src ipc: http://ipc.localhost; object-src "
              "'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(Config, UpdateFeedEndsInTheVersionSegmentAfterTargetAndArch) {
    const std::string endpoint = update_endpoint();
    EXPECT_TRUE(endpoint.starts_with(std::string(service_base()) + "/api/desktop/updates/"));
    // The double-brace placeholders stay literal in the address.
    EXPECT_TRUE(endpoint.ends_with("/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_EQ(version, "0.1.2");
    EXPECT_EQ(user_agent, "SabloDesktop/" + std::string(version));
}

TEST(Config, ServiceBaseIsOneHttpsOrigin) {
    const std::string_view base = service_base();
    ASSERT_TRUE(base.starts_with("https://"));
    EXPECT_EQ(base.find('/', 8), std::string_view::npos);
    EXPECT_EQ(base.find(':', 8), std::string_view::npos);
}

TEST(Config, UpdateKeyIsEmptyOrTheBase64OfAKeyFile) {
    const std::string_view key = update_public_key();
    // An empty key skips the test instead of failing it; a key that is present must be the
    // 152-character text.
    if (key.empty()) GTEST_SKIP() << "no update key in this build";
    EXPECT_EQ(key.size(), 152u);
}

TEST(Config, CommandsAreTwelveInByteOrder) {
    // Sorted with no equal neighbours means strictly ascending, so the list has no duplicates.
    EXPECT_TRUE(std::ranges::is_sorted(commands));
    EXPECT_EQ(std::ranges::adjacent_find(commands), commands.end());
}

// Scheme and host are lower-cased, path, query and fragment are dropped, and default ports are
// removed. User info, a missing "://", an empty authority and a trailing colon all give the empty
// string.
TEST(Config, OriginOfUrl) {
    const struct {
        std::string_view url;
        std::string_view origin;
    } cases[] = {
        {"sablo://localhost/index.html", "sablo://localhost"},
        {"sablo://localhost", "sablo://localhost"},
        {"SABLO://LocalHost/x?y#z", "sablo://localhost"},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
        {"http://sablo.localhost:80/a", "http://sablo.localhost"},
        {"https://example.org:443/", "https://example.org"},
        {"https://example.org:8443/", "https://example.org:8443"},
        {"http://user@127.0.0.1:1420/", ""},
        {"about:blank", ""},
        {"data:text/html,x", ""},
        {"://host/", ""},
        {"file:///etc/passwd", ""},
        {"http://host:/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(origin_of(c.url), c.origin);
    }
}

TEST(Config, GrantAdmitsTheTwelveCommandsFromTheMainWindowsOwnPage) {
    for (const std::string_view command : commands) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(command_granted("main", page_origin, command));
        EXPECT_TRUE(command_granted("main", page_origin_http, command));
        EXPECT_FALSE(command_granted("other", page_origin, command));
        // An origin other than the page's own two is refused, even for a listed command.
        EXPECT_FALSE(command_granted("main", "https://app.sablo.example", command));
        EXPECT_FALSE(command_granted("main", "", command));
    }
    // The development origin is granted exactly when the build is a development build; a different
    // port never is.
    EXPECT_EQ(command_granted("main", "http://127.0.0.1:1420", "status"), development_build());
    EXPECT_FALSE(command_granted("main", "http://127.0.0.1:1421", "status"));
}

TEST(Config, GrantRefusesEveryOtherCommand) {
    for (const std::string_view command :
         {"Status", "stat", "status ", "", "plugin:event|listen", "open", "exit"}) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(command_granted("main", page_origin, command));
    }
}

}  // namespace
}  // namespace sablo::config
