/*
 * Turns the page's edit options into Edits and back into a fixed job-line text. deserialize_edits
 * uses record_fields to map either an array in field order or an object with known keys onto one
 * pointer per field. It then reads each field through small typed readers whose complaints name
 * the offending value, e.g. "invalid type: string \"x\", expected f64". edits_within_limits checks
 * ranges separately from decoding, and serialize_edits writes its keys in byte order by hand
 * rather than through nlohmann::json.
 */
#include "main/edits.h"

#include <array>
#include <charconv>
#include <cmath>

namespace sablo {
namespace {

using nlohmann::json;
using Complaint = std::unexpected<std::string>;

constexpr std::array<std::string_view, 7> kEditsFields{
    "start", "end", "crop", "mute", "detect_faces", "remove_silence", "regions"};
constexpr std::array<std::string_view, 4> kRegionFields{"shape", "x", "y", "size"};
constexpr std::array<std::string_view, 5> kCrops{"original", "1:1", "4:3", "16:9", "9:16"};

std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "a sequence";
        case json::value_t::object:
            return "a map";
        default:
            return "a value";
    }
}

Complaint invalid_type(const json& value, std::string_view expected) {
    return Complaint("invalid type: " + describe_value(value) + ", expected " +
                     std::string(expected));
}

// Joins names as backtick-quoted items separated by ", "; for example, shape and x give "`shape`,
// `x`".
template <std::size_t N>
std::string field_list(const std::array<std::string_view, N>& fields) {
    std::string list;
    for (auto field : fields) {
        if (!list.empty()) list += ", ";
        list += "`" + std::string(field) + "`";
    }
    return list;
}

// Accepts integer or floating JSON numbers as double, so integer 3 reads as 3.0; a numeric string
// such as "3" is refused.
std::expected<double, std::string> read_number(const json& value) {
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
}

