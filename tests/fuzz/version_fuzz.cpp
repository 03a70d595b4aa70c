// Semantic version precedence over two versions, one per line: each equals itself, the order is
// antisymmetric, and the build part after "+" never changes it.

#include "fields.h"
#include "fuzz.h"
#include "updates/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::updates;
    auto fields = sablo::fuzz::fields_of(sablo::fuzz::as_text(data, size), 2);
    auto a = parse_version(fields[0]);
    auto b = parse_version(fields[1]);
    if (a) FUZZ_CHECK(*a == *a && !(*a < *a));
    if (!a || !b) return 0;
    auto forward = *a <=> *b;
    auto backward = *b <=> *a;
    FUZZ_CHECK((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
    if (fields[0].find('+') == std::string_view::npos) {
        auto built = parse_version(std::string(fields[0]) + "+build.7");
        FUZZ_CHECK(built && *built == *a);
    }
    return 0;
}
