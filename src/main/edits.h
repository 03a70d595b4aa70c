#pragma once
// The edit options of one run as the page sends them to run_task: reading both JSON forms of
// `Edits` and `Region`, the limits run_task enforces, and the job line's form of them.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sablo {

struct Region {
    std::string shape;  // "circle" or "square"
    double x = 0;       // left edge, fraction of the cropped frame's width
    double y = 0;       // top edge, fraction of its height
    double size = 0;    // side, fraction of its shorter side
};

struct Edits {
    double start = 0;
    std::optional<double> end;
    std::string crop;
    bool mute = false;
    bool detect_faces = false;
    bool remove_silence = false;
    std::vector<Region> regions;
};

// Record descriptions used in the reader's complaints.
std::string describe_edits();   // "struct Edits"
std::string describe_region();  // "struct Region"

// Decoding: an object with the named keys (unknown keys refused, all required but `end`) or an
// array in field order. The complaint names what was wrong, e.g. "missing field `crop`".
std::expected<std::vector<Region>, std::string> deserialize_regions(const nlohmann::json& value);
std::expected<Edits, std::string> deserialize_edits(const nlohmann::json& value);

// The treatment names, compared exactly.
bool is_treatment(std::string_view mode);

// The limits of run_task; false gives "Invalid selected area".
bool edits_within_limits(const Edits& edits);

// The job line's form: compact JSON, keys in byte order, numbers in the shortest form that reads
// back to the same double, whole numbers with ".0".
std::string serialize_regions(const std::vector<Region>& regions);
std::string serialize_edits(const Edits& edits);

// A double as above; null when not finite.
std::string json_number(double value);
// A JSON string literal of `text`; invalid UTF-8 is replaced by U+FFFD.
std::string json_string(std::string_view text);

}  // namespace sablo
