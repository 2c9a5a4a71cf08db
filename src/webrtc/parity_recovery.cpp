#include "webrtc/internal/parity_recovery.h"

#include <algorithm>

namespace kovra::webrtc::detail {

namespace {

constexpr size_t kFixedHeader = 12;
constexpr size_t kParityHeader = 10;
constexpr uint16_t kParityReach = 96; // how far behind its parity a protected packet may lie
constexpr uint16_t kParityGap = 8; // parity packets one picture may have

uint16_t parityRead16(std::span<const uint8_t> p, size_t at)
{
    return uint16_t(p[at] << 8 | p[at + 1]);
}

uint32_t parityRead32(std::span<const uint8_t> p, size_t at)
{
    return uint32_t(parityRead16(p, at)) << 16 | parityRead16(p, at + 2);
}

// Where the payload of the RTP packet `p` lies (after CSRCs and extension, before padding), or
// nothing when a field does not fit.
std::optional<std::span<const uint8_t>> rtpPayloadOf(std::span<const uint8_t> p)
{
    if (p.size() < kFixedHeader || (p[0] >> 6) != 2)
        return std::nullopt;
    size_t start = kFixedHeader + 4 * size_t(p[0] & 0x0f);
    if (start > p.size())
        return std::nullopt;
    if (p[0] & 0x10) {
        if (start + 4 > p.size())
            return std::nullopt;
        start += 4 + 4 * size_t(parityRead16(p, start + 2));
        if (start > p.size())
            return std::nullopt;
    }
    size_t end = p.size();
    if (p[0] & 0x20) {
        const size_t padding = p.back();
        if (padding == 0 || padding > end - start)
            return std::nullopt;
        end -= padding;
    }
    return p.subspan(start, end - start);
}

uint16_t rtpSequenceOf(std::span<const uint8_t> p)
{
    return parityRead16(p, 2);
}

int rtpPayloadTypeOf(std::span<const uint8_t> p)
{
    return p[1] & 0x7f;
}

// `a` is at or after `b` in sequence order (within half the number space).
bool seqNotBefore(uint16_t a, uint16_t b)
{
    return uint16_t(a - b) < 0x8000;
}

} // namespace

std::optional<ParityPacket> parseParity(std::span<const uint8_t> packet)
{
    const auto payload = rtpPayloadOf(packet);
    if (!payload || payload->size() < kParityHeader + 4)
        return std::nullopt;
    const std::span<const uint8_t> fec = *payload;
    if (fec[0] & 0x80)
        return std::nullopt; // E: reserved for an extension of the header
    const bool longMask = fec[0] & 0x40;
    const size_t levelHeader = longMask ? 8 : 4;
    if (fec.size() < kParityHeader + levelHeader)
        return std::nullopt;
    ParityPacket parity;
    parity.ssrc = parityRead32(packet, 8);
    parity.sequenceBase = parityRead16(fec, 2);
    parity.headerBits[0] = fec[0];
    parity.headerBits[1] = fec[1];
    std::copy(fec.begin() + 4, fec.begin() + 8, parity.headerBits + 4);
    parity.lengthRecovery = parityRead16(fec, 8);
    const size_t protectionLength = parityRead16(fec, kParityHeader);
    uint64_t mask = uint64_t(parityRead16(fec, kParityHeader + 2)) << 32;
    if (longMask)
        mask |= parityRead32(fec, kParityHeader + 4);
    const size_t maskBits = longMask ? 48 : 16;
    for (size_t i = 0; i < maskBits; ++i)
        if (mask & (uint64_t(1) << (47 - i)))
            parity.protectedSequences.push_back(uint16_t(parity.sequenceBase + i));
    if (parity.protectedSequences.empty())
        return std::nullopt;
    // The protected packets went out just before their parity (in the same numbering).
    const uint16_t own = rtpSequenceOf(packet);
    for (uint16_t s : parity.protectedSequences)
        if (uint16_t(own - s) == 0 || uint16_t(own - s) > kParityReach)
            return std::nullopt;
    const size_t at = kParityHeader + levelHeader;
    if (protectionLength > fec.size() - at)
        return std::nullopt;
    parity.protection.assign(fec.begin() + at, fec.begin() + at + protectionLength);
    return parity;
}

std::vector<std::vector<uint8_t>> ParityRecovery::onPacket(std::span<const uint8_t> packet)
{
    std::vector<std::vector<uint8_t>> out;
    if (packet.size() < kFixedHeader || (packet[0] >> 6) != 2)
        return out;
    const uint16_t sequence = rtpSequenceOf(packet);
    if (packets_.contains(sequence))
        return out; // a resend, or a packet handed on from here coming round again
    keep(sequence, { packet.begin(), packet.end() });
    if (rtpPayloadTypeOf(packet) == parityPayloadType_) {
        auto parity = parseParity(packet);
        if (!parity)
            return out;
        fillParityGaps(sequence, out);
        if (!complete(*parity) && !tryParity(*parity, out)) {
            parity_.push_back(std::move(*parity));
            if (parity_.size() > kKeptParity)
                parity_.pop_front();
        }
        return out;
    }
    // A packet that came late may leave a kept parity packet one short: try those again, and
    // those that then lack nothing are done with.
    for (auto it = parity_.begin(); it != parity_.end();) {
        if (tryParity(*it, out) || complete(*it))
            it = parity_.erase(it);
        else
            ++it;
    }
    return out;
}

void ParityRecovery::fillParityGaps(uint16_t own, std::vector<std::vector<uint8_t>>& out)
{
    auto isLastOfPicture = [&](auto it) {
        return it != packets_.end() && (it->second[1] & 0x80)
            && rtpPayloadTypeOf(it->second) != parityPayloadType_;
    };
    auto fill = [&](uint16_t gap, const std::vector<uint8_t>& of) {
        // An empty parity packet of that picture: the jitter buffer has the number, and nothing
        // downstream reads it.
        std::vector<uint8_t> filler(kFixedHeader + kParityHeader + 4, 0);
        filler[0] = 0x80;
        filler[1] = uint8_t(parityPayloadType_);
        filler[2] = uint8_t(gap >> 8);
        filler[3] = uint8_t(gap);
        std::copy(of.begin() + 4, of.begin() + 12, filler.begin() + 4); // time stamp, SSRC
        keep(gap, filler);
        out.push_back(std::move(filler));
        ++filled_;
    };
    // A picture's parity packets follow its last packet in a row, with its time stamp: a gap
    // between that packet and parity of the same time stamp was parity. (A gap just before a
    // picture's first parity packet may also be a picture of one packet with none: left alone.)
    const auto parityHere = packets_.find(own);
    if (parityHere == packets_.end())
        return; // not kept: too old
    for (uint16_t back = 1; back <= kParityGap; ++back) {
        const auto it = packets_.find(uint16_t(own - back));
        if (it == packets_.end())
            continue;
        if (!std::equal(it->second.begin() + 4, it->second.begin() + 8, parityHere->second.begin() + 4))
            return; // another picture's
        if (isLastOfPicture(it)) {
            for (uint16_t gap = uint16_t(own - back + 1); gap != own; ++gap)
                if (!packets_.contains(gap))
                    fill(gap, it->second);
            return;
        }
        if (rtpPayloadTypeOf(it->second) != parityPayloadType_)
            return;
    }
}

bool ParityRecovery::complete(const ParityPacket& parity) const
{
    return std::all_of(parity.protectedSequences.begin(), parity.protectedSequences.end(),
        [&](uint16_t s) { return packets_.contains(s); });
}

bool ParityRecovery::tryParity(const ParityPacket& parity, std::vector<std::vector<uint8_t>>& out)
{
    auto rebuilt = rebuildMissing(parity, [&](uint16_t s) -> std::optional<std::span<const uint8_t>> {
        auto it = packets_.find(s);
        if (it == packets_.end())
            return std::nullopt;
        return std::span<const uint8_t>(it->second);
    });
    // What comes out must itself be a well-formed media packet: a parity packet that was damaged
    // or protects other bytes than these yields garbage, which must not reach the decoder.
    if (!rebuilt || !rtpPayloadOf(*rebuilt) || rtpPayloadTypeOf(*rebuilt) == parityPayloadType_)
        return false;
    const uint16_t sequence = rtpSequenceOf(*rebuilt);
    keep(sequence, *rebuilt);
    out.push_back(std::move(*rebuilt));
    ++rebuilt_;
    return true;
}

void ParityRecovery::keep(uint16_t sequence, std::vector<uint8_t> packet)
{
    if (!order_.empty() && !seqNotBefore(sequence, uint16_t(order_.back() - kKeptPackets))) {
        // Parity for packets this far behind the newest would come too late to help; much
        // farther, the stream numbers its packets anew (a new encoder): start over.
        if (uint16_t(order_.back() - sequence) < 4 * kKeptPackets)
            return;
        packets_.clear();
        order_.clear();
        parity_.clear();
    }
    packets_[sequence] = std::move(packet);
    order_.push_back(sequence);
    while (order_.size() > kKeptPackets) {
        packets_.erase(order_.front());
        order_.pop_front();
    }
}

} // namespace kovra::webrtc::detail
