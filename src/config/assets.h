#pragma once
// The embedded page: every file of the page's build, compressed with brotli, in a table keyed by
// URL path ("/index.html", "/assets/index-1a2b3c4d.js", ...). An entry is decompressed only when
// it is requested. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sablo::config {

struct Asset {
    std::string_view path;                 // URL path, starting with "/"
    std::span<const std::uint8_t> brotli;  // the compressed bytes, in read-only data
    std::size_t size;                      // the size once decompressed
};

// The table compiled into this program (sablo_page_assets), sorted by path.
std::span<const Asset> page_assets();

// The entry of `table` for `path`, or none.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The decompressed bytes, or none when the data is not valid brotli of the recorded size.
std::optional<std::vector<std::uint8_t>> decompress(const Asset& asset);

// The content type of a served file, by its extension ("text/html; charset=utf-8", ...).
std::string_view content_type_for(std::string_view path);

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
    std::vector<std::uint8_t> body;
};

// The answer to a request for `path` (the URL's path, without query or fragment) of the page's
// origin: the asset with its content type, and `policy` as Content-Security-Policy on HTML.
// "/" is the index page. 404 for a path not in the table, 405 for a method other than GET and
// HEAD, 500 for an entry that does not decompress. Every answer is marked no-store.
PageResponse answer_page_request(std::span<const Asset> table, std::string_view method,
                                 std::string_view path, std::string_view policy);

}  // namespace sablo::config
