// The preview's Range parser. Input: the file size in decimal, a line feed, the header value.
// A range it gives lies inside the file and spans at most 4 MiB.

#include <charconv>

#include "fields.h"
#include "fuzz.h"
#include "media/scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::media;
    auto fields = sablo::fuzz::fields_of(sablo::fuzz::as_text(data, size), 2);
    std::uint64_t file_size = 0;
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), file_size);
    auto range = parse_range(fields[1], file_size);
    if (!range) return 0;
    FUZZ_CHECK(fields[1].starts_with("bytes="));
    FUZZ_CHECK(range->start <= range->end && range->end < file_size);
    FUZZ_CHECK(range->end - range->start < kRangeLimit);
    return 0;
}
