#pragma once
// Private: libx265 driven directly (not through libavcodec), so the rate can be re-tuned in place
// (x265_encoder_reconfig: no new stream, no key frame) and the thread pool sized to the cores the
// process may use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kovra::platform::detail {

struct X265Config {
    int width = 0;
    int height = 0;
    int bitDepth = 8; // 8 or 10 (10-bit input: 16-bit little-endian words)
    bool chroma444 = false;
    const char* profile = "main"; // libx265's profile name
    int64_t bitRate = 0; // bits per second; 0: constant quality at `crf`
    int64_t maxRate = 0; // VBV rate and buffer (bits); both set with an average rate
    int64_t bufferBits = 0;
    int crf = 28;
    int fps = 30;
    int gop = 7200;
    bool reorder = false; // 2 B-frames and look-ahead; otherwise zero-latency tuning
    int maxDelay = 0; // frame threads (1 = one frame in, one out); 0: the library's own
    int poolThreads = 1; // worker threads of the wavefront pool
};

// Where libx265 reads a picture it takes in place: its own row length and margins around each
// plane (it pads the edges into them), as it lays out the pictures it copies into.
struct X265InputLayout {
    int strides[3] = {}; // bytes a row
    size_t offsets[3] = {}; // bytes from a plane's start to its first sample
    size_t sizes[3] = {}; // bytes of each plane, margins included
};
X265InputLayout x265InputLayout(int width, int height, int blockSize, bool chroma444, int bytesPerSample);

// Whether the encoder reads the caller's picture in place instead of keeping a copy in every frame
// it holds: only where each picture is encoded before encode() returns (one frame thread, no
// look-ahead, no reordering), so the next picture may overwrite it.
bool readsInputInPlace(const X265Config& config);

// Writable planes of a picture (three planes in the configured format).
struct X265Planes {
    uint8_t* planes[3] = {};
    int strides[3] = {};
};

struct X265Packet {
    std::vector<uint8_t> data; // Annex B access unit
    int64_t pts = 0;
    bool keyframe = false; // IDR or CRA
};

class X265Encoder {
public:
    // nullptr when the library refuses the configuration.
    static std::unique_ptr<X265Encoder> open(const X265Config& config);
    ~X265Encoder();
    X265Encoder(const X265Encoder&) = delete;
    X265Encoder& operator=(const X265Encoder&) = delete;

    // Moves the rate (and its buffer model) on the running stream, from the next frame on. False
    // for a constant-quality stream (then the caller reopens).
    bool retune(int64_t bitRate, int64_t maxRate, int64_t bufferBits);
    // Where to put the next picture so that it is encoded in place (planes null where the library
    // copies each picture, see readsInputInPlace).
    X265Planes inputPicture() const;
    // Encodes one picture (three planes in the configured format, at best inputPicture()'s);
    // finished access units are appended to `out`. False on an encoder failure.
    bool encode(const uint8_t* const planes[3], const int strides[3], int64_t pts, bool forceIdr,
        std::vector<X265Packet>& out);
    // Pushes out every picture the library still holds.
    bool flush(std::vector<X265Packet>& out);

private:
    struct Impl;
    explicit X265Encoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kovra::platform::detail
