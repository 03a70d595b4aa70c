/*
 * Checks that each event kind is encoded as one compact JSON line with a fixed key order and a
 * trailing newline, and that emit hands such lines to a sink that tests can swap in. Percentages
 * use the shortest text that round-trips the double, and messages are escaped to pure ASCII.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sablo::worker {
namespace {

TEST(Events, EncodeCompactLinesWithKeysInOrder) {
    struct Case {
        Event event;
        std::string line;
    };
    const std::vector<Case> cases = {
        {PhaseEvent{Phase::finding_faces}, R"({"type":"phase","phase":"finding_faces"})"},
        {PhaseEvent{Phase::applying_blur}, R"({"type":"phase","phase":"applying_blur"})"},
        {PhaseEvent{Phase::finding_silences}, R"({"type":"phase","phase":"finding_silences"})"},
        {PhaseEvent{Phase::finalising}, R"({"type":"phase","phase":"finalising"})"},
        {ProgressEvent{0.0}, R"({"type":"progress","percent":0.0})"},
        {ProgressEvent{98.0}, R"({"type":"progress","percent":98.0})"},
        {ProgressEvent{12.5}, R"({"type":"progress","percent":12.5})"},
        {ProgressEvent{0.1}, R"({"type":"progress","percent":0.1})"},
        {ProgressEvent{100.0 / 3.0}, R"({"type":"progress","percent":33.333333333333336})"},
        {ProgressEvent{1e-7}, R"({"type":"progress","percent":1e-07})"},
        {CompleteEvent{1, 0, 0},
         R"({"type":"complete","frames":1,"detections":0,"frames_without_faces":0})"},
        {CompleteEvent{300, 412, 7},
         R"({"type":"complete","frames":300,"detections":412,"frames_without_faces":7})"},
        {ErrorEvent{"Invalid task request."},
         R"({"type":"error","message":"Invalid task request."})"},
        {ErrorEvent{"Caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \"q\" \\"},
         R"({"type":"error","message":"Caf\u00e9 \u2026 \ud83d\ude00 \"q\" \\"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The expected line gets the newline appended here, so each table entry is written without
        // it.
        EXPECT_EQ(encode_event(c.event), c.line + "\n");
    }
}

TEST(Events, EmitSendsOneLinePerEventToTheSink) {
    std::vector<std::string> lines;
    // set_event_sink returns the sink it replaces, which must be put back so later tests get the
    // usual output.
    EventSink previous = set_event_sink([&](std::string_view line) { lines.emplace_back(line); });
    emit(PhaseEvent{Phase::finalising});
    emit(CompleteEvent{1, 2, 3});
    set_event_sink(std::move(previous));
    // Two emits give two lines: each event reaches the sink as its own call.
    ASSERT_EQ(lines.size(), 2u);
    // The sink receives the trailing newline as part of the line.
    EXPECT_EQ(lines[0], "{\"type\":\"phase\",\"phase\":\"finalising\"}\n");
}

}  // namespace
}  // namespace sablo::worker
