// The shared clipboard rules: payload judgement, the one-packet bound, chunking and
// reassembly, paste choice and character counting.
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kovra {
namespace {

const std::string pngSignature { "\x89PNG\r\n\x1a\n", 8 };

TEST(ClipDecision, SinglePacketBoundSitsAtTwelveThousandBase64Characters)
{
    const struct {
        std::int64_t bytes;
        bool fits;
    } cases[] = { { 0, true }, { 8999, true }, { 9000, true }, { 9001, false }, { 2'000'000, false } };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipDecision::fitsSinglePacket(c.bytes), c.fits) << c.bytes;
        // The bound agrees with the length of the real Base64 form.
        if (c.bytes < 20000) {
            EXPECT_EQ(ClipBase64::encode(std::string(size_t(c.bytes), 'x')).size() <= 12000, c.fits)
                << c.bytes;
        }
    }
}

TEST(ClipDecision, JudgesPayloadsInOrderPngThenText)
{
    const std::string png = pngSignature + "rest";
    const std::string overCap(2'000'001, 'z');
    const struct {
        const char* name;
        std::optional<std::string> png;
        std::optional<std::string> s;
        ClipPayload::Kind kind;
        std::string value;
    } cases[] = {
        { "not base64", "abc!", std::nullopt, ClipPayload::Kind::rejected,
            "payload is not valid base64 (4 chars)" },
        { "bad padding", "QQ=A", std::nullopt, ClipPayload::Kind::rejected,
            "payload is not valid base64 (4 chars)" },
        { "size before signature", ClipBase64::encode(overCap), "text", ClipPayload::Kind::rejected,
            "2000001 bytes is over the 2000000-byte cap" },
        { "not a png", ClipBase64::encode("GIF89a-----"), std::nullopt, ClipPayload::Kind::rejected,
            "payload is not a PNG (bad signature)" },
        { "png", ClipBase64::encode(png), "ignored", ClipPayload::Kind::image, png },
        { "empty png is absent", "", "hi", ClipPayload::Kind::text, "hi" },
        { "nothing", "", "", ClipPayload::Kind::none, "" },
        { "absent", std::nullopt, std::nullopt, ClipPayload::Kind::none, "" },
    };
    for (const auto& c : cases) {
        const auto payload = ClipDecision::decide(c.png, c.s, ClipDecision::maxImageBytes);
        EXPECT_EQ(payload.kind, c.kind) << c.name;
        EXPECT_EQ(payload.value, c.value) << c.name;
    }
}

TEST(ClipBase64, RoundTripsAndRefusesMalformedText)
{
    std::string bytes;
    for (int k = 0; k < 256; ++k) {
        bytes += char(k);
    }
    for (std::size_t length : { 0, 1, 2, 3, 4, 255, 256 }) {
        const auto decoded = ClipBase64::decode(ClipBase64::encode(bytes.substr(0, length)));
        ASSERT_TRUE(decoded) << length;
        EXPECT_EQ(*decoded, bytes.substr(0, length));
    }
    for (const char* bad : { "QQ", "Q===", "QQ=A", "QQ==QQ==", "QU Q=", "QUJD\n" }) {
        EXPECT_FALSE(ClipBase64::decode(bad)) << bad;
    }
}

TEST(ClipChunk, SlicesBase64IntoNumberedParts)
{
    const std::string b64(24001, 'A');
    const auto parts = ClipChunk::slices(b64, "abc");
    ASSERT_EQ(parts.size(), 3u);
    const std::size_t sizes[] = { 12000, 12000, 1 };
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(parts[k].i, std::int64_t(k));
        EXPECT_EQ(parts[k].n, 3);
        EXPECT_EQ(parts[k].id, "abc");
        EXPECT_EQ(parts[k].b64.size(), sizes[k]);
    }
    EXPECT_TRUE(ClipChunk::slices("", "abc").empty());
}

struct Feed {
    std::string id;
    std::int64_t i;
    std::int64_t n;
    std::string b64;
    ClipChunkAssembler::FeedResult::Kind kind;
    std::string value; // joined text or reason
    bool idleAfter;
};

void runFeeds(const char* name, const std::vector<Feed>& feeds)
{
    ClipChunkAssembler assembler;
    for (std::size_t k = 0; k < feeds.size(); ++k) {
        const auto& f = feeds[k];
        const auto result = assembler.feed(f.id, f.i, f.n, f.b64);
        EXPECT_EQ(result.kind, f.kind) << name << " step " << k;
        EXPECT_EQ(result.value, f.value) << name << " step " << k;
        EXPECT_EQ(assembler.idle(), f.idleAfter) << name << " step " << k;
    }
}

TEST(ClipChunkAssembler, ReassemblesOutOfOrderAndRepeatedParts)
{
    using K = ClipChunkAssembler::FeedResult::Kind;
    runFeeds("out of order",
        { { "a", 2, 3, "CC", K::incomplete, "", false }, { "a", 0, 3, "AA", K::incomplete, "", false },
            { "a", 1, 3, "BB", K::complete, "AABBCC", true } });
    runFeeds("repeat keeps the first copy",
        { { "a", 0, 2, "AA", K::incomplete, "", false }, { "a", 0, 2, "XX", K::incomplete, "", false },
            { "a", 1, 2, "BB", K::complete, "AABB", true } });
    runFeeds("another image drops the first; its late parts start over",
        { { "a", 0, 2, "A0", K::incomplete, "", false }, { "b", 0, 2, "B0", K::incomplete, "", false },
            { "a", 1, 2, "A1", K::incomplete, "", false }, { "a", 0, 2, "A0", K::complete, "A0A1", true } });
    runFeeds("same id with another count starts over",
        { { "a", 0, 2, "A0", K::incomplete, "", false }, { "a", 1, 3, "A1", K::incomplete, "", false },
            { "a", 0, 2, "A0", K::incomplete, "", false }, { "a", 1, 2, "A1", K::complete, "A0A1", true } });
    runFeeds("single part", { { "a", 0, 1, "QQ==", K::complete, "QQ==", true } });
}

