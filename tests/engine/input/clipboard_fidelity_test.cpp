// Paste-fidelity notes, the digest key, the event ring and the remote-clipboard guard.
#include "engine/input/clipboard_fidelity.h"
#include "platform/sim/sim_pasteboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace kovra {
namespace {

using platform::PasteboardItem;

// Notes that collect their event lines instead of writing the engine log.
struct CollectedNotes {
    PasteFidelity notes;
    std::vector<std::string> lines;
    CollectedNotes()
    {
        notes.setSink([this](const std::string& line) { lines.push_back(line); });
    }
    int count(const std::string& part) const
    {
        return int(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

TEST(PasteFidelity, ShapesTextByCharacterClass)
{
    const struct {
        std::string text;
        int limit;
        std::string shape;
    } cases[] = {
        { "Ab 12!", 24, "Aa_##." }, { std::string(30, 'x'), 24, std::string(24, 'a').append("…+6") },
        { "", 24, "" }, { "abc", 0, "…+3" }, { "abc", -2, "…+3" },
        { "\xc3\x89t\xc3\xa9\t\xd9\xa3", 24, "Aaa_#" }, // É, t, é, tab, Arabic-Indic three
        { "e\xcc\x81"
          "e\xcc\x81",
            1, "a…+1" }, // accents stay with their letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PasteFidelity::shape(c.text, c.limit), c.shape) << c.text;
    }
}

TEST(PasteFidelity, NotesNeverCarryTheText)
{
    PasteFidelity notes;
    EXPECT_EQ(notes.note(std::nullopt), "len=0 shape=(empty)");
    EXPECT_EQ(notes.note(""), "len=0 shape=(empty)");
    const std::string note = notes.note("Secret 42");
    EXPECT_TRUE(std::regex_match(note, std::regex("len=9 shape=Aaaaaa_## h=~[0-9a-f]{6}"))) << note;
}

TEST(PasteFidelity, DigestsAgreeOnlyUnderOneAdoptedKey)
{
    PasteFidelity host;
    PasteFidelity viewer;
    const std::string a = host.digest("same text");
    EXPECT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0], '~');
    EXPECT_NE(a, viewer.digest("same text")); // two random local keys (a 1 in 16M clash aside)

    host.adoptKey("00112233445566"); // 7 bytes: ignored
    EXPECT_EQ(host.digest("same text")[0], '~');

    const std::string key = viewer.mintKeyHex();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
    host.adoptKey(key);
    EXPECT_EQ(host.digest("same text"), viewer.digest("same text"));
    EXPECT_TRUE(std::regex_match(host.digest("same text"), std::regex("[0-9a-f]{6}")));
    EXPECT_NE(host.digest("same text"), host.digest("other text"));

    PasteFidelity eightBytes;
    eightBytes.adoptKey("0011223344556677x"); // 8 bytes and an odd tail
    EXPECT_NE(eightBytes.digest("t")[0], '~');
}

TEST(PasteFidelity, RingKeepsTheLastFortyEvents)
{
    CollectedNotes collected;
    for (int k = 1; k <= 41; ++k) {
        collected.notes.event("event " + std::to_string(k));
    }
    const auto ring = collected.notes.snapshot();
    ASSERT_EQ(ring.size(), 40u);
    EXPECT_TRUE(std::regex_match(ring.front(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} event 2)")))
        << ring.front();
    EXPECT_EQ(collected.lines.back(), "paste: event 41");
}

TEST(RemoteClipboard, NeverReadsAnotherDevicesContentAndLogsOncePerChange)
{
    CollectedNotes collected;
    RemoteClipboard guard(collected.notes);
    platform::SimPasteboard board;
    board.setContent(
        { { "text/plain", "from the phone" }, { std::string(RemoteClipboard::markerType), "" } });
    EXPECT_FALSE(guard.string(board, "test"));
    EXPECT_FALSE(guard.string(board, "test"));
    EXPECT_TRUE(guard.recordRefusal(board, "again"));
    EXPECT_EQ(board.contentReads(), 0);
    EXPECT_EQ(collected.count("test: clipboard skipped: it was handed over from another device"), 1);
    EXPECT_EQ(collected.lines.size(), 1u);
    EXPECT_NE(guard.pasteboardNote(board).find("len=? shape=(remote-promised, not read) change="),
        std::string::npos);

    board.setContent({ { "text/plain", "newer" }, { std::string(RemoteClipboard::markerType), "" } });
    EXPECT_FALSE(guard.string(board, "test"));
    EXPECT_EQ(collected.lines.size(), 2u);
    EXPECT_EQ(board.contentReads(), 0);
}

TEST(RemoteClipboard, DescribesWhatTheBoardHolds)
{
    PasteFidelity notes;
    RemoteClipboard guard(notes);
    platform::SimPasteboard board;
    const struct {
        std::vector<PasteboardItem> items;
        std::string note;
    } cases[] = {
        { {}, "len=0 shape=(no-text) change=1" },
        { { { "image/png", "x" } }, "len=0 shape=(no-text) change=2" },
        { { { "text/plain", "pw" }, { "org.nspasteboard.ConcealedType", "" } },
            "concealed item (not described) change=3" },
        { { { "text/plain", "ab" } }, "len=2 shape=aa h=" + notes.digest("ab") + " change=4" },
    };
    for (const auto& c : cases) {
        board.setContent(c.items);
        EXPECT_EQ(guard.pasteboardNote(board), c.note);
    }
}

TEST(RemoteClipboard, NotesASlowReadAndStillAnswers)
{
    CollectedNotes collected;
    RemoteClipboard guard(collected.notes);
    platform::SimPasteboard board;
    board.setContent({ { "text/plain", "slow" } });
    EXPECT_EQ(guard.string(board, "fast"), std::optional<std::string>("slow"));
    EXPECT_EQ(collected.count("SLOW CLIPBOARD READ"), 0);
    board.setReadDelay(std::chrono::milliseconds(120));
    EXPECT_EQ(guard.string(board, "probe"), std::optional<std::string>("slow"));
    EXPECT_EQ(collected.count("SLOW CLIPBOARD READ (probe): "), 1);
}

} // namespace
} // namespace kovra
