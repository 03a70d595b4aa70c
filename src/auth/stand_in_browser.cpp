// The stand-in "browser" of development builds: loads the sign-in page from the stand-in service
// and follows its redirect to the loopback callback, so that a local run signs in with no real
// browser and no real service. Release builds compile it to a refusal.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "auth/session.h"

namespace sablo::auth {

#ifdef SABLO_STAND_IN_CA_FILE
namespace {

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The redirect target of the sign-in page, when it is the loopback callback.
std::optional<std::string> load_page(std::string_view address, const ServiceSettings& service) {
    auto client = http_client(service);
    if (!client) return std::nullopt;
    CURL* curl = static_cast<CURL*>(client->handle());
    const std::string url(address);
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> route(
        curl_slist_append(nullptr, service.connect_to.c_str()), curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    char* location = nullptr;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 302 ||
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
        return std::nullopt;
    }
    std::string target(location);
    if (!target.starts_with("http://127.0.0.1:")) return std::nullopt;
    return target;
}

void visit_callback(const std::string& url) {
    Curl curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(curl.get());
}

}  // namespace

bool open_in_stand_in_browser(std::string_view address, const ServiceSettings& service) {
    auto callback = load_page(address, service);
    if (!callback) return false;
    // The callback is answered only once the opener has returned, like a real browser's tab.
    // One visit at a time; the last one is joined at exit.
    static std::mutex mutex;
    static std::jthread visit;
    std::lock_guard hold(mutex);
    visit = std::jthread([url = std::move(*callback)] { visit_callback(url); });
    return true;
}
#else
bool open_in_stand_in_browser(std::string_view, const ServiceSettings&) {
    return false;
}
#endif

}  // namespace sablo::auth
