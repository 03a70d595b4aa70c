#pragma once
// Edit options of a job: their checks, the crop box of each preset. Throws ProcessingError
// with the option's sentence. Any thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

namespace sablo::worker {

enum class Shape { circle, square };

// A manual area, as fractions of the frame after crop.
struct Region {
    double x = 0.0;     // left edge / width
    double y = 0.0;     // top edge / height
    double size = 0.0;  // side of the square / shorter side
    Shape shape = Shape::square;
};

enum class Crop { original, square_1_1, landscape_4_3, landscape_16_9, portrait_9_16 };

// Edit options with their defaults.
struct Edits {
    double start = 0.0;         // seconds of the source
    std::optional<double> end;  // seconds of the source; none: the end of the source
    Crop crop = Crop::original;
    bool mute = false;
    bool detect_faces = true;
    std::vector<Region> regions;  // applied in this order
    bool remove_silence = false;
};

inline constexpr std::size_t kMaxRegions = 12;

// Null gives the defaults; anything else must be the seven-key object, checked in order.
Edits validate_edits(const nlohmann::json& value);

// Checks one area value and returns it.
Region validate_region(const nlohmann::json& value);

// Checks an already parsed area again (bounds and size).
void validate_region(const Region& region);

// A box in pixels.
struct Box {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Box&) const = default;
};

// The centred crop of a width x height frame for `preset`; throws "The crop is too small.".
Box crop_box(int width, int height, Crop preset);

}  // namespace sablo::worker
