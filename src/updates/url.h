#pragma once
// Web addresses read by the URL standard's rules (WHATWG URL), as far as the update component
// needs them: special schemes (http, https, ws, wss, ftp) are parsed in full, with the host in
// lower case, a default port dropped and dot segments resolved; other schemes keep only their
// scheme. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sablo::updates {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;               // empty when there is none
    std::optional<std::string> host;    // serialized: domains in lower case, IPv6 in brackets
    std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
    std::string path;                   // "/..." for special schemes
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The address to request: everything but the fragment, serialized.
    [[nodiscard]] std::string request_target() const;
};

// The parsed address, or none when the standard's parser fails on `text`.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// True only for https, the service's host exactly, no port, no user name or password and the
// path "/api/desktop/download". The query and the fragment are not looked at.
[[nodiscard]] bool is_trusted_download(const Url& url, std::string_view service_host);

}  // namespace sablo::updates
