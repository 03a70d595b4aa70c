#pragma once
// The update component's two transfers over libcurl: https only, HTTP/1.1, no proxy of any kind,
// no redirects, the system's certificate store (development builds add the stand-in's
// authority and route the service host to it). Both block the calling thread; call them from a
// tasks-pool thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sablo::updates {

struct Response {
    long status = 0;
    std::string body;
};

// GET `url` with a total time-out. A body longer than `max_body` bytes fails the request.
// Fails with a short reason (never shown to the user) on any network or TLS failure.
[[nodiscard]] std::expected<Response, std::string> fetch(const std::string& url,
                                                         long timeout_seconds,
                                                         std::size_t max_body);

struct DownloadHooks {
    // Called for every received chunk with its length and the total length the server
    // announced (none when it announced none). Returning false raises the too-large signal,
    // which ends the download at once.
    std::function<bool(std::size_t chunk, std::optional<std::uint64_t> announced)> on_chunk;
    // Read every 100 milliseconds from the start, also while no byte arrives; true ends the
    // download at once.
    std::function<bool()> cancelled;
};

enum class DownloadStop { failed, too_large, cancelled };

// GET `url` into memory. Only a complete answer with status 200 counts; anything else (network,
// TLS, status, the time-out) is `failed`. The hooks run on the calling thread.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DownloadStop> download(
    const std::string& url, long timeout_seconds, const DownloadHooks& hooks);

}  // namespace sablo::updates