std::expected<bool, std::string> read_bool(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

// Null means absent. Any other non-number gets read_number's complaint, so "end": "5" fails while
// "end": null yields an empty optional.
std::expected<std::optional<double>, std::string> read_optional_number(const json& value) {
    if (value.is_null()) return std::optional<double>{};
    auto number = read_number(value);
    if (!number) return Complaint(number.error());
    return std::optional<double>(*number);
}

// The fields of a record in their order: from an array of exactly N, or from an object whose keys
// are all known. `optional` marks a field that may be missing from the object form.
template <std::size_t N>
std::expected<std::array<const json*, N>, std::string> record_fields(
    const json& value, const std::array<std::string_view, N>& fields, std::string_view record,
    std::string_view optional = {}) {
    // Slot i points at the value for fields[i]; a slot still null after the object loop means that
    // key was absent.
    std::array<const json*, N> found{};
    if (value.is_array()) {
        // The array form must have exactly N elements. A Region given as three elements gets
        // "invalid length 3, expected struct Region with 4 elements"; five gets the "fewer
        // elements" complaint.
        if (value.size() < N) {
            return Complaint("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record) + " with " + std::to_string(N) + " elements");
        }
        if (value.size() > N) {
            return Complaint("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < N; ++i) found[i] = &value[i];
        return found;
    }
    if (!value.is_object()) return invalid_type(value, record);
    // Each key is matched linearly against `fields`; the first unknown key ends the read with the
    // full list of accepted names.
    for (const auto& [key, member] : value.items()) {
        std::size_t i = 0;
        while (i < N && fields[i] != key) ++i;
        if (i == N) {
            return Complaint("unknown field `" + key + "`, expected one of " + field_list(fields));
        }
        found[i] = &member;
    }
    // A missing optional field points at this shared null, so its reader sees JSON null. Only the
    // one field named by `optional` may be missing; with the default argument, no field name
    // matches and all fields are required.
    static const json kNull;
    for (std::size_t i = 0; i < N; ++i) {
        if (found[i] != nullptr) continue;
        if (fields[i] != optional) {
            return Complaint("missing field `" + std::string(fields[i]) + "`");
        }
        found[i] = &kNull;
    }
    return found;
}

// Fields are read in kRegionFields order (shape, x, y, size), and the read stops at the first bad
// one.
std::expected<Region, std::string> deserialize_region(const json& value) {
    auto fields = record_fields(value, kRegionFields, describe_region());
    if (!fields) return Complaint(fields.error());
    const auto& f = *fields;
    Region region;
    auto shape = read_string(*f[0]);
    if (!shape) return Complaint(shape.error());
    region.shape = std::move(*shape);
    // Pairs each target member with its source pointer so one loop reads x, y and size; on failure
    // the partly filled region is discarded.
    for (auto [target, source] :
         {std::pair{&region.x, f[1]}, std::pair{&region.y, f[2]}, std::pair{&region.size, f[3]}}) {
        auto number = read_number(*source);
        if (!number) return Complaint(number.error());
        *target = *number;
    }
    return region;
}

// Half-open interval [0, 1): 0 passes, exactly 1 is refused, and NaN or an infinity fails
// isfinite.
bool in_unit_interval(double value) {
    return std::isfinite(value) && value >= 0 && value < 1;
}

// The shape must be exactly "circle" or "square". The size may be exactly 1 but not below 0.01, so
// 0.005 fails.
bool region_within_limits(const Region& region) {
    return (region.shape == "circle" || region.shape == "square") && in_unit_interval(region.x) &&
           in_unit_interval(region.y) && std::isfinite(region.size) && region.size >= 0.01 &&
           region.size <= 1;
}

}  // namespace

std::string describe_edits() {
    return "struct Edits";
}
std::string describe_region() {
    return "struct Region";
}

// Only an array is accepted here. The first bad element's complaint is returned unchanged, without
// its index.
std::expected<std::vector<Region>, std::string> deserialize_regions(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<Region> regions;
    regions.reserve(value.size());
    for (const auto& element : value) {
        auto region = deserialize_region(element);
        if (!region) return Complaint(region.error());
        regions.push_back(std::move(*region));
    }
    return regions;
}

// Only `end` may be missing, and its absence reads as null and so as no end. Complaints are
// checked in field order, so with a bad start and a bad crop the start complaint is returned.
std::expected<Edits, std::string> deserialize_edits(const json& value) {
    auto fields = record_fields(value, kEditsFields, describe_edits(), "end");
    if (!fields) return Complaint(fields.error());
    const auto& f = *fields;
    Edits edits;
    auto start = read_number(*f[0]);
    auto end = read_optional_number(*f[1]);
    auto crop = read_string(*f[2]);
    auto mute = read_bool(*f[3]);
    auto faces = read_bool(*f[4]);
    auto silence = read_bool(*f[5]);
    auto regions = deserialize_regions(*f[6]);
    // Complaints in field order.
    if (!start) return Complaint(start.error());
    if (!end) return Complaint(end.error());
    if (!crop) return Complaint(crop.error());
    if (!mute) return Complaint(mute.error());
    if (!faces) return Complaint(faces.error());
    if (!silence) return Complaint(silence.error());
    if (!regions) return Complaint(regions.error());
    return Edits{*start, *end, std::move(*crop), *mute, *faces, *silence, std::move(*regions)};
}

// Exact, case-sensitive match: "Blur" is not a treatment.
bool is_treatment(std::string_view mode) {
    return mode == "blur" || mode == "solid" || mode == "pixelate";
}

// Checks the ranges decoding leaves open. start must be finite and in 0..86400. end, when present,
// must be finite, strictly after start and at most 86400. crop must be one of kCrops. There may be
// at most 12 regions, each passing region_within_limits. E.g. start 10 with end 10 fails, while
// end null passes with any valid start.
bool edits_within_limits(const Edits& edits) {
    if (!std::isfinite(edits.start) || edits.start < 0 || edits.start > 86400) return false;
    if (edits.end &&
        (!std::isfinite(*edits.end) || !(edits.start < *edits.end) || *edits.end > 86400)) {
        return false;
    }
    bool known_crop = false;
    for (auto crop : kCrops) known_crop = known_crop || edits.crop == crop;
    if (!known_crop || edits.regions.size() > 12) return false;
    for (const auto& region : edits.regions) {
        if (!region_within_limits(region)) return false;
    }
    return true;
}

// to_chars without a format writes the shortest text that reads back to the same double. Text
// without '.', 'e' or 'E' gets ".0", so 5 becomes "5.0" while 1e20 stays "1e+20". The 32-character
// buffer holds any double's shortest form.
std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    std::array<char, 32> text{};
    auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    std::string written(text.data(), end);
    if (written.find_first_of(".eE") == std::string::npos) written += ".0";
    return written;
}

std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keys go in byte order (shape, size, x, y), not field order, to match the job line's sorted
// compact form.
std::string serialize_regions(const std::vector<Region>& regions) {
    std::string out = "[";
    for (const auto& region : regions) {
        if (out.size() > 1) out += ',';
        out += R"({"shape":)" + json_string(region.shape) + R"(,"size":)" +
               json_number(region.size) + R"(,"x":)" + json_number(region.x) + R"(,"y":)" +
               json_number(region.y) + "}";
    }
    return out + "]";
}

// Edits keys follow the same byte order: crop, detect_faces, end, mute, regions, remove_silence,
// start. An absent end is written as null, and so is any non-finite number through json_number.
std::string serialize_edits(const Edits& edits) {
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return R"({"crop":)" + json_string(edits.crop) + R"(,"detect_faces":)" +
           flag(edits.detect_faces) + R"(,"end":)" +
           (edits.end ? json_number(*edits.end) : std::string("null")) + R"(,"mute":)" +
           flag(edits.mute) + R"(,"regions":)" + serialize_regions(edits.regions) +
           R"(,"remove_silence":)" + flag(edits.remove_silence) + R"(,"start":)" +
           json_number(edits.start) + "}";
}

}  // namespace sablo
