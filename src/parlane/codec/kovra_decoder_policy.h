#pragma once
// Process-wide switch and record of the viewer's own H.265 decoding.

#include <string>

namespace parlane {

class KovraDecoderPolicy {
public:
    // False when KOVRA_STOCK_DECODER is "1" or the user default "kovra.decoder.stock" is true.
    static bool enabled();
    static std::string lastOutputFormat();
    // The chroma sampling ("420", "444" …) the last stream's SPS declares; "" before any.
    static std::string lastStreamChroma();
    static bool fallbackEngaged();

    static void setLastFormat(const std::string& format);
    static void setLastStreamChroma(const std::string& chroma);
    static void setFallback(bool engaged);
    // What the decoder factory does for every new fallback decoder.
    static void clear();
};

} // namespace parlane
