// Internal: rebuilding a lost video packet from ULPFEC parity (RFC 5109, level 0, as webrtcbin's
// "rtpulpfecenc" sends it: in the media stream's own sequence numbers, after RED is taken off).
// Pure code over packet bytes, no GStreamer: a parity packet covers some of the packets before it
// (its mask), and once all of them but one are here, the XOR of the parity and the others is the
// missing one. The media stack's own decoder rebuilds only when the jitter buffer gives a packet
// up, at the end of the repair window; this one rebuilds as the parity arrives, in front of the
// jitter buffer, and leaves what it cannot rebuild to retransmission.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kovra::webrtc::detail {

/// What one parity packet protects and carries. Every field comes from the wire: `parseParity`
/// checks that each one fits the packet before it is kept.
struct ParityPacket {
    uint32_t ssrc = 0;
    uint16_t sequenceBase = 0;
    std::vector<uint16_t> protectedSequences; // from the mask, in order
    uint8_t headerBits[8] {}; // recovery of the first 8 header bytes (sequence bytes unused)
    uint16_t lengthRecovery = 0; // XOR of the protected packets' lengths after the fixed header
    std::vector<uint8_t> protection; // level 0 payload: XOR of their bytes after the fixed header
};

/// The parity in the RTP packet `packet` (header, CSRCs, extension and padding as RFC 3550 lays
/// them out, then the FEC header, one level header and its payload). Nothing for a packet too
/// short for any field it announces, an extension flag in the FEC header, an empty mask or a
/// version other than 2, or a protected packet that is not among the few before the parity.
std::optional<ParityPacket> parseParity(std::span<const uint8_t> packet);

/// The one packet of `parity`'s set that `have` (sequence number → packet, or nothing) lacks,
/// rebuilt; nothing when no packet or more than one is missing, or when a packet at hand is shorter
/// than the fixed header, or the rebuilt length would need more than the parity protects.
template <typename Lookup>
std::optional<std::vector<uint8_t>> rebuildMissing(const ParityPacket& parity, Lookup have);

/// One stream's recent packets and the parity that may still rebuild one of them. Fed every packet
/// of the stream in arrival order (media, parity, resends); hands back what it rebuilt. Parity is
/// taken as webrtcbin's encoder lays it out: each picture's parity packets right after its last
/// packet, the first of them over the picture from its first packet.
class ParityRecovery {
public:
    explicit ParityRecovery(int parityPayloadType)
        : parityPayloadType_(parityPayloadType)
    {
    }

    /// Takes one RTP packet of the stream; returns the packets to hand on before it (usually
    /// none): the media packets it let rebuild, and empty parity packets in the place of lost
    /// parity packets (known as such when later parity of the same picture comes), so that the
    /// jitter buffer does not hold the pictures behind them for a packet nobody needs.
    /// A parity packet is kept until its set is complete or it is too old to matter.
    std::vector<std::vector<uint8_t>> onPacket(std::span<const uint8_t> packet);

    size_t rebuilt() const { return rebuilt_; }
    size_t filled() const { return filled_; }

    /// Packets kept to rebuild from, and parity packets kept waiting: both bounded.
    static constexpr size_t kKeptPackets = 256;
    static constexpr size_t kKeptParity = 16;

private:
    bool tryParity(const ParityPacket& parity, std::vector<std::vector<uint8_t>>& out);
    bool complete(const ParityPacket& parity) const;
    void fillParityGaps(uint16_t own, std::vector<std::vector<uint8_t>>& out);
    void keep(uint16_t sequence, std::vector<uint8_t> packet);

    int parityPayloadType_;
    std::map<uint16_t, std::vector<uint8_t>> packets_;
    std::deque<uint16_t> order_; // of packets_, oldest first
    std::deque<ParityPacket> parity_;
    size_t rebuilt_ = 0;
    size_t filled_ = 0;
};

// ---

template <typename Lookup>
std::optional<std::vector<uint8_t>> rebuildMissing(const ParityPacket& parity, Lookup have)
{
    constexpr size_t kFixedHeader = 12;
    std::optional<uint16_t> missing;
    for (uint16_t sequence : parity.protectedSequences) {
        if (have(sequence))
            continue;
        if (missing)
            return std::nullopt; // two or more: beyond one parity packet
        missing = sequence;
    }
    if (!missing)
        return std::nullopt;
    uint8_t bits[8];
    std::copy(std::begin(parity.headerBits), std::end(parity.headerBits), bits);
    uint16_t length = parity.lengthRecovery;
    std::vector<uint8_t> body(parity.protection);
    for (uint16_t sequence : parity.protectedSequences) {
        if (sequence == *missing)
            continue;
        const std::span<const uint8_t> packet = *have(sequence);
        if (packet.size() < kFixedHeader || packet.size() - kFixedHeader > 0xffff)
            return std::nullopt;
        for (size_t i = 0; i < 8; ++i)
            bits[i] ^= packet[i];
        length ^= uint16_t(packet.size() - kFixedHeader);
        const size_t n = std::min(body.size(), packet.size() - kFixedHeader);
        for (size_t i = 0; i < n; ++i)
            body[i] ^= packet[kFixedHeader + i];
    }
    if (length > body.size())
        return std::nullopt; // the parity protects less than the lost packet held
    std::vector<uint8_t> out(kFixedHeader + length);
    out[0] = uint8_t(0x80 | (bits[0] & 0x3f)); // version 2, then P, X and CC as recovered
    out[1] = bits[1]; // marker and payload type
    out[2] = uint8_t(*missing >> 8);
    out[3] = uint8_t(*missing);
    std::copy(bits + 4, bits + 8, out.begin() + 4); // time stamp
    out[8] = uint8_t(parity.ssrc >> 24);
    out[9] = uint8_t(parity.ssrc >> 16);
    out[10] = uint8_t(parity.ssrc >> 8);
    out[11] = uint8_t(parity.ssrc);
    std::copy(body.begin(), body.begin() + length, out.begin() + kFixedHeader);
    return out;
}

} // namespace kovra::webrtc::detail
