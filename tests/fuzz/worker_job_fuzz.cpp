// The worker's whole road from a job line to a checked job: every refusal is a ProcessingError
// with a sentence or the not-JSON runtime_error, and an accepted job passes its own checks again.

#include <nlohmann/json.hpp>

#include "errors.h"
#include "fuzz.h"
#include "job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::worker;
    auto line = sablo::fuzz::as_text(data, size);
    nlohmann::json value;
    try {
        value = parse_job_line(line);
    } catch (const ProcessingError&) {
        FUZZ_CHECK(false);  // only the checks give sentences
    } catch (const std::runtime_error&) {
        return 0;
    }
    try {
        auto job = validate_job(value);
        FUZZ_CHECK(job.input.starts_with('/') && job.output.starts_with('/'));
        FUZZ_CHECK(job.edits.regions.size() <= kMaxRegions);
        for (const auto& region : job.edits.regions) validate_region(region);
        FUZZ_CHECK(!job.edits.end || *job.edits.end > job.edits.start);
    } catch (const ProcessingError& error) {
        FUZZ_CHECK(!error.sentence().empty());
    }
    return 0;
}
