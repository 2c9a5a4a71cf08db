#pragma once
// H.265 byte-stream helpers: Annex B splitting, length-prefixed to Annex B, and the SPS reader
// that certifies the chroma format and bit depth of a keyframe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

// An Annex B or length-prefixed byte stream, or one NAL unit of it.
using NalBytes = std::vector<uint8_t>;

namespace AnnexB {
// NAL units of an Annex B stream, without start codes; empty units skipped, emulation bytes kept.
std::vector<NalBytes> nalUnits(const NalBytes& stream);
} // namespace AnnexB

// Appends each NAL unit of `source` (big-endian `prefix`-byte lengths) with a 4-byte start code.
// True only when every length is non-zero, inside the buffer, and the prefixes consume it exactly;
// on false, bytes already appended stay in `out`.
bool appendAnnexB(const uint8_t* source, size_t length, int prefix, NalBytes& out);

// Bit reader over one SPS with emulation-prevention bytes removed.
class BitReader {
public:
    explicit BitReader(const NalBytes& bytes);
    uint64_t bits(int n);
    uint64_t ue();
    bool overran() const { return overrun_; }
    const NalBytes& payload() const { return data_; }

private:
    NalBytes data_;
    size_t position_ = 0;
    bool overrun_ = false;
};

// What a keyframe's SPS says.
struct SpsProfile {
    uint64_t profileIdc = 0;
    uint64_t chromaFormatIdc = 0;
    uint64_t depth = 8;
    uint64_t width = 0; // picture size after the conformance window
    uint64_t height = 0;
};

// Reads the HEVC SPS up to bit_depth_luma_minus8; nullopt when a read ran past the end.
std::optional<SpsProfile> readHevcSps(const NalBytes& sps);
// "400", "420", "422", "444" for chroma_format_idc 0...3.
std::string chromaFormatLabel(uint64_t chromaFormatIdc);

// Reads one keyframe SPS and publishes the observed profile of the video policy, with its log line.
void noteProfile(const NalBytes& sps);

} // namespace parlane
