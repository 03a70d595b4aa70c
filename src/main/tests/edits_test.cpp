/*
 * Tests deserialize_edits, edits_within_limits and serialize_edits. Decoding accepts an object or
 * a seven-element array in field order, with end optional, and fails with text that names the
 * fault. The limits check holds each field to a range or to exact names. Serializing writes keys
 * in byte order and numbers through json_number, whose text reads back to the same double.
 */
#include "main/edits.h"

#include <gtest/gtest.h>

namespace sablo {
namespace {

using nlohmann::json;

// All seven fields with start 0 and detect_faces true; each failing case changes one field of
// this.
json valid_object() {
    return json::parse(R"({"start":0,"end":null,"crop":"original","mute":false,
        "detect_faces":true,"remove_silence":false,"regions":[]})");
}

TEST(DeserializeEdits, AcceptsBothFormsAndAMissingEnd) {
    auto object = deserialize_edits(valid_object());
    // The array form gives the fields by position: start, end, crop, mute, detect_faces,
    // remove_silence, regions.
    auto array = deserialize_edits(json::parse(R"([0,null,"original",false,true,false,[]])"));
    json without_end = valid_object();
    without_end.erase("end");
    // A missing end decodes like null, as no end.
    auto missing_end = deserialize_edits(without_end);
    for (const auto* edits : {&object, &array, &missing_end}) {
        ASSERT_TRUE(*edits) << edits->error();
        // All three forms serialize to the same text as the object form.
        EXPECT_EQ(serialize_edits(**edits), serialize_edits(*object));
        EXPECT_FALSE((*edits)->end);
        EXPECT_TRUE((*edits)->detect_faces);
    }
    // Regions also take both forms, the array one as shape, x, y, size; the integer size 1 reads
    // as 1.0.
    auto regions = deserialize_edits(json::parse(
        R"({"start":1.5,"end":3,"crop":"1:1","mute":true,"detect_faces":false,
            "remove_silence":true,"regions":[{"shape":"circle","x":0.1,"y":0.2,"size":0.3},
            ["square",0,0.5,1]]})"));
    ASSERT_TRUE(regions) << regions.error();
    ASSERT_EQ(regions->regions.size(), 2u);
    EXPECT_EQ(regions->regions[1].shape, "square");
    EXPECT_EQ(regions->regions[1].size, 1.0);
    EXPECT_EQ(regions->end, 3.0);
}

TEST(DeserializeEdits, RefusesWithAComplaintNamingTheFault) {
    struct Case {
        const char* what;
        json value;
        const char* complaint;
    };
    auto with = [](const char* key, json value) {
        json edits = valid_object();
        edits[key] = std::move(value);
        return edits;
    };
    auto without = [](const char* key) {
        json edits = valid_object();
        edits.erase(key);
        return edits;
    };
    // Types are strict: 1 is not a boolean, and "0" or true is not a number. Arrays need exactly
    // seven elements (four for a region): a short array and a long one fail with different
    // complaints.
    const Case cases[] = {
        {"missing crop", without("crop"), "missing field `crop`"},
        {"missing regions", without("regions"), "missing field `regions`"},
        {"extra key", with("speed", 2), "unknown field `speed`"},
        {"boolean as 1", with("mute", 1), "expected a boolean"},
        {"start as text", with("start", "0"), "expected f64"},
        {"start as boolean", with("start", true), "expected f64"},
        {"crop as number", with("crop", 1), "expected a string"},
        {"regions as object", with("regions", json::object()), "expected a sequence"},
        {"null", json(), "expected struct Edits"},
        {"number", json(3), "expected struct Edits"},
        {"short array", json::parse(R"([0,null,"original",false,true,false])"),
         "expected struct Edits with 7 elements"},
        {"long array", json::parse(R"([0,null,"original",false,true,false,[],1])"),
         "fewer elements in array"},
        {"region extra key",
         with("regions", json::parse(R"([{"shape":"circle","x":0,"y":0,"size":0.5,"r":1}])")),
         "unknown field `r`"},
        {"region three keys", with("regions", json::parse(R"([{"shape":"circle","x":0,"y":0}])")),
         "missing field `size`"},
        {"region short array", with("regions", json::parse(R"([["circle",0,0]])")),
         "expected struct Region with 4 elements"},
        {"region long array", with("regions", json::parse(R"([["circle",0,0,1,1]])")),
         "fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto edits = deserialize_edits(c.value);
        ASSERT_FALSE(edits);
        EXPECT_NE(edits.error().find(c.complaint), std::string::npos) << edits.error();
    }
}

// Limits: start from 0 to 86400 inclusive, with -0.0 allowed; end above start and at most 86400;
// crop and shape exact lower-case names; at most 12 regions; x and y from 0 up to but not
// including 1; size from 0.01 to 1.
TEST(EditsWithinLimits, FollowsTheLimitTable) {
    // A region inside every limit, used to fill the 12- and 13-region cases.
    Region area{"circle", 0.5, 0.5, 0.5};
    struct Case {
        const char* what;
        Edits edits;
        bool accepted;
    };
    auto edits = [&](double start, std::optional<double> end, std::string crop,
                     std::vector<Region> regions = {}) {
        return Edits{start, end, std::move(crop), false, false, false, std::move(regions)};
    };
    auto region = [&](std::string shape, double x, double y, double size) {
        return edits(0, std::nullopt, "original", {Region{std::move(shape), x, y, size}});
    };
    const Case cases[] = {
        {"start 86400, no end", edits(86400, std::nullopt, "original"), true},
        {"negative zero", edits(-0.0, std::nullopt, "original"), true},
        {"start below 0", edits(-0.001, std::nullopt, "original"), false},
        {"start after 86400", edits(86400.5, std::nullopt, "original"), false},
        {"end equals start", edits(10, 10, "original"), false},
        {"end 86400", edits(10, 86400, "original"), true},
        {"end 86400.5", edits(10, 86400.5, "original"), false},
        {"each crop", edits(0, std::nullopt, "9:16"), true},
        {"crop 3:4", edits(0, std::nullopt, "3:4"), false},
        {"crop in capitals", edits(0, std::nullopt, "Original"), false},
        {"twelve areas", edits(0, std::nullopt, "original", std::vector<Region>(12, area)), true},
        {"thirteen areas", edits(0, std::nullopt, "original", std::vector<Region>(13, area)),
         false},
        {"x 0.999", region("circle", 0.999, 0, 0.5), true},
        {"x 1", region("circle", 1, 0, 0.5), false},
        {"y below 0", region("square", 0, -0.1, 0.5), false},
        {"size 1", region("square", 0, 0, 1), true},
        {"size 0.01", region("square", 0, 0, 0.01), true},
        {"size 0.009", region("square", 0, 0, 0.009), false},
        {"size above 1", region("square", 0, 0, 1.01), false},
        {"shape in capitals", region("Circle", 0, 0, 0.5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(edits_within_limits(c.edits), c.accepted);
    }
    // Treatment names are case-sensitive too.
    EXPECT_TRUE(is_treatment("pixelate"));
    EXPECT_FALSE(is_treatment("Blur"));
}

TEST(SerializeEdits, WritesKeysInByteOrderAndRoundTripNumbers) {
    Edits edits{0,
                12.25,
                "16:9",
                true,
                false,
                true,
                {Region{"square", 0.1, 1.0 / 3.0, 1}, Region{"circle", 0, 0.5, 0.01}}};
    // Keys come out sorted in Edits and in each Region, and whole numbers carry ".0".
    EXPECT_EQ(
        serialize_edits(edits),
        R"({"crop":"16:9","detect_faces":false,"end":12.25,"mute":true,"regions":[)"
        R"({"shape":"square","size":1.0,"x":0.1,"y":0.3333333333333333},)"
        R"({"shape":"circle","size":0.01,"x":0.0,"y":0.5}],"remove_silence":true,"start":0.0})");
    edits.end.reset();
    EXPECT_NE(serialize_edits(edits).find(R"("end":null)"), std::string::npos);
    // 86400 gets ".0", -0.0 keeps its sign, 1e-7 uses exponent form, and infinity, which JSON
    // cannot hold, becomes null.
    EXPECT_EQ(json_number(86400), "86400.0");
    EXPECT_EQ(json_number(-0.0), "-0.0");
    EXPECT_EQ(json_number(1e-7), "1e-07");
    EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
    // Whatever is written reads back to the same value.
    for (double value : {0.1, 0.2 + 0.1, 123.456, 86399.99999999999}) {
        EXPECT_EQ(json::parse(json_number(value)).get<double>(), value);
    }
}

}  // namespace
}  // namespace sablo
