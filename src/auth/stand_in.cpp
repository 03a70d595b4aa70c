#include "auth/stand_in.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "auth/service_origin.h"
#include "sablo/files.h"

namespace sablo::auth {
#ifdef SABLO_STAND_IN_CA_FILE
namespace {

// None for an unset variable. from_chars must consume the whole text, so a sign, white space,
// trailing characters or a value too big for int are refused, as are 0 and anything above 65535.
std::optional<int> port_from(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    int port = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), port);
    if (error != std::errc{} || end != view.data() + view.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

}  // namespace
#endif

std::optional<StandIn> stand_in() {
#ifdef SABLO_STAND_IN_CA_FILE
    const auto port = port_from(std::getenv("SABLO_STAND_IN_PORT"));
    if (!port) return std::nullopt;
    const char* ca_override = std::getenv("SABLO_STAND_IN_CA");
    const std::string ca_path =
        ca_override != nullptr && *ca_override != '\0' ? ca_override : SABLO_STAND_IN_CA_FILE;
    auto ca = read_whole_file(ca_path);
    if (!ca) return std::nullopt;
    return StandIn{std::string(service_host()) + "::127.0.0.1:" + std::to_string(*port),
                   std::move(*ca)};
#else
    return std::nullopt;
#endif
}

StandInRoute& StandInRoute::operator=(StandInRoute&& other) noexcept {
    if (this != &other) {
        // Frees the list this route already holds before taking the other's; the self-check keeps
        // a route from freeing the list it is about to keep.
        curl_slist_free_all(static_cast<curl_slist*>(list_));
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

StandInRoute::~StandInRoute() {
    curl_slist_free_all(static_cast<curl_slist*>(list_));
}

std::optional<StandInRoute> apply_stand_in(void* curl) {
    const auto local = stand_in();
    if (!local) return std::nullopt;
    // CURL_BLOB_COPY: the handle keeps its own copy of the certificate.
    curl_blob blob{const_cast<char*>(local->ca_pem.data()), local->ca_pem.size(), CURL_BLOB_COPY};
    curl_slist* list = curl_slist_append(nullptr, local->connect_to.c_str());
    if (list == nullptr) return std::nullopt;
    StandInRoute owner(list);
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, list) != CURLE_OK) {
        return std::nullopt;
    }
    return owner;
}

}  // namespace sablo::auth
