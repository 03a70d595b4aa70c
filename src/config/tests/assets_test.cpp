/*
 * Checks the compiled page table and the request answers against the fixture page under
 * src/config/tests/page, whose table holds two files. Each test compares decompressed or served
 * bytes with the source file read from disk. Headers are read through a helper, so an absent
 * header compares as a plain value.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sablo::config {
namespace {

// An unreadable file yields an empty string, which then fails the byte comparison rather than the
// read.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(SABLO_SOURCE_DIR) + "/src/config/tests/page/" + relative,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header(const PageResponse& r, std::string_view name) {
    for (const auto& [key, value] : r.headers) {
        if (key == name) return value;
    }
    return "<none>";
}

TEST(Assets, TableHoldsEveryFileCompressedAndSortedByPath) {
    const auto table = page_assets();
    // The table is sorted by path, so "/assets/app.js" comes before "/index.html".
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].path, "/assets/app.js");
    EXPECT_EQ(table[1].path, "/index.html");
    for (const Asset& asset : table) {
        SCOPED_TRACE(asset.path);
        const auto bytes = decompress(asset);
        ASSERT_TRUE(bytes);
        // substr(1) drops the leading slash to name the source file.
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
                  source_file(std::string(asset.path.substr(1))));
    }
}

TEST(Assets, CorruptEntryDoesNotDecompress) {
    const Asset& real = *find_asset(page_assets(), "/index.html");
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    // Bytes that are not brotli fail the decode. Real data with a recorded size one larger
    // decodes, but then fails the size check.
    EXPECT_FALSE(decompress(Asset{real.path, junk, real.size}));
    EXPECT_FALSE(decompress(Asset{real.path, real.brotli, real.size + 1}));
}

TEST(Assets, IndexPageCarriesThePolicyAndItsType) {
    // Both "/" and "/index.html" must give the index page, with the policy passed through
    // unchanged.
    for (const std::string_view path : {"/", "/index.html"}) {
        SCOPED_TRACE(path);
        const auto r = answer_page_request(page_assets(), "GET", path, "default-src 'self'");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'");
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), source_file("index.html"));
    }
}

TEST(Assets, ScriptIsServedWithoutPolicy) {
    const auto r = answer_page_request(page_assets(), "GET", "/assets/app.js", "x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
    // Content-Length is the decompressed size, not the compressed one.
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(source_file("assets/app.js").size()));
}

TEST(Assets, HeadGivesTheHeadersWithoutBody) {
    const auto r = answer_page_request(page_assets(), "HEAD", "/index.html", "x");
    EXPECT_EQ(r.status, 200);
    // HEAD reports the full length yet carries an empty body.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(source_file("index.html").size()));
}

// Paths match only exactly: a folder prefix, other letter case, "..", and the empty path all find
// nothing.
TEST(Assets, RefusalsAreBareAndUncached) {
    const struct {
        std::string_view method, path;
        int status;
    } cases[] = {
        {"GET", "/missing.js", 404},
        {"GET", "/assets/", 404},
        {"GET", "/INDEX.HTML", 404},
        {"GET", "/assets/../index.html", 404},
        {"GET", "", 404},
        {"POST", "/index.html", 405},
        {"OPTIONS", "/", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        const auto r = answer_page_request(page_assets(), c.method, c.path, "x");
        EXPECT_EQ(r.status, c.status);
        // A refusal holds the no-store header and nothing else.
        EXPECT_EQ(r.headers, (decltype(r.headers){{"Cache-Control", "no-store"}}));
        EXPECT_TRUE(r.body.empty());
    }
}

// The extension is taken only after the last slash; a path without one falls back to octet-stream.
TEST(Assets, ContentTypes) {
    const struct {
        std::string_view path, type;
    } cases[] = {
        {"/a.css", "text/css; charset=utf-8"},
        {"/a/logo-12345678.png", "image/png"},
        {"/s.jpg", "image/jpeg"},
        {"/x.svg", "image/svg+xml"},
        {"/noext", "application/octet-stream"},
        {"/dir.v1/file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

}  // namespace
}  // namespace sablo::config
