#include "engine/access/rfb_type30.h"

#include "platform/crypto.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kovra {

using platform::SecretBytes;

namespace {

using Words = std::vector<uint32_t>;

bool bitOf(const Words& w, std::size_t bit)
{
    return (w[bit / 32] >> (bit % 32)) & 1u;
}

std::size_t bitLength(const Words& w)
{
    if (w.empty())
        return 0;
    std::size_t bits = (w.size() - 1) * 32;
    for (uint32_t top = w.back(); top; top >>= 1)
        ++bits;
    return bits;
}

// Fixed-width helpers over words of one width (the modulus's plus one).
int compareWide(const Words& a, const Words& b)
{
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

void addWide(Words& a, const Words& b)
{
    uint64_t carry = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const uint64_t s = uint64_t(a[i]) + b[i] + carry;
        a[i] = uint32_t(s);
        carry = s >> 32;
    }
}

void subWide(Words& a, const Words& b)
{
    int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int64_t d = int64_t(a[i]) - b[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        a[i] = uint32_t(d + (borrow << 32));
    }
}

void doubleWide(Words& a)
{
    uint32_t carry = 0;
    for (auto& w : a) {
        const uint32_t next = w >> 31;
        w = (w << 1) | carry;
        carry = next;
    }
}

Words widened(const Words& w, std::size_t width)
{
    Words out(width, 0);
    std::copy(w.begin(), w.begin() + std::min(w.size(), width), out.begin());
    return out;
}

void wipe(Words& w)
{
    platform::secureWipe(w.data(), w.size() * sizeof(uint32_t));
}

} // namespace

RFBBigUInt::RFBBigUInt(std::vector<uint32_t> limbs)
    : limbs_(std::move(limbs))
{
    normalise();
}

RFBBigUInt::~RFBBigUInt()
{
    wipe(limbs_);
}

void RFBBigUInt::normalise()
{
    while (!limbs_.empty() && limbs_.back() == 0)
        limbs_.pop_back();
}

RFBBigUInt RFBBigUInt::fromBigEndian(const uint8_t* bytes, std::size_t size)
{
    Words w((size + 3) / 4, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t fromEnd = size - 1 - i;
        w[fromEnd / 4] |= uint32_t(bytes[i]) << (8 * (fromEnd % 4));
    }
    return RFBBigUInt(std::move(w));
}

std::vector<uint8_t> RFBBigUInt::bytes(std::size_t length) const
{
    const std::size_t own = (bitLength(limbs_) + 7) / 8;
    const std::size_t size = std::max(own, length);
    std::vector<uint8_t> out(size, 0);
    for (std::size_t i = 0; i < own; ++i)
        out[size - 1 - i] = uint8_t(limbs_[i / 4] >> (8 * (i % 4)));
    return out;
}

SecretBytes RFBBigUInt::secretBytes(std::size_t length) const
{
    const std::size_t own = (bitLength(limbs_) + 7) / 8;
    SecretBytes out(std::max(own, length));
    for (std::size_t i = 0; i < own; ++i)
        out[out.size() - 1 - i] = uint8_t(limbs_[i / 4] >> (8 * (i % 4)));
    return out;
}

RFBBigUInt RFBBigUInt::shiftedLeft1(bool orOne) const
{
    Words w = widened(limbs_, limbs_.size() + 1);
    doubleWide(w);
    w[0] |= orOne ? 1u : 0u;
    return RFBBigUInt(std::move(w));
}

int RFBBigUInt::compare(const RFBBigUInt& a, const RFBBigUInt& b)
{
    if (a.limbs_.size() != b.limbs_.size())
        return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    return compareWide(a.limbs_, b.limbs_);
}

RFBBigUInt RFBBigUInt::add(const RFBBigUInt& a, const RFBBigUInt& b)
{
    const std::size_t width = std::max(a.limbs_.size(), b.limbs_.size()) + 1;
    Words w = widened(a.limbs_, width);
    Words v = widened(b.limbs_, width);
    addWide(w, v);
    return RFBBigUInt(std::move(w));
}

RFBBigUInt RFBBigUInt::sub(const RFBBigUInt& a, const RFBBigUInt& b)
{
    Words w = a.limbs_;
    Words v = widened(b.limbs_, w.size());
    subWide(w, v);
    return RFBBigUInt(std::move(w));
}

