/*
 * Serves the embedded page's files from a table of brotli-compressed entries. A request is checked
 * for its method, "/" is mapped to the index page, and the path is matched byte for byte against
 * the table by a linear search. A matched entry is decompressed into a buffer of its recorded size
 * and answered with a content type taken from the extension. Every refusal is a bare response, and
 * only HTML gets the security policy.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace sablo::config {
namespace {

struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};

// Looked up by a linear scan that compares the whole extension, dot included and case-sensitively,
// so ".PNG" falls to the default type.
constexpr std::array<TypeEntry, 14> content_types{{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
}};

// A refusal has the status, only the no-store header and an empty body.
PageResponse bare(int status) {
    return {status, {{"Cache-Control", "no-store"}}, {}};
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
    const auto it = std::ranges::find(table, path, &Asset::path);
    return it == table.end() ? nullptr : &*it;
}

// The buffer is exactly the recorded size, so longer output fails the one-shot decode and shorter
// output fails the size check; both give none.
std::optional<std::vector<std::uint8_t>> decompress(const Asset& asset) {
    std::vector<std::uint8_t> out(asset.size);
    std::size_t out_size = out.size();
    const auto result =
        BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot counts only after the last slash: "/dir.v1/file" has no extension and gets
    // octet-stream, while "/a/logo-12345678.png" takes ".png".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& entry : content_types) {
            if (entry.extension == ext) return entry.type;
        }
    }
    return "application/octet-stream";
}

PageResponse answer_page_request(std::span<const Asset> table, std::string_view method,
                                 std::string_view path, std::string_view policy) {
    if (method != "GET" && method != "HEAD") return bare(405);
    // Only "/" is rewritten and nothing else is normalised, so "/assets/../index.html" and "" find
    // no entry.
    if (path == "/") path = "/index.html";
    const Asset* asset = find_asset(table, path);
    if (asset == nullptr) return bare(404);
    auto bytes = decompress(*asset);
    if (!bytes) return bare(500);

    const std::string_view type = content_type_for(path);
    PageResponse response;
    response.headers = {
        {"Content-Type", std::string(type)},
        {"Content-Length", std::to_string(bytes->size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    if (type.starts_with("text/html")) {
        response.headers.emplace_back("Content-Security-Policy", std::string(policy));
    }
    // HEAD keeps every header, Content-Length included, but leaves the body empty.
    if (method == "GET") response.body = std::move(*bytes);
    return response;
}

}  // namespace sablo::config
