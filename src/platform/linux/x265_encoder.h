#pragma once
// Private: libx265 driven directly (not through libavcodec), so the rate can be re-tuned in place
// (x265_encoder_reconfig: no new stream, no key frame) and the thread pool sized to the cores the
// process may use.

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
    // Encodes one picture (three planes in the configured format); finished access units are
    // appended to `out`. False on an encoder failure.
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
