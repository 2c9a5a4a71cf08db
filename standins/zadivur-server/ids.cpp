#include "ids.h"

#include <openssl/rand.h>

#include <array>

namespace kovra::zadivur_server {

std::string mintId(std::string_view prefix)
{
    static constexpr std::string_view kAlphabet
        = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 12> bytes {};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        std::abort(); // no entropy: ids would repeat, which breaks sequence checks on the clients
    std::string id(prefix);
    for (unsigned char b : bytes)
        id += kAlphabet[b % kAlphabet.size()];
    return id;
}

} // namespace kovra::zadivur_server
