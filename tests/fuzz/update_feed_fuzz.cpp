// The update feed's answer. Input: the HTTP status in decimal, a line feed, the running
// version, a line feed, the body. An offer it keeps has a semantic version that equals itself
// and is newer than the running one, and a download address that parses.

#include <charconv>

#include "fields.h"
#include "fuzz.h"
#include "updates/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::updates;
    auto fields = sablo::fuzz::fields_of(sablo::fuzz::as_text(data, size), 3);
    long status = 0;
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), status);
    auto result = read_feed_answer(status, fields[2], fields[1]);
    if (!result) {
        FUZZ_CHECK(!result.error().empty());
        return 0;
    }
    if (!*result) return 0;
    const Offer& offer = **result;
    FUZZ_CHECK(status == 200);
    auto offered = parse_version(offer.version);
    auto running = parse_version(fields[1]);
    FUZZ_CHECK(offered && running);
    FUZZ_CHECK(*offered == *offered && (*offered <=> *offered) == 0);
    FUZZ_CHECK(*offered > *running);
    FUZZ_CHECK(parse_url(offer.url.request_target()).has_value());
    return 0;
}
