#include "updates/transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "auth/stand_in.h"
#include "config/config.h"

namespace sablo::updates {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// curl_global_init is not thread-safe on every build: run it once, first.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// A handle with the settings both transfers share, plus the stand-in route in development
// builds (kept alive beside the handle).
struct Prepared {
    Easy easy;
    std::optional<auth::StandInRoute> route;
};

std::optional<Prepared> prepare(const std::string& url, long timeout_seconds) {
    if (!curl_ready()) return std::nullopt;
    Prepared p{Easy(curl_easy_init()), std::nullopt};
    CURL* h = p.easy.get();
    if (h == nullptr) return std::nullopt;
    const std::string agent(config::user_agent);
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    if (!ok) return std::nullopt;
    // A stand-in that is switched on but cannot be applied must not fall through to the
    // real network.
    p.route = auth::apply_stand_in(h);
    if (!p.route && auth::stand_in()) return std::nullopt;
    return p;
}

struct FetchSink {
    std::string body;
    std::size_t max_body = 0;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FetchSink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->max_body) return 0;
    sink->body.append(data, n);
    return n;
}

struct DownloadSink {
    CURL* easy = nullptr;
    const DownloadHooks* hooks = nullptr;
    std::vector<std::uint8_t> bytes;
    bool too_large = false;
};

std::size_t collect_download(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    const std::size_t n = size * count;
    curl_off_t length = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        announced = static_cast<std::uint64_t>(length);
    }
    if (!sink->hooks->on_chunk(n, announced)) {
        sink->too_large = true;
        return 0;
    }
    sink->bytes.insert(sink->bytes.end(), data, data + n);
    return n;
}

// Drives the transfer, reading `cancelled` on a 100 ms tick from the start.
std::expected<CURLcode, DownloadStop> drive(CURLM* multi, const DownloadSink& sink,
                                            const DownloadHooks& hooks) {
    using namespace std::chrono;
    constexpr auto tick = milliseconds(100);
    auto next_check = steady_clock::now() + tick;
    while (true) {
        int active = 0;
        if (curl_multi_perform(multi, &active) != CURLM_OK)
            return std::unexpected(DownloadStop::failed);
        if (sink.too_large) return std::unexpected(DownloadStop::too_large);
        if (active == 0) break;
        auto now = steady_clock::now();
        if (now >= next_check) {
            if (hooks.cancelled()) return std::unexpected(DownloadStop::cancelled);
            while (next_check <= now) next_check += tick;
        }
        auto wait = duration_cast<milliseconds>(next_check - now).count();
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)),
                            nullptr) != CURLM_OK) {
            return std::unexpected(DownloadStop::failed);
        }
    }
    int left = 0;
    CURLMsg* message = curl_multi_info_read(multi, &left);
    if (message == nullptr || message->msg != CURLMSG_DONE)
        return std::unexpected(DownloadStop::failed);
    return message->data.result;
}

}  // namespace

std::expected<Response, std::string> fetch(const std::string& url, long timeout_seconds,
                                           std::size_t max_body) {
    auto prepared = prepare(url, timeout_seconds);
    if (!prepared) return std::unexpected("the request could not be prepared");
    CURL* h = prepared->easy.get();
    FetchSink sink;
    sink.max_body = max_body;
    if (curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
        return std::unexpected("the request could not be prepared");
    }
    if (auto code = curl_easy_perform(h); code != CURLE_OK) {
        return std::unexpected(curl_easy_strerror(code));
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

std::expected<std::vector<std::uint8_t>, DownloadStop> download(const std::string& url,
                                                                long timeout_seconds,
                                                                const DownloadHooks& hooks) {
    auto prepared = prepare(url, timeout_seconds);
    if (!prepared) return std::unexpected(DownloadStop::failed);
    CURL* h = prepared->easy.get();
    DownloadSink sink{h, &hooks, {}, false};
    Multi multi(curl_multi_init());
    if (!multi || curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_download) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) != CURLE_OK ||
        curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return std::unexpected(DownloadStop::failed);
    }
    auto result = drive(multi.get(), sink, hooks);
    curl_multi_remove_handle(multi.get(), h);
    if (!result) return std::unexpected(result.error());
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (*result != CURLE_OK || status != 200) return std::unexpected(DownloadStop::failed);
    return std::move(sink.bytes);
}

}  // namespace sablo::updates
