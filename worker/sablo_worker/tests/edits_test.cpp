/*
 * Checks the edit-option validation, the crop-box arithmetic and the frame-size limit, each by a
 * table of inputs and the exact user-facing sentence or value expected. Validation cases start
 * from a complete set of valid options and change one key, so each refusal is caused by that key
 * alone. Errors are compared by the sentence a thrown ProcessingError carries, not by its type or
 * any code.
 */
#include "edits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"
#include "sablo/strict_json.h"

namespace sablo::worker {
namespace {

using nlohmann::json;

// Used as the expected sentence of a case that must pass, since sentence_of returns it when
// nothing throws.
constexpr const char* kOk = "";

// The sentence `work` throws, or "" when it passes.
template <typename F>
std::string sentence_of(F&& work) {
    // Only ProcessingError is caught; any other exception escapes and fails the test rather than
    // being read as a sentence.
    try {
        work();
        return kOk;
    } catch (const ProcessingError& e) {
        return std::string(e.sentence());
    }
}

// Default edit options with one key replaced by the JSON text `value` (or removed when empty).
json edits_with(const std::string& key, const std::string& value) {
    // All seven keys with valid values, so a case that changes one key isolates that key's check.
    json edits =
        *parse_strict(R"({"start":0,"end":null,"crop":"original","mute":false,"detect_faces":true,)"
                      R"("regions":[],"remove_silence":false})");
    // An empty value removes the key, which is how the missing-key case leaves six keys.
    if (value.empty()) {
        edits.erase(key);
    } else {
        // The value must be valid strict JSON text; the result of parse_strict is dereferenced
        // without a check.
        edits[key] = *parse_strict(value);
    }
    return edits;
}

// A JSON null as the whole input gives every field its default rather than a refusal.
TEST(Edits, NullGivesTheDefaults) {
    const Edits edits = validate_edits(json(nullptr));
    EXPECT_EQ(edits.start, 0.0);
    EXPECT_FALSE(edits.end);
    EXPECT_EQ(edits.crop, Crop::original);
    EXPECT_FALSE(edits.mute);
    EXPECT_TRUE(edits.detect_faces);
    EXPECT_TRUE(edits.regions.empty());
    EXPECT_FALSE(edits.remove_silence);
}

// The table walks each key's boundary: start accepts 0 to 86400 inclusive, end must be strictly
// after start (0 fails against start 0, 0.001 passes), and areas accept x and y up to 1 and size
// from 0.01 up to at most 1.
TEST(Edits, ChecksInOrderWithTheirSentences) {
    const std::string options = "Invalid editing options.";
    const std::string trim = "Choose a valid trim range.";
    const std::string order = "The end time must be after the start time.";
    const std::string many = "Use up to 12 manual areas.";
    const std::string area = "Invalid selected area.";
    const std::string small = "The selected area is too small.";
    // One valid square area, repeated to build lists just over and exactly at the limit of 12.
    const std::string sq = R"({"x":0,"y":0,"size":0.5,"shape":"square"})";
    std::string thirteen = "[";
    // The first element gets no comma, so the list stays valid JSON with 13 entries.
    for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + sq;
    thirteen += "]";
    std::string twelve = "[" + sq;
    for (int i = 1; i < 12; ++i) twelve += "," + sq;
    twelve += "]";
    struct Case {
        std::string key, value, sentence;
    };
    const std::vector<Case> cases = {
        {"start", "", options},  // six keys
        {"extra", "1", options},
        {"start", "true", trim},
        {"start", "-1", trim},
        {"start", "86401", trim},
        {"start", "\"1\"", trim},
        {"start", "86400", kOk},
        {"start", "2.5", kOk},
        {"end", "86400.5", trim},
        {"end", "false", trim},
        {"end", "0", order},
        {"end", "0.001", kOk},
        {"crop", "\"3:2\"", options},
        {"crop", "\"16:9\"", kOk},
        {"crop", "null", options},
        {"mute", "0", options},
        {"detect_faces", "null", options},
        {"remove_silence", "\"true\"", options},
        {"regions", "{}", many},
        {"regions", thirteen, many},
        {"regions", twelve, kOk},
        {"regions", "[null]", area},
        {"regions", R"([{"x":0,"y":0,"size":0.5,"shape":"square","z":1}])", area},
        {"regions", R"([{"x":0,"y":0,"size":0.5}])", area},
        {"regions", R"([{"x":0,"y":0,"size":0.5,"shape":"oval"}])", area},
        {"regions", R"([{"x":1.5,"y":0,"size":0.5,"shape":"circle"}])", area},
        {"regions", R"([{"x":true,"y":0,"size":0.5,"shape":"circle"}])", area},
        {"regions", R"([{"x":0,"y":0,"size":1.01,"shape":"circle"}])", area},
        {"regions", R"([{"x":0,"y":0,"size":0.005,"shape":"circle"}])", small},
        {"regions", R"([{"x":1,"y":1,"size":0.01,"shape":"circle"}])", kOk},
        {"regions", "[1]", area},
    };
    // SCOPED_TRACE names the key and value of a failing case in the test output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        EXPECT_EQ(sentence_of([&] { validate_edits(edits_with(c.key, c.value)); }), c.sentence);
    }
    // The trim is checked before the crop, the crop before the areas.
    json both = edits_with("start", "-1");
    // Both start and crop are invalid here, so the sentence shows which check runs first.
    both["crop"] = "bad";
    EXPECT_EQ(sentence_of([&] { validate_edits(both); }), trim);
    json later = edits_with("regions", "[null]");
    // mute is a number, not a boolean; the general options sentence winning over the area sentence
    // shows type checks of the simple keys come before the areas.
    later["mute"] = 1;
    EXPECT_EQ(sentence_of([&] { validate_edits(later); }), options);
    // A top-level array is not an options object and gets the general sentence.
    EXPECT_EQ(sentence_of([&] { validate_edits(json::array()); }), options);
}

// Expected boxes are x, y, width, height, centred in the frame, with even sides in every cropped
// case: for a 1920 x 1080 square, width 1080 and x = (1920 - 1080) / 2 = 420; for 9:16 the exact
// width 1080 * 9 / 16 = 607.5 appears as 606 with x = (1920 - 606) / 2 = 657.
TEST(Edits, CropBoxWorkedValues) {
    struct Case {
        int width, height;
        Crop preset;
        Box box;
    };
    const std::vector<Case> cases = {
        {1920, 1080, Crop::square_1_1, {420, 0, 1080, 1080}},
        {1920, 1080, Crop::landscape_4_3, {240, 0, 1440, 1080}},
        {1920, 1080, Crop::landscape_16_9, {0, 0, 1920, 1080}},
        {1920, 1080, Crop::portrait_9_16, {657, 0, 606, 1080}},
        {1080, 1920, Crop::landscape_4_3, {0, 555, 1080, 810}},
        {1080, 1920, Crop::landscape_16_9, {0, 657, 1080, 606}},
        {4032, 3024, Crop::landscape_16_9, {0, 378, 4032, 2268}},
        {1281, 721, Crop::landscape_16_9, {0, 0, 1280, 720}},
        {3, 1000, Crop::portrait_9_16, {0, 498, 2, 4}},
        {1281, 721, Crop::original, {0, 0, 1281, 721}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(crop_box(c.width, c.height, c.preset), c.box);
    }
    // A 16:9 box in a 3-pixel-wide frame would be under 2 pixels tall, and this is refused instead
    // of returning an empty box.
    EXPECT_EQ(sentence_of([] { crop_box(3, 1000, Crop::landscape_16_9); }),
              "The crop is too small.");
}

// 3840 x 2160 is 8,294,400 pixels and passes while one more column fails; 8192 x 1012 passes and
// 8193 x 10 fails despite its small area, so width is bounded on its own; zero and negative sides
// are refused too.
TEST(Edits, DimensionLimit) {
    const std::string megapixels =
        "This build supports media up to 8.3 megapixels (including 4K video).";
    struct Case {
        std::int64_t width, height;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {3840, 2160, kOk},      {8192, 1012, kOk},   {1, 1, kOk},          {3841, 2160, megapixels},
        {8193, 10, megapixels}, {0, 10, megapixels}, {10, -1, megapixels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(sentence_of([&] { check_dimensions(c.width, c.height); }), c.sentence);
    }
}

}  // namespace
}  // namespace sablo::worker
