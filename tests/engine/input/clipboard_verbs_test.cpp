// A viewer's clipboard verbs at the host, over a sim pasteboard.
#include "clipboard_test_support.h"
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_verbs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using nlohmann::json;
using platform::PasteboardItem;

struct VerbsRig : test::ClipboardRig {
    ClipboardVerbs verbs { *watch, [this](std::string_view line) { addLog(line); } };

    bool handle(const json& message) { return verbs.handle(message, "viewer-1"); }
    // Runs the main loop for `ms` milliseconds (the verification is a timer there).
    static void pump(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    }
};

TEST(ClipboardVerbs, WritesATextPushAndVerifiesItLater)
{
    VerbsRig rig;
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "s", "hello" }, { "kind", "text" } }));
    EXPECT_EQ(rig.board->items(), (std::vector<PasteboardItem> { { "text/plain", "hello" } }));
    EXPECT_EQ(rig.logCount("input: clipboard set from phone (5 chars)"), 1);
    EXPECT_EQ(rig.noteCount("host clip-set len=5 shape=aaaaa h="), 1);
    EXPECT_EQ(rig.noteCount("(replaced len=0 shape=(no-text) change=0)"), 1);
    VerbsRig::pump(600);
    EXPECT_EQ(rig.noteCount("VERIFY MISMATCH"), 0);
    rig.tick();
    EXPECT_EQ(rig.takePackets(), (std::vector<json> { ClipMessages::note(true, false, 1, true) })); // no echo

    // Something on the host rewrites the board within the check's delay.
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "s", "second" } }));
    rig.board->setContent({ { "text/plain", "rewritten" } });
    VerbsRig::pump(600);
    EXPECT_EQ(rig.noteCount("host clip-VERIFY MISMATCH after 400ms: expected h="), 1);
}

TEST(ClipboardVerbs, WritesAConcealedPushWithItsMarkersAndWithoutDescribingIt)
{
    VerbsRig rig;
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "s", "pw" }, { "concealed", true } }));
    EXPECT_EQ(rig.board->items(),
        (std::vector<PasteboardItem> { { "text/plain", "pw" }, { "org.nspasteboard.ConcealedType", "" },
            { "org.nspasteboard.TransientType", "" }, { "x-kde-passwordManagerHint", "secret" } }));
    EXPECT_EQ(rig.logCount("input: clipboard set from controller (a concealed item)"), 1);
    EXPECT_EQ(rig.noteCount("host clip-set: a concealed item (not described)"), 1);
    EXPECT_EQ(rig.noteCount("shape=aa"), 0);
}

TEST(ClipboardVerbs, DeclinesAPushOlderThanTheHostsCopy)
{
    VerbsRig rig;
    rig.board->setContent({ { "text/plain", "a" } });
    rig.board->setContent({ { "text/plain", "b" } }); // a person's copy at count 2
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "s", "late" }, { "seen", 1 } }));
    EXPECT_EQ(rig.board->string(), std::optional<std::string>("b"));
    EXPECT_EQ(
        rig.logCount("input: kept the newer copy made on this computer; the controller's push arrived after it"),
        1);
    EXPECT_EQ(rig.noteCount("host clip-set DECLINED: a person copied here after notice n=1, so"), 1);
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "s", "current" }, { "seen", 2 } }));
    EXPECT_EQ(rig.board->string(), std::optional<std::string>("current"));
}

TEST(ClipboardVerbs, LeavesTheBoardAloneForEmptyMalformedOrForeignMessages)
{
    VerbsRig rig;
    const struct {
        json message;
        bool handled;
        const char* log;
    } cases[] = {
        { { { "t", "clip" }, { "s", "" } }, true, nullptr },
        { { { "t", "clip" } }, true, nullptr },
        { { { "t", "clip" }, { "s", 5 } }, true, "input: undecodable packet" },
        { { { "t", "clip" }, { "s", "x" }, { "seen", "3" } }, true, "input: undecodable packet" },
        { { { "t", "clip" }, { "png", "%%%%" } }, true,
            "input: clipboard image REJECTED, payload is not valid base64 (4 chars)" },
        { { { "t", "chunk" }, { "id", "a" }, { "i", 0 } }, true, nullptr },
        { { { "t", "chunk" }, { "id", "a" }, { "i", 0 }, { "n", 0 }, { "b64", "QQ==" } }, true,
            "input: clipboard chunk REJECTED, chunk count 0 is outside 1...240" },
        { { { "t", "pf" } }, true, nullptr },
        { { { "t", "key" }, { "code", 1 } }, false, nullptr },
        { json::array(), false, nullptr },
    };
    for (const auto& c : cases) {
        const int before = c.log ? rig.logCount(c.log) : 0;
        EXPECT_EQ(rig.handle(c.message), c.handled) << c.message.dump();
        if (c.log) {
            EXPECT_EQ(rig.logCount(c.log), before + 1) << c.message.dump();
        }
    }
    EXPECT_EQ(rig.board->changeCount(), 0);
}

