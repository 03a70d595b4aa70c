/*
 * Turns a job's JSON edit options into Edits and Region values, and works out the pixel box of
 * each crop preset. validate_edits first requires exactly the seven keys, then checks the fields
 * in a fixed order: start, end, crop, the three flags, then regions. The first field that fails
 * decides which ProcessingError sentence the user sees. Each area goes through
 * validate_region(json), which parses the area and then runs the same bounds-and-size check that
 * already parsed Regions get.
 */
#include "edits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "errors.h"

namespace sablo::worker {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidOptions = "Invalid editing options.";
constexpr std::string_view kInvalidArea = "Invalid selected area.";
constexpr double kMaxSeconds = 86400.0;

// A matching count plus every listed key being present rules out extra keys. For example, six of
// the keys plus "foo" gives the right count, but a listed key is missing.
bool has_exactly_keys(const json& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::ranges::all_of(keys, [&](std::string_view k) { return object.contains(k); });
}

// A JSON number (true and false are not numbers) that is finite and within [low, high].
std::optional<double> number_within(const json& value, double low, double high) {
    // Integers, unsigned numbers and floats all pass this test, and booleans fail it. Both bounds
    // are inclusive, so exactly low or exactly high is accepted.
    if (!value.is_number()) return std::nullopt;
    double number = value.get<double>();
    if (!std::isfinite(number) || number < low || number > high) return std::nullopt;
    return number;
}

std::optional<Crop> parse_crop(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& name = value.get_ref<const std::string&>();
    if (name == "original") return Crop::original;
    if (name == "1:1") return Crop::square_1_1;
    if (name == "4:3") return Crop::landscape_4_3;
    if (name == "16:9") return Crop::landscape_16_9;
    if (name == "9:16") return Crop::portrait_9_16;
    return std::nullopt;
}

std::optional<Shape> parse_shape(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& name = value.get_ref<const std::string&>();
    if (name == "circle") return Shape::circle;
    if (name == "square") return Shape::square;
    return std::nullopt;
}

double trim_time(const json& value) {
    // Any value from 0 up to one day (86400 seconds) is accepted. Negative values, larger values,
    // strings and null are refused.
    auto seconds = number_within(value, 0.0, kMaxSeconds);
    if (!seconds) throw ProcessingError("Choose a valid trim range.");
    return *seconds;
}

bool flag(const json& value) {
    if (!value.is_boolean()) throw ProcessingError(kInvalidOptions);
    return value.get<bool>();
}

std::vector<Region> regions_of(const json& value) {
    // The array's length is checked before any entry is parsed, so 13 well-formed areas still get
    // the count sentence. An empty array gives no areas.
    if (!value.is_array() || value.size() > kMaxRegions) {
        throw ProcessingError("Use up to 12 manual areas.");
    }
    std::vector<Region> regions;
    for (const json& entry : value) {
        if (entry.is_null()) throw ProcessingError(kInvalidArea);
        regions.push_back(validate_region(entry));
    }
    return regions;
}

// The two whole numbers a:b of a preset other than "original".
std::array<std::int64_t, 2> ratio_of(Crop preset) {
    switch (preset) {
        case Crop::square_1_1:
            return {1, 1};
        case Crop::landscape_4_3:
            return {4, 3};
        case Crop::landscape_16_9:
            return {16, 9};
        case Crop::portrait_9_16:
            return {9, 16};
        case Crop::original:
            break;
    }
    // Never reached for original, because crop_box returns before calling ratio_of for that
    // preset.
    return {1, 1};
}

}  // namespace

Edits validate_edits(const json& value) {
    // Null yields the defaults: start 0, no end, no crop, faces detected, no areas.
    if (value.is_null()) return Edits{};
    if (!value.is_object() ||
        !has_exactly_keys(
            value, {"start", "end", "crop", "mute", "detect_faces", "regions", "remove_silence"})) {
        throw ProcessingError(kInvalidOptions);
    }
    Edits edits;
    // All seven keys were checked above, so each lookup on the const object finds its key.
    edits.start = trim_time(value["start"]);
    if (!value["end"].is_null()) edits.end = trim_time(value["end"]);
    // An end equal to the start is refused as well: start 5 and end 5 fail.
    if (edits.end && *edits.end <= edits.start) {
        throw ProcessingError("The end time must be after the start time.");
    }
    auto crop = parse_crop(value["crop"]);
    if (!crop) throw ProcessingError(kInvalidOptions);
    edits.crop = *crop;
    edits.mute = flag(value["mute"]);
    edits.detect_faces = flag(value["detect_faces"]);
    edits.remove_silence = flag(value["remove_silence"]);
    edits.regions = regions_of(value["regions"]);
    return edits;
}

Region validate_region(const json& value) {
    if (!value.is_object() || !has_exactly_keys(value, {"x", "y", "size", "shape"})) {
        throw ProcessingError(kInvalidArea);
    }
    auto shape = parse_shape(value["shape"]);
    if (!shape) throw ProcessingError(kInvalidArea);
    // A bad shape and a bad number give the same sentence, so checking shape first changes only
    // which check fails.
    Region region{.shape = *shape};
    for (auto [key, field] :
         {std::pair{"x", &region.x}, std::pair{"y", &region.y}, std::pair{"size", &region.size}}) {
        auto number = number_within(value[key], 0.0, 1.0);
        if (!number) throw ProcessingError(kInvalidArea);
        *field = *number;
    }
    // The bounds already hold here; this call adds the 0.01 minimum size.
    validate_region(region);
    return region;
}

void validate_region(const Region& region) {
    for (double v : {region.x, region.y, region.size}) {
        if (!std::isfinite(v) || v < 0.0 || v > 1.0) throw ProcessingError(kInvalidArea);
    }
    // The size bound is inclusive, so exactly 0.01 passes, while 0.005 gets the "too small"
    // sentence instead of the invalid-area one.
    if (region.size < 0.01) throw ProcessingError("The selected area is too small.");
}

Box crop_box(int width, int height, Crop preset) {
    if (preset == Crop::original) return {0, 0, width, height};
    if (width < 1 || height < 1) throw ProcessingError("The crop is too small.");
    auto [a, b] = ratio_of(preset);
    std::int64_t w = width;
    std::int64_t h = height;
    // A frame wider than the ratio keeps its height; otherwise it keeps its width. For 1920x1080
    // with 1:1, w becomes 1080 and left is 420. For 1080x1920 with 16:9, h = 9720/16 = 607 under
    // integer division.
    if (static_cast<double>(width) / height > static_cast<double>(a) / static_cast<double>(b)) {
        w = h * a / b;
    } else {
        h = w * b / a;
    }
    // Both sides are made even, which turns 607 into 606 and puts top at (1920 - 606) / 2 = 657.
    // The 64-bit products cannot overflow.
    w -= w % 2;
    h -= h % 2;
    // For a 3x1 frame with 1:1, w becomes 1 and then 0 after evening, so the crop is refused.
    if (std::min(w, h) < 2) throw ProcessingError("The crop is too small.");
    return {static_cast<int>((width - w) / 2), static_cast<int>((height - h) / 2),
            static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace sablo::worker
