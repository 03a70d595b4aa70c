#pragma once
// Browser sign-in: opens the service's sign-in page in the browser, waits on a loopback listener
// (127.0.0.1, a port the system picks) for the browser to come back with a one-time code and the
// attempt's state, and exchanges the code with its proof key (S256) for a session. No password
// passes through the program. Blocks the calling task thread for up to the 300-second deadline
// plus the exchange.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/service_client.h"
#include "main/secret.h"

namespace sablo::auth {

inline constexpr std::string_view kCallbackUnavailable = "Unable to open browser sign-in callback";
inline constexpr std::string_view kSignInUnstartable = "Unable to start sign-in";
inline constexpr std::string_view kBrowserUnavailable = "Unable to open your browser";
inline constexpr std::string_view kSignInTimedOut = "Sign-in timed out. Please try again.";
inline constexpr std::string_view kCallbackFailed = "Sign-in callback failed";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kInvalidSession = "Invalid Sablo session";

inline constexpr std::chrono::seconds kSignInDeadline{300};
inline constexpr std::chrono::seconds kConnectionReadLimit{2};
inline constexpr std::chrono::seconds kConnectionReplyLimit{2};
inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::uint64_t kLongestSession = 604800;  // seconds: seven days

// The `token` endpoint's answer. The token is wiped when the Session is released.
struct Session {
    Secret access_token;
    std::uint64_t expires_in = 0;  // seconds from now

    // Decodes {"access_token": string, "expires_in": whole number >= 0} (other keys ignored), or
    // the same two values as a two-element array; none for anything else.
    static std::optional<Session> from_answer(const nlohmann::json& value);
};

// What an attempt needs from outside: where the service is, how the page is opened (true when
// the opener ran and reported success; it is called once, on the attempt's thread), and the
// monotonic clock that the deadline and the per-connection limits are read on.
struct SignInEnvironment {
    ServiceSettings service;
    std::function<bool(std::string_view address)> open_page;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// One sign-in attempt: a Session whose token has the token form and whose lifetime is 1 to
// 604800 seconds, or one of the sentences above or of the service client. The listener is closed
// and the verifier wiped on every way out.
std::expected<Session, std::string> browser_sign_in(const SignInEnvironment& environment);

// The pieces of the attempt, exposed for their tests.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded byte form: letters, digits and *-._ stay, space is "+",
// every other byte "%XX" with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// Form data decoding: pieces at "&", empty ones skipped, name and value split at the first "=",
// "+" read as a space, percent escapes decoded, invalid UTF-8 replaced with U+FFFD.
FormPairs form_decode(std::string_view query);

// True when some pair is exactly ("error", "access_denied").
bool is_access_denied(const FormPairs& pairs);

// The first pair whose key is "code", or none.
std::optional<std::string> find_code(const FormPairs& pairs);

// S256: SHA-256 of the verifier's ASCII bytes as unpadded base64url.
std::string challenge_of(std::string_view verifier);

// The judgement of one callback request head.
struct CallbackCancelled {};
struct CallbackInvalid {};
struct CallbackCode {
    std::string code;
};
using CallbackOutcome = std::variant<CallbackInvalid, CallbackCancelled, CallbackCode>;
CallbackOutcome judge_callback(std::string_view head, int port, std::string_view state);

// The plain-text HTTP reply for an outcome, byte for byte.
std::string callback_reply(const CallbackOutcome& outcome);

}  // namespace sablo::auth
