// Minisign keys and signatures. Input: the key file's base64 text, a line feed, the signature
// file's base64 text, a line feed, the message. Parsing and checking never fail loudly, the same
// question always gets the same answer, and a signature never holds for a message it was not
// made for.

#include <span>
#include <string>

#include "fields.h"
#include "fuzz.h"
#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::updates;
    auto fields = sablo::fuzz::fields_of(sablo::fuzz::as_text(data, size), 3);
    auto key = parse_public_key(fields[0]);
    if (!key) {
        FUZZ_CHECK(!key.error().empty());
        return 0;
    }
    std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(fields[2].data()),
                                          fields[2].size());
    const bool valid = verify_signature(message, fields[1], *key);
    FUZZ_CHECK(verify_signature(message, fields[1], *key) == valid);
    if (valid) {
        std::string changed(fields[2]);
        changed += '!';
        std::span<const std::uint8_t> other(reinterpret_cast<const std::uint8_t*>(changed.data()),
                                            changed.size());
        FUZZ_CHECK(!verify_signature(other, fields[1], *key));
    }
    return 0;
}
