// The web seat's clipboard bridge on a scripted pasteboard and a manual clock: the paste rule, the
// fresh-copy guard against the host's copies, concealed items, held pushes, pictures in one packet
// or in chunks, and the 60,000-character cut.
#include "app/viewer/web/clipboard_bridge.h"
#include "engine/input/clipboard_fidelity.h"
#include "platform/sim/sim_pasteboard.h"

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::viewer::web {
namespace {

using platform::PasteboardItem;

struct Fixture {
    std::shared_ptr<platform::SimPasteboard> board = std::make_shared<platform::SimPasteboard>();
    PasteFidelity notes;
    double t = 1'800'000'000;
    bool sharing = true;
    bool personCopied = true;
    std::vector<double> idles { 0.5 };
    std::vector<std::pair<std::function<void()>, double>> later;
    std::vector<std::string> lines;
    std::vector<nlohmann::json> sent;
    bool transport = true;
    std::unique_ptr<ClipboardBridge> bridge;

    Fixture()
    {
        notes.setSink([this](const std::string& l) { lines.push_back(l); });
        ClipboardBridge::Ports p;
        p.board = board;
        p.notes = &notes;
        p.now = [this] { return t; };
        p.sharingOn = [this] { return sharing; };
        p.localIdles = [this] { return idles; };
        p.personCopyNow = [this] { return personCopied; };
        p.fitImage
            = [](const std::string&, std::int64_t) -> std::optional<std::tuple<std::string, int, int>> {
            return std::nullopt;
        };
        p.after = [this](std::function<void()> f, double s) { later.emplace_back(std::move(f), s); };
        bridge = std::make_unique<ClipboardBridge>(p);
        bridge->webSend = [this](const std::string& json) {
            if (!transport)
                return false;
            sent.push_back(nlohmann::json::parse(json));
            return true;
        };
    }
    void copyText(const std::string& text, std::vector<std::string> extraTypes = {})
    {
        std::vector<PasteboardItem> items { { "text/plain", text } };
        for (auto& type : extraTypes)
            items.push_back({ type, "" });
        board->setContent(items);
    }
    bool saw(const std::string& start) const
    {
        return std::any_of(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(start) != std::string::npos; });
    }
};

std::string pngOf(std::size_t bytes)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(bytes, 'x');
    return png;
}

TEST(ClipboardBridge, PasteRuleChoosesWhoseClipboardIsPasted)
{
    {
        Fixture f; // a copy in the second before the paste: pushed at once
        f.copyText("fresh");
        EXPECT_EQ(f.bridge->smartPaste(), ClipboardBridge::SmartPaste::pushed);
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0]["s"], "fresh");
        EXPECT_EQ(f.sent[0]["kind"], "text");
        EXPECT_EQ(f.sent[0]["hk"].get<std::string>().size(), 32u);
        EXPECT_TRUE(
            f.saw("controller ⌘V rule: pushLocal (this computer's clipboard changed in the second before"));
    }
    {
        Fixture f; // no copy on either side since launch, text on the board: local goes
        f.copyText("old");
        f.bridge->pollPasteboard();
        EXPECT_EQ(f.bridge->smartPaste(), ClipboardBridge::SmartPaste::pushed);
        EXPECT_TRUE(f.saw("controller ⌘V rule: pushLocal (your last copy"));
    }
    {
        Fixture f; // the host copied after this computer's copy: the host pastes its own
        f.copyText("mine");
        f.bridge->pollPasteboard();
        f.t += 20;
        f.bridge->noteRemoteCopy(true, false, 3, false, false);
        f.t += 1;
        EXPECT_EQ(f.bridge->smartPaste(), ClipboardBridge::SmartPaste::remoteIsNewer);
        EXPECT_TRUE(f.sent.empty());
        EXPECT_TRUE(
            f.saw("controller ⌘V rule: pasteRemote (your last copy 21s ago, remote's last copy 1s ago)"));
    }
    {
        Fixture f;
        f.sharing = false;
        f.copyText("x");
        EXPECT_EQ(f.bridge->smartPaste(), ClipboardBridge::SmartPaste::refused);
        EXPECT_FALSE(f.bridge->sendClipboard(false, false));
        EXPECT_EQ(f.bridge->notice(), "Shared clipboard is off (Settings)");
        EXPECT_TRUE(f.sent.empty());
    }
}

