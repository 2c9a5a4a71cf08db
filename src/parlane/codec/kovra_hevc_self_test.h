#pragma once
// Built-in checks of the own H.265 encoder path: they draw synthetic pictures, drive the encoders
// (and the own decoder) through the operations the WebRTC layer uses, and return reports whose
// text form is the result. Synchronous; they sleep on the caller's thread. Nothing calls them on
// the media path.

#include "parlane/codec/annex_b.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parlane {

namespace KovraHEVCSelfTest {

struct Report {
    bool started = false;
    int64_t framesIn = 0;
    int64_t framesOut = 0;
    int64_t keyframes = 0;
    int64_t bytesOut = 0;
    NalBytes firstBytes; // first 8 bytes of the first image
    std::string chroma = "-";
    int64_t depth = 0;
    std::string implementation;
    std::string description() const;
};

struct FallbackReport {
    bool started = false;
    int64_t framesOut = 0;
    bool fallbackEngaged = false;
    std::string implementation;
    std::string chroma = "-";
    std::string description() const;
};

struct StillReport {
    bool started = false;
    int64_t framesIn = 0, framesOut = 0, keyframes = 0, decoded = 0, decodeErrors = 0,
            skippedWaitingForKey = 0;
    double afterVsStillPSNR = 0;
    int64_t sharpFrames = 0, enters = 0, exits = 0, rejects = 0, stepDowns = 0, lastKeyKB = 0;
    double lastKeyQ = 0;
    int64_t outOfOrder = 0;
    double stillPSNR = 0, secondStillPSNR = 0, afterPSNR = 0;
    std::string description() const;
};

// Encodes a moving line grid with the asked chroma and depth; the SPS read back is in the report.
Report run(bool chroma444, bool tenBit, int64_t width, int64_t height, int64_t frames, bool bgra);
// The same clip through the fallback encoder, the own encoder's sessions forced to fail or not.
FallbackReport runFallback(bool forceFail, int64_t width, int64_t height, int64_t frames);
// A scripted screen session (moving text, pauses, still repeats, a key request) with still-frame
// sharpening on or off, decoded back and measured.
StillReport runStillSharpen(
    bool enabled, int64_t width, int64_t height, uint32_t startKbps, bool copyStill, bool dropSharpKey);
// Length-prefixed NAL units to Annex B, as the encoder converts its output.
std::pair<bool, NalBytes> annexB(const NalBytes& prefixed, int prefix);

// Pictures and measures of the tests.
kovra::platform::PixelBuffer::Ptr makeFrame(int w, int h, bool bgra, int phase);
std::vector<uint8_t> textPattern(int w, int h);
kovra::platform::PixelBuffer::Ptr copyBuffer(const kovra::platform::PixelBuffer& source);
double centerLumaPSNR(
    const kovra::platform::PixelBuffer& reference, const kovra::platform::PixelBuffer& test);
// RTP timestamp of the n-th frame of a 60 fps timeline.
uint32_t rtpOfFrame(int64_t n);

} // namespace KovraHEVCSelfTest

} // namespace parlane
