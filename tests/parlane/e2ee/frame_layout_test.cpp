// Encrypted video frames keep the NAL layout the media path reads: the clear prefix found in
// H.264/H.265 access units, start-code-free escaping, and the cryptor's round trip over them.
#include "parlane/e2ee/frame_cryptor.h"
#include "parlane/e2ee/frame_layout.h"
#include "parlane/e2ee/key_provider.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <random>

using namespace parlane;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

/// True when `data` holds 00 00 00, 00 00 01 or 00 00 02 anywhere (a start code or what a
/// parser or payloader would take for one; 00 00 03 is the escape itself).
bool hasStartCodeEmulation(const std::string& data)
{
    for (std::size_t i = 0; i + 2 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && static_cast<unsigned char>(data[i + 2]) <= 2)
            return true;
    return false;
}

std::shared_ptr<FrameCryptorKeyProvider> sharedProvider(const std::string& key)
{
    BaseKeyProvider provider(true, key);
    return provider.rtcKeyProvider();
}

class StateLog final : public FrameCryptorDelegate {
public:
    void frameCryptorDidStateChange(FrameCryptor&, const std::string&, int state) override
    {
        states.push_back(state);
    }
    std::vector<int> states;
};

// An H.264 key frame: SPS, PPS, then two slices of an IDR picture whose payload holds
// zero runs (as real slices do).
const std::string kH264Key = bytes({ 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e })
    + bytes({ 0, 0, 0, 1, 0x68, 0xce, 0x3c })
    + bytes({ 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 3, 1, 0x21, 0, 0, 0x10 })
    + bytes({ 0, 0, 1, 0x65, 0x08, 0x84, 0x7f, 0x00 });
const std::string kH265Delta = bytes({ 0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x00, 0, 0, 3, 0, 0x44 });

} // namespace