TEST(ClipboardBridge, AFreshLocalCopyKeepsTheHostsCopyOut)
{
    Fixture f;
    f.copyText("local");
    f.bridge->pollPasteboard();
    f.t += 9;
    f.bridge->applyRemoteText("remote 1");
    EXPECT_EQ(f.board->string(), "local");
    EXPECT_EQ(f.bridge->notice(), "Kept what you just copied · remote copy not taken");
    f.t += 2;
    f.bridge->applyRemoteText("remote 2");
    EXPECT_EQ(f.board->string(), "remote 2");
    EXPECT_EQ(f.bridge->notice(), "Copied on remote → your clipboard");
    f.bridge->pollPasteboard(); // its own write is not a copy
    f.t += 1;
    f.bridge->applyRemoteText("remote 3");
    EXPECT_EQ(f.board->string(), "remote 3");

    // A program's write with no key press or click here does not count as a copy.
    f.personCopied = false;
    f.copyText("from a program");
    f.bridge->pollPasteboard();
    EXPECT_TRUE(f.saw("controller pasteboard changed with no key press or click here in 3s"));
    f.bridge->applyRemoteText("remote 4");
    EXPECT_EQ(f.board->string(), "remote 4");

    // Transient or generated items are nobody's copy.
    f.personCopied = true;
    f.t += 30;
    f.copyText("generated", { "org.nspasteboard.AutoGeneratedType" });
    f.bridge->pollPasteboard();
    f.bridge->applyRemoteText("remote 5");
    EXPECT_EQ(f.board->string(), "remote 5");
}

TEST(ClipboardBridge, ConcealedCopiesCountGoMarkedAndAreNeverHeld)
{
    Fixture f;
    f.personCopied = false;
    f.copyText("hunter2", { "org.nspasteboard.ConcealedType" });
    f.bridge->pollPasteboard();
    f.bridge->applyRemoteText("remote");
    EXPECT_EQ(f.board->string(), "hunter2") << "a concealed copy counts without a key press";
    f.transport = false;
    EXPECT_FALSE(f.bridge->sendClipboard(false, false));
    EXPECT_TRUE(f.saw("controller push a concealed item (not described) (explicit)"));
    EXPECT_TRUE(f.saw("controller concealed push NOT held"));
    f.transport = true;
    f.t += 5;
    f.bridge->flushPending();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_TRUE(f.bridge->sendClipboard(true, true));
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0]["concealed"], true);
    for (const auto& l : f.lines)
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST(ClipboardBridge, HeldPushGoesOnceATransportExistsAndRepeatsAreSkipped)
{
    Fixture f;
    f.copyText("queued");
    f.transport = false;
    EXPECT_FALSE(f.bridge->sendClipboard(false, false));
    EXPECT_EQ(f.bridge->notice(), "Clipboard queued · sending when the session connects");
    f.bridge->flushPending(); // due at once, still nothing to send through
    f.transport = true;
    f.t += 1;
    f.bridge->flushPending(); // the next attempt is 2 s after the last
    EXPECT_TRUE(f.sent.empty());
    f.t += 1.5;
    f.bridge->flushPending();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_TRUE(f.saw("controller push RESENT once a transport existed"));
    f.t += 5;
    f.bridge->flushPending();
    EXPECT_EQ(f.sent.size(), 1u);

    EXPECT_FALSE(f.bridge->sendClipboard(false, false));
    EXPECT_EQ(f.bridge->notice(), "Clipboard already shared");
    EXPECT_TRUE(f.bridge->sendClipboard(true, true)); // the paste chord's push goes again
    EXPECT_EQ(f.sent.size(), 2u);
    // The notice clears 2.5 s after it was set.
    ASSERT_FALSE(f.later.empty());
    EXPECT_EQ(f.later.back().second, 2.5);
    f.bridge->sendClipboard(false, false);
    f.later.front().first(); // an older clearing finds a newer notice and leaves it
    EXPECT_TRUE(f.bridge->notice());
    f.later.back().first();
    EXPECT_FALSE(f.bridge->notice());
}