RFBBigUInt RFBBigUInt::mod(const RFBBigUInt& a, const RFBBigUInt& m)
{
    const std::size_t width = m.limbs_.size() + 1;
    const Words mw = widened(m.limbs_, width);
    Words r(width, 0);
    for (std::size_t bit = bitLength(a.limbs_); bit-- > 0;) {
        doubleWide(r);
        r[0] |= bitOf(a.limbs_, bit) ? 1u : 0u;
        if (compareWide(r, mw) >= 0)
            subWide(r, mw);
    }
    return RFBBigUInt(std::move(r));
}

RFBBigUInt RFBBigUInt::mulMod(const RFBBigUInt& a, const RFBBigUInt& b, const RFBBigUInt& m)
{
    const std::size_t width = m.limbs_.size() + 1;
    const Words mw = widened(m.limbs_, width);
    Words bw = widened(b.limbs_, width);
    Words r(width, 0);
    for (std::size_t bit = bitLength(a.limbs_); bit-- > 0;) {
        doubleWide(r);
        if (compareWide(r, mw) >= 0)
            subWide(r, mw);
        if (bitOf(a.limbs_, bit)) {
            addWide(r, bw);
            if (compareWide(r, mw) >= 0)
                subWide(r, mw);
        }
    }
    wipe(bw);
    return RFBBigUInt(std::move(r));
}

RFBBigUInt RFBBigUInt::powMod(const RFBBigUInt& base, const RFBBigUInt& exponent, const RFBBigUInt& m)
{
    RFBBigUInt result = mod(RFBBigUInt(Words { 1 }), m);
    const RFBBigUInt b = mod(base, m);
    for (std::size_t bit = bitLength(exponent.limbs_); bit-- > 0;) {
        result = mulMod(result, result, m);
        if (bitOf(exponent.limbs_, bit))
            result = mulMod(result, b, m);
    }
    return result;
}

std::optional<SecretBytes> RFBType30::credentialBlock(
    const std::vector<uint8_t>& user, const SecretBytes& password)
{
    if (user.size() > 63 || password.size() > 63)
        return std::nullopt;
    SecretBytes block(128);
    if (!platform::crypto::randomFill(block.data(), block.size()))
        return std::nullopt;
    std::memcpy(block.data(), user.data(), user.size());
    block[user.size()] = 0;
    if (!password.empty())
        std::memcpy(block.data() + 64, password.data(), password.size());
    block[64 + password.size()] = 0;
    return block;
}

std::optional<RFBType30::Response> RFBType30::respond(const RFBBigUInt& generator, const RFBBigUInt& prime,
    const RFBBigUInt& serverPublic, std::size_t keyLength, const std::vector<uint8_t>& user,
    const SecretBytes& password, const std::optional<std::vector<uint8_t>>& privateKey)
{
    SecretBytes random(32);
    if (privateKey) {
        random = SecretBytes::copyOf(privateKey->data(), privateKey->size());
    } else {
        if (!platform::crypto::randomFill(random.data(), random.size()))
            return std::nullopt;
        random[0] |= 0x80;
    }
    const RFBBigUInt x = RFBBigUInt::fromBigEndian(random.data(), random.size());
    random.clear();
    Response response;
    response.clientPublic = RFBBigUInt::powMod(generator, x, prime).bytes(keyLength);
    SecretBytes shared = RFBBigUInt::powMod(serverPublic, x, prime).secretBytes(keyLength);
    SecretBytes key(16);
    platform::crypto::md5(shared.data(), shared.size(), key.data());
    shared.clear();
    auto block = credentialBlock(user, password);
    if (!block)
        return std::nullopt;
    response.cipher.assign(128, 0);
    if (!platform::crypto::aes128EcbEncrypt(key.view(), block->data(), block->size(), response.cipher.data()))
        return std::nullopt;
    return response;
}

double RFBType30::benchmarkHandshake()
{
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> prime(128, 0xFF);
    const std::vector<uint8_t> server(127, 0x5A);
    const auto response = respond(RFBBigUInt(std::vector<uint32_t> { 2 }), RFBBigUInt::fromBigEndian(prime),
        RFBBigUInt::fromBigEndian(server), 128, { 'u' }, SecretBytes::copyOf("p", 1));
    (void)response;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace kovra