TEST(FrameLayoutTest, ClearPrefixEndsAfterTheFirstPictureNalHeader)
{
    struct Case {
        const char* name;
        std::string au;
        bool hevc;
        std::optional<std::size_t> clear;
    };
    const Case cases[] = {
        { "h264 key frame", kH264Key, false, 8 + 7 + 4 },
        { "h264 delta, 3-byte start code", bytes({ 0, 0, 1, 0x41, 0x9a, 0 }), false, 4 },
        { "h264 delimiter first", bytes({ 0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x41, 0x9a }), false, 11 },
        { "h264 parameter sets only", bytes({ 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce }), false, {} },
        { "h265 VPS then IDR", bytes({ 0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 1, 0x26, 0x01, 0xaf }), true, 12 },
        { "h265 trailing picture", kH265Delta, true, 6 },
        { "h265 SEI only", bytes({ 0, 0, 0, 1, 0x4e, 0x01, 0x05 }), true, {} },
        { "no start code", bytes({ 0x65, 0x88, 0x84 }), false, {} },
        { "start code without header", bytes({ 0, 0, 1 }), false, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(e2ee::videoClearPrefixLength(c.au, c.hevc), c.clear) << c.name;
}

TEST(FrameLayoutTest, EscapingLeavesNoStartCodeAndRoundTrips)
{
    std::vector<std::string> inputs
        = { "", bytes({ 0 }), bytes({ 0, 0 }), bytes({ 0, 0, 0 }), bytes({ 0, 0, 1 }), bytes({ 0, 0, 3 }),
              bytes({ 0, 0, 3, 0, 0 }), bytes({ 0x80 }), bytes({ 1, 0, 0, 0, 0, 0, 2 }) };
    std::mt19937 rng(7);
    for (int n = 0; n < 50; ++n) { // zero-heavy noise
        std::string s(std::size_t(rng() % 200), '\0');
        for (char& c : s)
            c = rng() % 3 ? char(0) : char(rng() % 5);
        inputs.push_back(s);
    }
    for (const auto& in : inputs) {
        const auto escaped = e2ee::escapeNalPayload(in);
        EXPECT_FALSE(hasStartCodeEmulation(escaped));
        EXPECT_NE(escaped.back(), 0) << "payloaders strip trailing zeros";
        EXPECT_EQ(e2ee::unescapeNalPayload(escaped), in);
        // What a depayloader hands back after the trailing zeros of a NAL unit were cut.
        EXPECT_EQ(e2ee::unescapeNalPayload(escaped + bytes({ 0, 0 })), std::nullopt);
    }
    EXPECT_EQ(e2ee::unescapeNalPayload(""), std::nullopt);
}

TEST(FrameLayoutTest, CryptorSealsPicturesButKeepsWhatTheMediaPathReads)
{
    auto sender
        = std::make_shared<kovra::webrtc::RtpSender>(std::weak_ptr<kovra::webrtc::PeerConnectionImpl> {}, 0);
    auto receiver = std::make_shared<kovra::webrtc::RtpReceiver>(
        std::weak_ptr<kovra::webrtc::PeerConnectionImpl> {}, 0);
    auto encryptor = FrameCryptor::forSender(sender, "alice", 0, sharedProvider("k1"));
    auto decryptor = FrameCryptor::forReceiver(receiver, "alice", 0, sharedProvider("k1"));
    auto wrongKey = FrameCryptor::forReceiver(receiver, "alice", 0, sharedProvider("k2"));
    auto log = std::make_shared<StateLog>();
    wrongKey->setDelegate(log);
    for (auto* c : { encryptor.get(), decryptor.get(), wrongKey.get() })
        c->setEnabled(true);

    struct Case {
        const char* name;
        std::string codec;
        std::string frame;
        std::size_t clear; // bytes that must stay as they were
    };
    const Case cases[] = {
        { "h264", "H264", kH264Key, 19 },
        { "h265", "H265", kH265Delta, 6 },
        { "opus", "OPUS", bytes({ 0x78, 0, 0, 1, 0x65, 0x10 }), 0 },
    };
    for (const auto& c : cases) {
        kovra::webrtc::EncodedMediaFrame frame;
        frame.codec = c.codec;
        frame.kind = c.codec == "OPUS" ? kovra::webrtc::MediaKind::audio : kovra::webrtc::MediaKind::video;
        frame.data = c.frame;
        const auto sealed = encryptor->transformFrame(frame);
        ASSERT_TRUE(sealed) << c.name;
        EXPECT_EQ(sealed->substr(0, c.clear), c.frame.substr(0, c.clear)) << c.name;
        EXPECT_EQ(sealed->find(c.frame.substr(c.clear)), std::string::npos) << c.name;
        if (c.clear) {
            EXPECT_FALSE(hasStartCodeEmulation(sealed->substr(c.clear))) << c.name;
        }

        frame.data = *sealed;
        EXPECT_EQ(decryptor->transformFrame(frame), c.frame) << c.name;
        EXPECT_EQ(wrongKey->transformFrame(frame), std::nullopt) << c.name;
        if (c.clear) { // a depayloader may write 4-byte start codes where 3-byte ones were
            const std::string widened = bytes({ 0 }) + *sealed;
            frame.data = widened;
            EXPECT_EQ(decryptor->transformFrame(frame), bytes({ 0 }) + c.frame) << c.name;
        }
    }
    EXPECT_EQ(log->states, (std::vector<int> { int(FrameCryptionState::decryptionFailed) }));

    // Parameter sets alone pass both ways unchanged; so does everything while disabled.
    kovra::webrtc::EncodedMediaFrame sets { kovra::webrtc::MediaKind::video, "H264", true, 0,
        bytes({ 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce }) };
    EXPECT_EQ(encryptor->transformFrame(sets), sets.data);
    EXPECT_EQ(decryptor->transformFrame(sets), sets.data);
    encryptor->setEnabled(false);
    kovra::webrtc::EncodedMediaFrame picture { kovra::webrtc::MediaKind::video, "H264", true, 0, kH264Key };
    EXPECT_EQ(encryptor->transformFrame(picture), kH264Key);
}
