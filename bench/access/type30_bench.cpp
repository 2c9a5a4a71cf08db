// One type-30 response (two 256-bit exponents over a 1024-bit prime, bit-serial, then MD5 and
// AES-128) timed 20 times; and 1000 seals and opens of the unlock box. Prints median and worst.
#include "engine/access/rfb_type30.h"
#include "engine/access/unlock_crypto.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main()
{
    std::vector<double> handshakes;
    for (int i = 0; i < 20; ++i)
        handshakes.push_back(kovra::RFBType30::benchmarkHandshake());
    std::sort(handshakes.begin(), handshakes.end());
    std::printf("type-30 response (1024-bit): median %.1f ms, worst %.1f ms over %zu runs\n",
        handshakes[handshakes.size() / 2] * 1000, handshakes.back() * 1000, handshakes.size());

    const auto key = kovra::UnlockCrypto::key("pairing-secret");
    const auto password = kovra::platform::SecretBytes::copyOf("right horse", 11);
    std::vector<double> boxes;
    for (int i = 0; i < 1000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto box = kovra::UnlockCrypto::seal(password, key, "lan-viewer", 1);
        const auto opened = kovra::UnlockCrypto::open(std::get<std::string>(box), key, "lan-viewer");
        if (!std::holds_alternative<kovra::UnlockCrypto::Opened>(opened))
            return 1;
        boxes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(boxes.begin(), boxes.end());
    std::printf("unlock box seal+open: median %.1f us, worst %.1f us over %zu runs\n",
        boxes[boxes.size() / 2] * 1e6, boxes.back() * 1e6, boxes.size());
    return 0;
}
