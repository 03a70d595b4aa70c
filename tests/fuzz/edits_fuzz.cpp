// The edit options alone, read by both programs. The desktop's reading round-trips through its
// job-line form, and edits it lets through its limits are accepted by the worker's checks.

#include <nlohmann/json.hpp>

#include "edits.h"
#include "errors.h"
#include "fuzz.h"
#include "main/edits.h"
#include "sablo/strict_json.h"

namespace {

// Equal, or both NaN (only NaN fails a != a), so a NaN the reading kept does not fail the round
// trip; 0.0 and -0.0 count as the same through ==.
bool same_number(double a, double b) {
    return a == b || (a != a && b != b);
}

bool same_edits(const sablo::Edits& a, const sablo::Edits& b) {
    // The end must be present in both or absent in both before its values are compared.
    if (!same_number(a.start, b.start) || a.end.has_value() != b.end.has_value()) return false;
    if (a.end && !same_number(*a.end, *b.end)) return false;
    if (a.crop != b.crop || a.mute != b.mute || a.detect_faces != b.detect_faces ||
        a.remove_silence != b.remove_silence || a.regions.size() != b.regions.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.regions.size(); ++i) {
        const auto &r = a.regions[i], &s = b.regions[i];
        if (r.shape != s.shape || !same_number(r.x, s.x) || !same_number(r.y, s.y) ||
            !same_number(r.size, s.size)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Inputs that parse_strict refuses end here. The worker sees the raw value first: it must pass
// with at most kMaxRegions regions or throw a ProcessingError with a non-empty sentence; any other
// exception leaves the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = sablo::parse_strict(sablo::fuzz::as_text(data, size));
    if (!value) return 0;
    try {
        auto checked = sablo::worker::validate_edits(*value);
        FUZZ_CHECK(checked.regions.size() <= sablo::worker::kMaxRegions);
    } catch (const sablo::worker::ProcessingError& error) {
        FUZZ_CHECK(!error.sentence().empty());
    }

    // Only edits that the desktop reads and keeps within limits go on. Their written form must
    // parse, read back equal, and serialize again to the same text, byte for byte.
    auto edits = sablo::deserialize_edits(*value);
    if (!edits || !sablo::edits_within_limits(*edits)) return 0;
    auto written = sablo::serialize_edits(*edits);
    auto reread = sablo::parse_strict(written);
    FUZZ_CHECK(reread.has_value());
    auto again = sablo::deserialize_edits(*reread);
    FUZZ_CHECK(again && same_edits(*edits, *again));
    FUZZ_CHECK(sablo::serialize_edits(*again) == written);
    // The worker must take the reread edits without throwing.
    try {
        sablo::worker::validate_edits(*reread);
    } catch (const sablo::worker::ProcessingError&) {
        FUZZ_CHECK(false);  // the desktop sent edits the worker refuses
    }
    return 0;
}
