/*
 * Tests of minisign public-key parsing and signature checking, using keys and signatures made by
 * the minisign tool. One key pair is made for the whole suite in a shared temporary folder,
 * because each key made runs an external command. The tests sign a fixed message and check that a
 * changed message, another key, an edited trusted comment and malformed signature files are all
 * refused, while prehashed and legacy signatures are accepted.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "fixtures.h"

namespace sablo::updates {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The signature file with one line replaced, as base64 text again.
std::string with_line(const std::string& signature_base64, std::size_t index,
                      const std::string& line) {
    // Decoded base64 is shorter than its text, so the text's size always leaves room.
    std::vector<std::uint8_t> raw(signature_base64.size());
    std::size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), signature_base64.data(), signature_base64.size(),
                      nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    std::string text(raw.begin(), raw.begin() + static_cast<long>(length));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each line is kept without its newline; the lines are then joined back with a newline after
    // each one.
    for (auto end = text.find('\n'); end != text.npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // at throws when the file has fewer lines than index.
    lines.at(index) = line;
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    return testing::base64_of(bytes_of(joined));
}

class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Heap objects let the folder and keys last across every test of the suite. The keys are
        // deleted before the folder whose files they name.
        folder_ = new TempDir;
        keys_ = new testing::KeyPair(testing::make_key_pair(folder_->path()));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete folder_;
    }
    // value() throws if the key fails to parse, failing the test at once.
    static PublicKey key() { return parse_public_key(keys_->public_key).value(); }

    static inline TempDir* folder_ = nullptr;
    static inline testing::KeyPair* keys_ = nullptr;
    const std::vector<std::uint8_t> message_ = bytes_of("the update archive");
};

TEST_F(Minisign, ThePublicKeyIsThe152CharacterTextOfTheKeyFile) {
    EXPECT_EQ(keys_->public_key.size(), 152u);
    EXPECT_TRUE(parse_public_key(keys_->public_key).has_value());
    for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_public_key(bad).has_value());
    }
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = testing::sign(*keys_, message_, legacy);
        EXPECT_TRUE(verify_signature(message_, signature, key()));
        auto changed = message_;
        // Flips the lowest bit of the last byte: the smallest change that must break the
        // signature.
        changed.back() ^= 1;
        EXPECT_FALSE(verify_signature(changed, signature, key()));
    }
}

TEST_F(Minisign, RefusesAnotherKeyOrATamperedTrustedComment) {
    auto signature = testing::sign(*keys_, message_);
    TempDir other_folder;
    auto other = testing::make_key_pair(other_folder.path());
    EXPECT_FALSE(verify_signature(message_, signature, parse_public_key(other.public_key).value()));

    // The signature line still verifies the message; only the global signature catches this.
    auto tampered = with_line(signature, 2, "trusted comment: version 9.9.9");
    EXPECT_FALSE(verify_signature(message_, tampered, key()));
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
    auto signature = testing::sign(*keys_, message_);
    // Besides empty, non-base64 and truncated text, each replacement breaks one line of the file:
    // the untrusted comment, the signature line, or the global signature line.
    for (const std::string& bad :
         {std::string(), std::string("garbage"), signature.substr(0, signature.size() / 2),
          with_line(signature, 0, "no comment"), with_line(signature, 1, "AAAA"),
          with_line(signature, 3, "AAAA")}) {
        EXPECT_FALSE(verify_signature(message_, bad, key()));
    }
}

}  // namespace
}  // namespace sablo::updates
