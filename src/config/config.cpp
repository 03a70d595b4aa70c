/*
 * Supplies the compiled-in settings: build values are passed through as they are, the policy
 * template gets the preview server's origin, and the update address is joined to the service base.
 * URLs are reduced to lower-cased origins so that the command grant can compare them.
 */
#include "config/config.h"

#include <algorithm>

#include "build_settings.h"

namespace sablo::config {
namespace {

// Each "{media}" marker is replaced by the preview server's origin.
constexpr std::string_view policy_template =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: sablo-media: {media}; media-src sablo-media: {media}; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A scheme must begin with an ASCII letter; later characters may also be digits, "+", "-" or ".".
bool is_scheme_char(char c, bool first) {
    const char l = ascii_lower(c);
    if (l >= 'a' && l <= 'z') return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string_view identifier() {
    return build::identifier;
}
std::string_view service_base() {
    return build::service_base;
}
bool development_build() {
    return build::development;
}
std::string_view update_public_key() {
    return build::update_public_key;
}

std::string content_security_policy(std::string_view media_origin) {
    std::string policy;
    std::string_view rest = policy_template;
    constexpr std::string_view marker = "{media}";
    for (auto at = rest.find(marker); at != std::string_view::npos; at = rest.find(marker)) {
        policy.append(rest.substr(0, at)).append(media_origin);
        rest.remove_prefix(at + marker.size());
    }
    policy.append(rest);
    return policy;
}

std::string update_endpoint() {
    return std::string(service_base()).append(update_endpoint_path);
}

std::string origin_of(std::string_view url) {
    std::size_t i = 0;
    while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
    // No scheme, or no "://" after it (as in "about:blank" or "://host/"), gives the empty origin.
    if (i == 0 || url.substr(i, 3) != "://") return {};
    std::string scheme(url.substr(0, i));
    std::ranges::transform(scheme, scheme.begin(), ascii_lower);
    std::string_view authority = url.substr(i + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    std::string host(authority);
    std::ranges::transform(host, host.begin(), ascii_lower);
    if ((scheme == "http" && host.ends_with(":80")) ||
        (scheme == "https" && host.ends_with(":443"))) {
        host.erase(host.rfind(':'));
    }
    if (host.empty() || host.back() == ':') return {};
    return scheme + "://" + host;
}

bool command_granted(std::string_view window_label, std::string_view origin,
                     std::string_view command) {
    if (window_label != window.label) return false;
    if (std::ranges::find(commands, command) == commands.end()) return false;
    if (origin == page_origin || origin == page_origin_http) return true;
    return development_build() && origin == origin_of(development_url);
}

}  // namespace sablo::config