TEST(ClipChunkAssembler, RejectsOutOfBoundsPartsAndGoesIdle)
{
    using K = ClipChunkAssembler::FeedResult::Kind;
    const std::string tooLong(12001, 'A');
    const struct {
        std::int64_t i;
        std::int64_t n;
        std::string b64;
        std::string reason;
    } cases[] = {
        { 0, 0, "AA", "chunk count 0 is outside 1...240" },
        { 0, 241, "AA", "chunk count 241 is outside 1...240" },
        { 3, 3, "AA", "chunk index 3 is outside 0..<3" },
        { -1, 3, "AA", "chunk index -1 is outside 0..<3" },
        { 0, 3, tooLong, "chunk slice is 12001 chars (budget 12000)" },
        { 0, 3, "", "chunk slice is 0 chars (budget 12000)" },
    };
    for (const auto& c : cases) {
        // Each refusal also drops a half-collected transfer, so nothing partial survives it.
        runFeeds(c.reason.c_str(),
            { { "a", 0, 3, "A0", K::incomplete, "", false },
                { "a", c.i, c.n, c.b64, K::rejected, c.reason, true },
                { "a", 1, 3, "A1", K::incomplete, "", false } });
    }
}

TEST(ClipChunkAssembler, NamesTheTransferItAbandons)
{
    ClipChunkAssembler assembler;
    EXPECT_FALSE(assembler.feed("a", 0, 2, "A0").abandoned);
    EXPECT_EQ(assembler.feed("b", 0, 2, "B0").abandoned, std::optional<std::string>("a"));
    EXPECT_EQ(assembler.feed("b", 5, 2, "B0").abandoned, std::optional<std::string>("b"));
}

TEST(ClipChunkAssembler, MessagesOfALargeImageComeBackExactlyInAnyOrder)
{
    std::string png = pngSignature;
    for (int k = 0; png.size() < 100'000; ++k) {
        png += char((k * 7919) & 0xff);
    }
    auto messages = ClipMessages::image(png, "0123456789ab");
    ASSERT_GT(messages.size(), 1u);
    ClipChunkAssembler assembler;
    std::optional<std::string> joined;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        EXPECT_EQ((*it)["t"], "chunk");
        const auto result = assembler.feed((*it)["id"], (*it)["i"], (*it)["n"], (*it)["b64"]);
        if (result.kind == ClipChunkAssembler::FeedResult::Kind::complete) {
            joined = result.value;
        }
    }
    ASSERT_TRUE(joined);
    const auto payload = ClipDecision::decide(joined, std::nullopt, ClipDecision::maxImageBytes);
    EXPECT_EQ(payload.kind, ClipPayload::Kind::image);
    EXPECT_EQ(payload.value, png);

    const auto small = ClipMessages::image(png.substr(0, 9000), "x");
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0]["t"], "clip");
    EXPECT_EQ(ClipMessages::newChunkId().size(), 12u);
}

TEST(ClipPasteRule, ChoosesTheSideWithTheNewerCopy)
{
    using Clock = std::chrono::system_clock;
    const auto t = Clock::time_point(std::chrono::seconds(1000));
    const auto later = t + std::chrono::seconds(1);
    const struct {
        std::optional<Clock::time_point> local;
        std::optional<Clock::time_point> remote;
        bool hasContent;
        PasteChoice choice;
    } cases[] = {
        { later, t, false, PasteChoice::pasteRemote },
        { std::nullopt, std::nullopt, true, PasteChoice::pushLocal },
        { std::nullopt, t, true, PasteChoice::pasteRemote },
        { later, t, true, PasteChoice::pushLocal },
        { t, later, true, PasteChoice::pasteRemote },
        { t, t, true, PasteChoice::pasteRemote },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipPasteRule::choose(c.local, c.remote, c.hasContent), c.choice);
    }
    EXPECT_EQ(toString(PasteChoice::pushLocal), "pushLocal");
}

TEST(ClipboardText, CountsAndCutsWholeCharacters)
{
    const std::string accented = "e\xcc\x81"; // e + combining acute: one character
    const std::string family
        = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // ZWJ
    const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
    const struct {
        std::string text;
        std::size_t count;
        std::size_t cutAt;
        std::string cut;
    } cases[] = {
        { "", 0, 3, "" },
        { "hello", 5, 3, "hel" },
        { "a\r\nb", 3, 2, "a\r\n" },
        { "x" + accented + "y", 3, 2, "x" + accented },
        { family + flag + "z", 3, 1, family },
        { flag + flag, 2, 1, flag },
        { flag + "\xf0\x9f\x87\xab", 2, 1, flag }, // a lone indicator after a flag
        { "abc", 3, 0, "" },
        { "abc", 3, 10, "abc" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard_text::characterCount(c.text), c.count) << c.text;
        EXPECT_EQ(clipboard_text::leadingCharacters(c.text, c.cutAt), c.cut) << c.text;
    }
}

} // namespace
} // namespace kovra
