// The strict JSON reader: whatever it accepts, nlohmann's own strict parser accepts too, holds no
// NUL byte, and reads back to the same value once written out.

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "sablo/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = sablo::fuzz::as_text(data, size);
    auto value = sablo::parse_strict(text);
    if (!value) return 0;
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(nlohmann::json::accept(text));
    auto again = sablo::parse_strict(value->dump());
    FUZZ_CHECK(again && *again == *value);
    return 0;
}