TEST(ClipboardVerbs, WritesAChunkedImageOnItsLastPart)
{
    VerbsRig rig;
    const std::string png = test::noisyPng(90, 90); // three packets
    auto parts = ClipMessages::image(png, "img1");
    ASSERT_EQ(parts.size(), 3u) << png.size();
    std::swap(parts[0], parts[2]);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        EXPECT_TRUE(rig.handle(parts[k]));
        EXPECT_EQ(rig.board->changeCount(), k + 1 == parts.size() ? 1 : 0);
    }
    EXPECT_EQ(rig.board->items(), (std::vector<PasteboardItem> { { "image/png", png } }));
    EXPECT_EQ(rig.logCount("input: clipboard set from controller (chunked image, "
                  + std::to_string(png.size()) + " bytes, 3 parts, first to last slice "),
        1);
    rig.tick();
    EXPECT_EQ(rig.takePackets().size(), 1u); // the push notice, no image echo

    // A transfer cut short by another one is dropped with a line; nothing partial is written.
    auto first = ClipMessages::image(png, "img2");
    auto second = ClipMessages::image(png, "img3");
    rig.handle(first[0]);
    rig.handle(second[0]);
    rig.handle(first[1]);
    EXPECT_EQ(rig.logCount("input: clipboard chunked image img2 dropped unfinished"), 1);
    EXPECT_EQ(rig.logCount("input: clipboard chunked image img3 dropped unfinished"), 1);
    EXPECT_EQ(rig.board->changeCount(), 1);
}

TEST(ClipboardVerbs, WritesAOnePacketImageAndKeepsTheOriginalForItsResizedEcho)
{
    VerbsRig rig;
    const std::string png = test::noisyPng(20, 20);
    EXPECT_TRUE(rig.handle({ { "t", "clip" }, { "png", ClipBase64::encode(png) } }));
    EXPECT_EQ(rig.board->items(), (std::vector<PasteboardItem> { { "image/png", png } }));
    EXPECT_EQ(rig.logCount(
                  "input: clipboard set from controller (image, " + std::to_string(png.size()) + " bytes)"),
        1);

    // The host mirrors a large image down-sized; the viewer sends that copy back.
    const std::string original = test::noisyPng(1000, 850);
    ASSERT_GT(original.size(), 2'000'000u);
    rig.board->setContent({ { "image/png", original } });
    rig.tick();
    for (const auto& p : rig.takePackets()) {
        if (p["t"] == "chunk") {
            EXPECT_TRUE(rig.handle(p)); // straight back from the viewer
        }
    }
    EXPECT_EQ(rig.logCount("input: the controller's image is the resized copy this computer mirrored out"), 1);
    EXPECT_EQ(rig.board->data("image/png"), original);
}

TEST(ClipboardVerbs, AdoptsTheViewersDigestKey)
{
    VerbsRig rig;
    PasteFidelity viewer;
    const std::string key = viewer.mintKeyHex();
    EXPECT_TRUE(rig.handle({ { "t", "pf" }, { "hk", key } }));
    EXPECT_EQ(rig.noteCount("host adopted controller digest key"), 1);
    EXPECT_EQ(rig.notes.digest("same"), viewer.digest("same"));
}

TEST(ClipboardVerbs, StressRunNeedsItsSwitchAndSurvivesFourPushingThreads)
{
    VerbsRig rig;
    qunsetenv("KOVRA_CLIP_STRESS");
    EXPECT_EQ(ClipboardVerbs::clipThreadStressCLI(0.2, *rig.watch), 3);
    EXPECT_EQ(rig.board->changeCount(), 0);

    qputenv("KOVRA_CLIP_STRESS", "vm");
    const int status = ClipboardVerbs::clipThreadStressCLI(0.3, *rig.watch);
    qunsetenv("KOVRA_CLIP_STRESS");
    EXPECT_EQ(status, 0);
    EXPECT_GT(rig.board->changeCount(), 4);
    const auto text = rig.board->string();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("t", 0), 0u);
}

} // namespace
} // namespace kovra
