/*
 * Checks the shared helpers: token drawing and shape, base64url without padding, SHA-256 of bytes
 * against the same bytes in a file, the strict JSON rules in both key modes, the whole-number
 * split, and the folder of the running test binary.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sablo/paths.h"
#include "sablo/sha256.h"
#include "sablo/strict_json.h"
#include "sablo/token.h"

namespace sablo {
namespace {

TEST(Token, RandomTokensAreTokensAndDiffer) {
    const std::string a = random_token();
    const std::string b = random_token();
    EXPECT_TRUE(is_token(a));
    EXPECT_TRUE(is_token(b));
    // Two draws of 32 random bytes are not expected to collide, so equal tokens point to a fixed
    // or failing source.
    EXPECT_NE(a, b);
}

TEST(Token, IsTokenRule) {
    const struct {
        std::string text;
        bool token;
    } cases[] = {
        {std::string(43, 'A'), true},
        {std::string(42, 'a') + "-", true},
        {std::string(42, 'a') + "_", true},
        {std::string(42, 'a'), false},
        {std::string(44, 'a'), false},
        {std::string(42, 'a') + "=", false},
        {std::string(42, 'a') + "+", false},
        {std::string(42, 'a') + "/", false},
        {"", false},
    };
    // '-' and '_' belong to the alphabet; lengths 42 and 44, the padding '=' and the standard
    // base64 '+' and '/' do not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_token(c.text), c.token);
    }
}

TEST(Base64Url, KnownValuesWithoutPadding) {
    const struct {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    // No '=' is added: one byte gives two characters and two bytes give three. Bytes FB FF give
    // indices 62, 63 and 60, that is '-', '_' and '8'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::span bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(base64url(bytes), c.out);
    }
}

TEST(Sha256, BytesAndFileAgree) {
    const std::string abc = "abc";
    const auto digest =
        sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    // The well-known SHA-256 of "abc".
    EXPECT_EQ(to_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto path = std::filesystem::temp_directory_path() / "sablo-common-sha.txt";
    std::ofstream(path) << abc;
    EXPECT_EQ(sha256_file_hex(path), to_hex(digest));
    std::filesystem::remove(path);
    // Once the file is removed, opening fails and the digest is none.
    EXPECT_EQ(sha256_file_hex(path), std::nullopt);
}

TEST(StrictJson, AcceptsAndRefuses) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {R"(  {"a":[{"b":1},{"b":2}]}  )", true},
        {R"({"a":{"b":1},"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"b":1}})", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {R"({"a":1)", false},
        {"", false},
        {std::string("{\"a\":1}\0x", 9), false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string("{\"a\":1} \0 ", 10), false},
        {std::string("\0{\"a\":1}", 8), false},
        {std::string("{\"a\":\"\0\"}", 9), false},
        {"\xEF\xBB\xBF{\"a\":1}", false},
        {" \xEF\xBB\xBF{\"a\":1}", false},
        {"{\"a\":\"\xEF\xBB\xBF\"}", true},
    };
    // The same key in two different objects passes, a repeat inside one object fails at any depth,
    // anything after the value fails, a NUL fails anywhere, and a byte-order mark fails before the
    // value but passes inside a string.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(parse_strict(c.text).has_value(), c.ok);
    }
}

TEST(StrictJson, WhereTheLaterOfTwoKeysCountsOnlyRepeatedKeysPass) {
    const auto later = [](std::string_view text) {
        return parse_strict(text, RepeatedKeys::later_counts);
    };
    // The later value wins at every depth, while the NUL, byte-order mark, trailing-text and
    // empty-input rules still hold.
    EXPECT_EQ(later(R"({"a":1,"b":{"c":1,"c":2},"a":3})"),
              (nlohmann::json{{"a", 3}, {"b", {{"c", 2}}}}));
    const std::string refused[] = {std::string("{\"a\":1}\0x", 9), "\xEF\xBB\xBF{\"a\":1}",
                                   R"({"a":1} x)", ""};
    for (const std::string& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(later(text));
    }
}

TEST(StrictJson, WholeNumbersAndFractionsStayApart) {
    EXPECT_TRUE(is_whole_number(*parse_strict("5")));
    EXPECT_TRUE(is_whole_number(*parse_strict("-5")));
    EXPECT_FALSE(is_whole_number(*parse_strict("5.0")));
    EXPECT_FALSE(is_whole_number(*parse_strict("5e0")));
    EXPECT_FALSE(is_number(*parse_strict("true")));
}

TEST(Paths, ExecutableDirHoldsTheTestBinary) {
    const auto dir = executable_dir();
    ASSERT_TRUE(dir.has_value());
    // Assumes the test binary is named common_tests.
    EXPECT_TRUE(std::filesystem::exists(*dir / "common_tests"));
}

}  // namespace
}  // namespace sablo
