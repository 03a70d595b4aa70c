/*
 * Sends one HTTPS POST per call through a fresh curl easy handle limited to HTTPS, HTTP/1.1, TLS
 * 1.2 to 1.3 and the compiled-in roots, with proxies and redirects off. post_service gets the
 * handle from http_client, attaches headers, the optional route and the two callbacks, and
 * performs the transfer. on_header and on_body fill one Transfer, which post_service then reads to
 * choose between the body and one fixed sentence. The request text and the bearer line are wiped
 * after use.
 */
#include "auth/service_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "auth/public_roots.h"
#include "auth/service_origin.h"
#include "auth/stand_in.h"
#include "auth/wipe.h"

namespace sablo::auth {
namespace {

// What one transfer saw. `head_complete` is set at the blank line after the final status line
// and its headers; before that, any failure means the service was not reached.
struct Transfer {
    // Overwritten by each status line, so after an informational answer it holds the final status;
    // stays 0 when no status line arrived or it did not parse.
    long status = 0;
    bool head_complete = false;
    bool too_large = false;
    std::string body;
};

long status_of(std::string_view line) {
    // "HTTP/1.1 200 OK": the three digits after the first space.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long code = 0;
    // from_chars stops at the first non-digit, so "HTTP/1.1 204 No Content" gives 204; on a parse
    // failure `code` keeps 0.
    std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
    return code;
}

bool interim(long status) {
    // 101 is not skipped here, so it counts as a final answer outside 200 to 299.
    return status >= 100 && status < 200 && status != 101;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer.status = status_of(line);
    } else if (line == "\r\n" || line == "\n") {
        // An informational answer is followed by the real one; the client waits for that.
        if (interim(transfer.status)) return line.size();
        // A returned count other than the line's length makes curl abort, so a non-2xx answer
        // stops before its body, with head_complete already set so that post_service reports the
        // status rather than unreachability.
        transfer.head_complete = true;
        // The body of an answer outside 200 to 299 is not read.
        if (transfer.status < 200 || transfer.status > 299) return 0;
    }
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t piece = size * count;
    // The cap is on the running total: with 8000 bytes held, a 500-byte piece gives 8500 > 8192
    // and fails, while a body of exactly 8192 bytes passes.
    if (transfer.body.size() + piece > kAnswerLimit) {
        transfer.too_large = true;
        return 0;  // stops the transfer
    }
    transfer.body.append(data, piece);
    return piece;
}

// A redirect, never followed, falls into the last, general sentence, as does status 0.
std::string status_sentence(long status) {
    if (status == 401 || status == 403) return std::string(kDenied);
    if (status == 429) return std::string(kTooManyAttempts);
    return std::string(kNotAuthorized);
}

// Owns a header list; the Authorization line is wiped before the list is freed.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    // Every line is wiped, not only the Authorization line, because the list holds its own copies
    // of the strings.
    ~HeaderList() {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            wipe_bytes(item->data, std::char_traits<char>::length(item->data));
        }
        curl_slist_free_all(list);
    }
    bool add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so `list`
        // keeps it and the destructor still wipes and frees it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

bool set_headers(HeaderList& headers, std::optional<std::string_view> token) {
    // "Expect:" with no value keeps curl from waiting for a 100 Continue.
    if (!headers.add("Accept: */*") || !headers.add("Content-Type: application/json") ||
        !headers.add("Expect:")) {
        return false;
    }
    if (!token) return true;
    std::string line = "Authorization: Bearer ";
    line += *token;
    const bool added = headers.add(line);
    // The local copy is wiped whether or not the add succeeded.
    wipe(line);
    return added;
}

std::string address(const ServiceSettings& settings, std::string_view endpoint) {
    std::string url = settings.base;
    url += "/api/desktop/";
    url += endpoint;
    return url;
}

}  // namespace

ServiceSettings build_service_settings() {
    ServiceSettings settings;
    settings.base = std::string(service_base());
    settings.trusted_pem = std::string(public_roots_pem());
    if (auto local = stand_in()) {
        settings.trusted_pem += "\n";
        settings.trusted_pem += local->ca_pem;
        settings.connect_to = std::move(local->connect_to);
    }
    return settings;
}

HttpClient::~HttpClient() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<HttpClient, std::string> http_client(const ServiceSettings& settings) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string(kNoSecureConnection));
    // The handle is owned before any option is set, so every early return below still releases it.
    HttpClient client(curl);
    // CURL_BLOB_COPY makes curl take its own copy of the PEM, so `settings` need not outlive the
    // handle.
    curl_blob roots{const_cast<char*>(settings.trusted_pem.data()), settings.trusted_pem.size(),
                    CURL_BLOB_COPY};
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // TLS 1.2 at least, 1.3 at most (CURL_SSLVERSION_MAX_TLSv1_3 is TLSv1_3 shifted by 16).
    const long tls_versions = long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16);
    set(CURLOPT_SSLVERSION, tls_versions);
    // Only the compiled-in roots: no CA file, no CA folder, no native store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy string turns off every proxy, the environment's included.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    set(CURLOPT_USERAGENT, "SabloDesktop/0.1.2");
    if (!ok) return std::unexpected(std::string(kNoSecureConnection));
    return client;
}

std::expected<std::string, std::string> post_service(const ServiceSettings& settings,
                                                     std::string_view endpoint,
                                                     const nlohmann::json& body,
                                                     std::optional<std::string_view> token) {
    auto client = http_client(settings);
    if (!client) return std::unexpected(std::move(client.error()));
    CURL* curl = static_cast<CURL*>(client->handle());

    // nlohmann's objects keep their keys sorted, so this is the byte order the service expects.
    std::string text = body.dump();
    HeaderList headers;
    curl_slist* connect_to = nullptr;
    if (!settings.connect_to.empty()) {
        connect_to = curl_slist_append(nullptr, settings.connect_to.c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> route(connect_to,
                                                                            curl_slist_free_all);
    Transfer transfer;
    const std::string url = address(settings, endpoint);
    // A failed append leaves `route` null while connect_to is non-empty, which turns `ok` false
    // instead of connecting to the host itself.
    bool ok = set_headers(headers, token) && (settings.connect_to.empty() || route != nullptr);
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPHEADER, headers.list);
    if (route) set(CURLOPT_CONNECT_TO, route.get());
    set(CURLOPT_POSTFIELDS, text.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (!ok) {
        wipe(text);
        return std::unexpected(std::string(kNoSecureConnection));
    }

    const CURLcode result = curl_easy_perform(curl);
    wipe(text);
    // Checked first: without a complete head, the connection, handshake or time-out failed before
    // any answer, whatever `result` says.
    if (!transfer.head_complete) return std::unexpected(std::string(kUnreachable));
    // Checked before `result`, which is an error here because on_header aborted the body.
    if (transfer.status < 200 || transfer.status > 299) {
        return std::unexpected(status_sentence(transfer.status));
    }
    // A 2xx head whose body then failed or passed the limit: the partial body is wiped.
    if (result != CURLE_OK || transfer.too_large) {
        wipe(transfer.body);
        return std::unexpected(std::string(kInvalidResponse));
    }
    return std::move(transfer.body);
}

}  // namespace sablo::auth
