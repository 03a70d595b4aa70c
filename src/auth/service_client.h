#pragma once
// The service client: one HTTPS POST with a JSON body to service_base + "/api/desktop/" +
// endpoint, an optional bearer token, a small JSON answer, and every failure mapped to one fixed
// sentence. A fresh client (and connection) per call; no cookie, cache, retry or shared state.
// Calls block the calling thread (a task-pool thread) for at most the total time-out.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/wipe.h"
#include "sablo/strict_json.h"

namespace sablo::auth {

inline constexpr std::string_view kNoSecureConnection = "Unable to create secure connection";
inline constexpr std::string_view kUnreachable =
    "Sablo could not be reached. Connect to the internet and try again.";
inline constexpr std::string_view kDenied =
    "Sablo denied access. Sign in again or contact support.";
inline constexpr std::string_view kTooManyAttempts =
    "Too many attempts. Please try again in a minute.";
inline constexpr std::string_view kNotAuthorized =
    "Sablo could not authorize this request. Please try again later.";
inline constexpr std::string_view kInvalidResponse = "Invalid Sablo response";

inline constexpr std::size_t kAnswerLimit = 8192;  // bytes of answer body, as received

// Where the client goes and whom it trusts. The build's own settings come from
// build_service_settings(); tests make their own (the stand-in, shorter time-outs).
struct ServiceSettings {
    std::string base;         // "https://host", no port, path or trailing slash
    std::string trusted_pem;  // the only certificate authorities trusted, PEM
    std::string connect_to;   // CURLOPT_CONNECT_TO entry, or empty to connect to the host itself
    std::chrono::milliseconds connect_timeout{10'000};  // TCP connection and TLS handshake
    std::chrono::milliseconds total_timeout{20'000};    // the whole request and answer
};

// The settings of this build: service_base and the public web roots compiled in from Debian's
// ca-certificates, plus, in development builds with the stand-in switched on, the stand-in's
// certificate authority and route. Reads the environment each call. Any thread.
ServiceSettings build_service_settings();

// An owned client for one call (a curl easy handle set up as the service's client settings
// require). Move-only; releasing it releases the handle and its connection.
class HttpClient {
  public:
    HttpClient(HttpClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    HttpClient& operator=(HttpClient&&) = delete;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    void* handle() const { return handle_; }  // CURL*

  private:
    friend std::expected<HttpClient, std::string> http_client(const ServiceSettings&);
    explicit HttpClient(void* handle) : handle_(handle) {}
    void* handle_;
};

// Builds the client, or fails with "Unable to create secure connection".
std::expected<HttpClient, std::string> http_client(const ServiceSettings& settings);

// Sends the POST and gives the body of a 2xx answer as received (at most 8192 bytes), or one of
// the sentences above. `token`, when given, goes in "Authorization: Bearer <token>" and is wiped
// from the client's memory afterwards. The body is written compactly with keys in byte order.
std::expected<std::string, std::string> post_service(const ServiceSettings& settings,
                                                     std::string_view endpoint,
                                                     const nlohmann::json& body,
                                                     std::optional<std::string_view> token);

// The answer decoded as T: T::from_answer(json) gives the record or none when a field is missing
// or of the wrong type. Strict JSON (one value, no duplicate keys, nothing after it); unknown keys
// are the record's to ignore. Undecodable answers fail with "Invalid Sablo response".
template <class T>
std::expected<T, std::string> call_service(const ServiceSettings& settings,
                                           std::string_view endpoint, const nlohmann::json& body,
                                           std::optional<std::string_view> token) {
    auto raw = post_service(settings, endpoint, body, token);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // The answer may carry a secret (the session token): no copy outlives the decoding.
    auto value = parse_strict(*raw);
    wipe(*raw);
    if (!value) return std::unexpected(std::string(kInvalidResponse));
    auto answer = T::from_answer(*value);
    wipe(*value);
    if (!answer) return std::unexpected(std::string(kInvalidResponse));
    return std::move(*answer);
}

// An answer whose content is not used: any JSON value.
struct AnyAnswer {
    static std::optional<AnyAnswer> from_answer(const nlohmann::json&) { return AnyAnswer{}; }
};

}  // namespace sablo::auth