TEST(ClipboardBridge, PicturesGoInOnePacketOrInChunks)
{
    struct Case {
        std::size_t bytes;
        const char* verb;
    };
    for (const auto& c : { Case { 9'000, "clip" }, Case { 9'001, "chunk" }, Case { 1'500'000, "chunk" } }) {
        Fixture f;
        f.board->setContent({ { "image/png", pngOf(c.bytes) } });
        EXPECT_TRUE(f.bridge->sendClipboard(false, false)) << c.bytes;
        ASSERT_FALSE(f.sent.empty());
        EXPECT_EQ(f.sent[0]["t"], c.verb) << c.bytes;
        if (std::string(c.verb) == "chunk") {
            std::string joined;
            for (const auto& m : f.sent)
                joined += m["b64"].get<std::string>();
            EXPECT_EQ(f.sent.back()["n"].get<std::size_t>(), f.sent.size());
            EXPECT_EQ(f.sent[0]["id"].get<std::string>().size(), 12u);
            EXPECT_EQ(joined.size(), (c.bytes + 2) / 3 * 4);
        }
        const auto count = f.sent.size();
        EXPECT_TRUE(f.bridge->sendClipboard(false, false)) << "still on its way: reported as sent";
        EXPECT_EQ(f.sent.size(), count);
        EXPECT_EQ(f.bridge->notice(), "Picture still on its way");
    }
    Fixture f; // too large, and resizing cannot help: refused even on the quiet road
    f.board->setContent({ { "image/png", pngOf(2'500'000) } });
    EXPECT_FALSE(f.bridge->sendClipboard(true, true));
    EXPECT_TRUE(f.bridge->imagePushRefused());
    EXPECT_EQ(f.bridge->notice(), "Image too large to send, even resized (2.5 MB)");
    f.board->setContent({ { "image/png", pngOf(2'500'000) }, { "text/plain", "caption" } });
    EXPECT_TRUE(f.bridge->sendClipboard(false, false)) << "text wins over a picture";
    EXPECT_FALSE(f.bridge->imagePushRefused());
    EXPECT_EQ(f.sent.back()["s"], "caption");
    f.board->setContent({ { "image/png", "GIF89a not a png" } });
    EXPECT_FALSE(f.bridge->sendClipboard(false, false));
    EXPECT_TRUE(f.saw("controller image push SKIPPED: the pasteboard's .png item is not a PNG (16 bytes)"));
}

TEST(ClipboardBridge, LongTextIsCutWithoutSplittingACharacter)
{
    Fixture f;
    std::string text;
    for (int i = 0; i < 70'000; ++i)
        text += "👍🏽";
    f.copyText(text);
    EXPECT_TRUE(f.bridge->sendClipboard(false, false));
    ASSERT_EQ(f.sent.size(), 1u);
    const auto s = f.sent[0]["s"].get<std::string>();
    EXPECT_EQ(s.size(), std::string("👍🏽").size() * 60'000);
    EXPECT_EQ(f.bridge->pasteFallbackText()->size(), s.size());
    EXPECT_EQ(ClipboardBridge::cutForPush("short"), "short");
}

TEST(ClipboardBridge, HostNoticesAndImagesFromTheHost)
{
    Fixture f;
    f.copyText("mine");
    f.bridge->pollPasteboard();
    f.bridge->sendClipboard(false, false);
    f.t += 0.25;
    f.bridge->noteRemoteCopy(false, false, 7, false, true);
    EXPECT_TRUE(
        f.saw("controller push DELIVERED: text, 4 bytes, on the far pasteboard 250 ms after it left"));
    f.bridge->sendClipboard(true, true);
    EXPECT_EQ(f.sent.back()["seen"], 7);

    f.t += 30;
    const std::string png = pngOf(100);
    f.bridge->applyRemoteImage(QByteArray::fromStdString(png).toBase64().toStdString());
    EXPECT_EQ(f.board->items(), (std::vector<PasteboardItem> { { "image/png", png } }));
    f.bridge->applyRemoteImage("not base64!");
    EXPECT_TRUE(f.saw("controller remote image REJECTED, "));
    f.bridge->applyRemoteImage(std::nullopt);
    EXPECT_EQ(f.board->items(), (std::vector<PasteboardItem> { { "image/png", png } }));
}

TEST(ClipboardBridge, ConcealedDigestsHoldWithinARun)
{
    EXPECT_EQ(ClipboardBridge::secretDigest("pw"), ClipboardBridge::secretDigest("pw"));
    EXPECT_NE(ClipboardBridge::secretDigest("pw"), ClipboardBridge::secretDigest("pw2"));
    EXPECT_EQ(ClipboardBridge::secretDigest("pw").size(), 64u);
}

} // namespace
} // namespace kovra::viewer::web
