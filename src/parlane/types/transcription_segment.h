#pragma once

// One segment of a relayed transcription; updates of the same segment share its id.

#include <chrono>
#include <cstddef>
#include <string>

namespace parlane {

struct TranscriptionSegment {
    std::string id;
    std::string text;
    std::string language;
    std::chrono::system_clock::time_point firstReceivedTime;
    std::chrono::system_clock::time_point lastReceivedTime;
    bool isFinal = false;

    // Segments are the same segment when their ids match; text, times and finality take no part.
    bool operator==(const TranscriptionSegment& other) const { return id == other.id; }
    std::size_t hash() const { return std::hash<std::string> {}(id); }
};

} // namespace parlane

template <> struct std::hash<parlane::TranscriptionSegment> {
    std::size_t operator()(const parlane::TranscriptionSegment& s) const { return s.hash(); }
};
