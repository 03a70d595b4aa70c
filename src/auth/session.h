#pragma once
// The signed-in session: session.json in the data folder (the only state kept between runs), the
// start-up hook that loads it, and the sign_in, sign_out and account commands. The page commands
// with the signatures of main/commands.h are thin wrappers over the *_with forms here, which take
// the service settings and the page opener so that tests can point them elsewhere.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/browser_sign_in.h"
#include "auth/service_client.h"
#include "main/commands.h"
#include "main/secret.h"

namespace sablo::auth {

inline constexpr std::string_view kAlreadyConnected = "Already connected to Sablo.";
inline constexpr std::string_view kFinishFirst = "Finish or cancel the current action first";
inline constexpr std::string_view kSignedOutUnconfirmed =
    "Signed out on this computer. Cloud revocation could not be confirmed; the session expires "
    "within seven days.";
inline constexpr std::string_view kSignedOutText = "Sign in to start editing";
// The refusals of `account`.
inline constexpr std::string_view kAccountSignedOut = "Sign in with Sablo to see your account.";
inline constexpr std::string_view kAccountExpired =
    "Your Sablo session has expired. Sign in again.";
inline constexpr std::string_view kAccountNameTooLong =
    "Sablo sent an account name that is too long to show.";

inline constexpr std::size_t kLongestName = 512;  // bytes of UTF-8
inline constexpr std::string_view kSessionFile = "session.json";
// The written form takes under 100 bytes; anything larger is not a session file.
inline constexpr std::size_t kSessionFileLimit = 4096;

// One session.json record.
struct StoredSession {
    Secret token;
    std::uint64_t expires_at = 0;  // Unix seconds
};

// The written form, byte for byte: {"token":"<token>","expires_at":<digits>}, no white space.
std::string session_file_text(std::string_view token, std::uint64_t expires_at);

// Strict reading: one object, members in any order, others skipped; none when a member is
// missing or given twice, `token` is not a string, or `expires_at` is not a whole number from 0
// to 2^64 - 1 (1.0 and 1e9 are refused). The token's form is not checked here.
std::optional<StoredSession> read_session_file_text(std::string_view text);

// Writes session.json in `folder` (made with its parents when missing), owner-only from before
// the first byte is written. False on any failure; the caller ignores it.
bool write_session_file(const std::filesystem::path& folder, std::string_view token,
                        std::uint64_t expires_at);

// Whole Unix seconds of a wall-clock reading; a reading before 1970 is 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point wall);

// The start-up hook: a well-formed, unexpired session.json becomes the session in Desktop; an
// expired one is deleted; anything else is left alone. Never fails.
void load_session_from(App& app);

// sign_in with the given service and page opener.
Reply sign_in_with(App& app, const ServiceSettings& service,
                   const std::function<bool(std::string_view)>& open_page);
Reply sign_out_with(App& app, const ServiceSettings& service);
Reply account_with(App& app, const ServiceSettings& service);

// The sign-in page opener of development builds with the stand-in switched on: loads the page
// from the stand-in and, like a browser, follows its redirect to the loopback callback on a
// thread of its own. True when the page answered with a redirect to the loopback callback.
bool open_in_stand_in_browser(std::string_view address, const ServiceSettings& service);

}  // namespace sablo::auth
