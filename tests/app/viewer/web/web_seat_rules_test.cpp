// The web seat's pure rules: the page scripts, which page messages count, the picture size, the
// Command chords, inserted text, scroll bursts and the console recovery.
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/web/page_gate.h"
#include "app/viewer/web/page_scripts.h"
#include "app/viewer/web/page_trouble.h"
#include "app/viewer/web/scroll_bursts.h"
#include "app/viewer/web/seat_rules.h"
#include "kovra_build_paths.h"
#include "platform/mac_key_codes.h"

#include <QString>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace kovra::viewer::web {
namespace {

// Decodes what decodeURIComponent would, for the encoded inject text.
std::string percentDecode(const std::string& text)
{
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// The seat hands its page the key table the native seat and the host's injector share: every key
// but the modifiers (which travel as flags) under its browser name; the page's own table for a plain
// browser names the same positions with the same codes.
TEST(WebSeatScripts, ThePageGetsTheSharedKeyTable)
{
    const std::string& script = keyTableScript();
    const std::string prefix = "window.__kovraKeyCodes = ";
    ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
    const auto given = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    std::map<std::string, int> expected;
    for (const auto& row : platform::macKeyTable())
        if (!platform::isModifierCode(row.macCode)) {
            EXPECT_TRUE(expected.emplace(row.domCode, row.macCode).second) << row.domCode << " named twice";
        }
    const auto givenCodes = given.get<std::map<std::string, int>>();
    EXPECT_EQ(givenCodes, expected);
    EXPECT_EQ(given.value("KeyJ", -1), 38);
    EXPECT_FALSE(given.contains("ShiftLeft"));

    std::ifstream file(std::string(KOVRA_SOURCE_SHARE_DIR) + "/viewer.html");
    ASSERT_TRUE(file) << "viewer.html not found";
    std::stringstream page;
    page << file.rdbuf();
    const std::string text = page.str();
    const auto from = text.find("window.__kovraKeyCodes || {");
    ASSERT_NE(from, std::string::npos);
    const auto to = text.find('}', from);
    const std::string body = text.substr(from, to - from);
    std::map<std::string, int> fallback;
    const std::regex pair(R"(([A-Za-z0-9]+): ([0-9]+))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pair); it != std::sregex_iterator(); ++it)
        fallback[(*it)[1].str()] = std::stoi((*it)[2].str());
    EXPECT_EQ(fallback, expected);
}

TEST(WebSeatScripts, EncodedInjectCarriesAnyTextUnchanged)
{
    for (const std::string json :
        { R"({"t":"text","s":"it's a \"quote\" \\ back"})", "{\"t\":\"text\",\"s\":\"line\\nbreak\"}",
            "{\"t\":\"text\",\"s\":\"ü 日本 👍🏽 \u2028\"}", "'));alert(1);//" }) {
        const auto script = encodedInject(json);
        const std::string head = "window.kovraInject && window.kovraInject(JSON.parse(decodeURIComponent('";
        ASSERT_TRUE(script.starts_with(head)) << script;
        const auto encoded = script.substr(head.size(), script.size() - head.size() - 4);
        EXPECT_EQ(script.substr(script.size() - 4), "')))");
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
            std::string::npos);
        EXPECT_EQ(percentDecode(encoded), json);
    }
}

TEST(WebSeatScripts, LiteralsNeverEndEarly)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        { "wss://relay.example/x?a=1", "'wss://relay.example/x?a=1'" },
        { "a'b", "'a\\'b'" },
        { "a\\'", "'a\\\\\\''" },
        { "x\ny\rz", "'x\\ny\\rz'" },
        { "</script>", "'\\x3C/script>'" },
        { "p\u2028q", "'p\\u2028q'" },
        { std::string("nul\0x", 5), "'nul\\x00x'" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsStringLiteral(c.in), c.out) << c.in;
    EXPECT_EQ(updateCredsCall("wss://r/a", "t'k"),
        "window.kovraUpdateCreds && window.kovraUpdateCreds('wss://r/a','t\\'k')");
}

TEST(WebSeatScripts, MessagesKeepTheirShape)
{
    EXPECT_EQ(keyMessage(9, true, 0x100000), R"({"t":"key","code":9,"down":true,"flags":1048576})");
    EXPECT_EQ(keyMessage(36, false, 0), R"({"t":"key","code":36,"down":false,"flags":0})");
    EXPECT_EQ(qualityMessage(2880), R"({"t":"quality","maxDim":2880,"cropDim":8192})");
    EXPECT_EQ(textMessage("a\"b"), R"({"t":"text","s":"a\"b"})");
    EXPECT_EQ(plainInject(keyMessage(1, true, 0)),
        R"(window.kovraInject && window.kovraInject('{\"t\":\"key\",\"code\":1,\"down\":true,\"flags\":0}'))");
    EXPECT_EQ(seatFocusScript(false), "window.__kovraSeatFocused = false;");
    EXPECT_EQ(presenceLine("function"), "viewer: page loaded — kovraInject present");
    EXPECT_EQ(presenceLine("undefined"),
        "viewer: page loaded — kovraInject MISSING (undefined) — keys/gestures/scroll would die silently");
    EXPECT_EQ(presenceLine(std::nullopt),
        "viewer: page loaded — kovraInject MISSING (none) — keys/gestures/scroll would die silently");
}

TEST(WebSeatGate, OnlyTheSeatsOwnMainFrameSpeaks)
{
    const QUrl seat("http://127.0.0.1:7883/viewer.html?lan=room-1&control=1");
    struct Case {
        const char* frame;
        bool mainFrame;
        bool accepted;
    };
    const Case cases[] = {
        { "http://127.0.0.1:7883/viewer.html?lan=room-1", true, true },
        { "http://127.0.0.1:7883/other", true, true }, // same origin, any path
        { "http://127.0.0.1:7883/viewer.html?lan=room-1", false, false }, // a sub-frame
        { "http://127.0.0.1:7884/viewer.html", true, false },
        { "https://127.0.0.1:7883/viewer.html", true, false },
        { "http://localhost:7883/viewer.html", true, false },
        { "http://evil.example/viewer.html", true, false },
        { "about:blank", true, false },
        { "", true, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromSeatPage(seat, QUrl(c.frame), c.mainFrame), c.accepted)
            << c.frame << " " << c.mainFrame;
    EXPECT_TRUE(sameOrigin(QUrl("https://r.example/connect"), QUrl("https://R.example:443/home")));
    EXPECT_TRUE(mainFrameMayLoad(seat, QUrl("about:blank")));
    EXPECT_FALSE(mainFrameMayLoad(seat, QUrl("http://evil.example/")));
    EXPECT_FALSE(mainFrameMayLoad(seat, QUrl("file:///etc/passwd")));
}

TEST(WebSeatGate, RoomNamesAndMints)
{
    const std::map<std::string, bool> names
        = { { "room-1_A", true }, { "Zimmer-Ü9", true }, { "部屋٣", true }, { "", false }, { "a b", false },
              { "a'b", false }, { "a/b", false }, { "a.b", false }, { "a\"", false }, { "\xff\xfe", false } };
    for (const auto& [name, ok] : names)
        EXPECT_EQ(isRoomName(name), ok) << name;

    struct Case {
        const char* url;
        std::optional<std::string> room;
    };
    const Case rooms[] = {
        { "https://r.example/connect?url=x&room=R1&token=t", "R1" },
        { "http://h:7883/viewer.html?cable=C1&lan=L1", "C1" },
        { "http://h:7883/viewer.html?lan=L1&rail=X1", "X1" },
        { "http://h:7883/viewer.html?lan=L1", "L1" },
        { "http://h:7883/viewer.html?control=1", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : rooms)
        EXPECT_EQ(roomOfSessionURL(QUrl(c.url)), c.room) << c.url;
    const QUrl seat("https://r.example/connect?room=R1");
    EXPECT_TRUE(mayMintFor(seat, "R1"));
    EXPECT_FALSE(mayMintFor(seat, "R2"));
    EXPECT_FALSE(mayMintFor(QUrl("https://r.example/connect"), "R1"));
}

TEST(WebSeatGate, DiagLinesAndCharacterCuts)
{
    EXPECT_TRUE(isDiagLine("kovradiag fps=30"));
    EXPECT_FALSE(isDiagLine("kovradiagfps=30"));
    EXPECT_FALSE(isDiagLine(" kovradiag x"));
    const std::string line = "kovradiag " + std::string(990, 'x');
    EXPECT_EQ(firstCharacters(line, 400), line.substr(0, 400));
    // A flag and a skin-toned thumb are one character each and never split.
    std::string emoji;
    for (int i = 0; i < 300; ++i)
        emoji += "👍🏽🇩🇪";
    const auto cut = firstCharacters(emoji, 401);
    EXPECT_EQ(
        cut, emoji.substr(0, std::string("👍🏽🇩🇪").size() * 200 + std::string("👍🏽").size()));

    std::u16string text;
    for (int i = 0; i < 35'000; ++i)
        text += u"e\u0301"; // e + combining acute: one character, two units
    const auto kept = cutText(text, 60'000);
    EXPECT_EQ(kept.size(), 70'000u) << "35,000 characters fit whole";
    std::u16string pairs;
    for (int i = 0; i < 70'000; ++i)
        pairs += u"😀";
    const auto cutPairs = cutText(pairs, 60'000);
    EXPECT_EQ(cutPairs.size(), 120'000u);
    EXPECT_EQ(characterCount(cutPairs), 60'000);
    EXPECT_EQ(cutText(u"short", 60'000), u"short");
}

TEST(WebSeatPictureSize, LongEdgeRoundedAndBounded)
{
    struct Case {
        double w, h, scale;
        std::optional<int> maxDim;
    };
    const Case cases[] = {
        { 1440, 900, 2, 2880 },
        { 1440, 900, 1, 1472 },
        { 500, 300, 1, 1024 },
        { 5000, 800, 2, 8192 },
        { 1921, 1080, 1, 1984 },
        { 1920, 1080, 1, 1920 },
        { 1919.5, 1080, 1, 1920 }, // rounded up to a whole pixel first
        { 1280, 720, 1.5, 1920 },
        { 100, 900, 1, std::nullopt },
        { 900, 100, 2, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(maxDimFor(c.w, c.h, c.scale), c.maxDim) << c.w << "x" << c.h << "@" << c.scale;
}

TEST(WebSeatKeys, ReservedChordsAndThePasteChord)
{
    const std::set<std::int64_t> localReserved { 9 };
    EXPECT_EQ(reservedNow(false, localReserved), (std::set<std::uint16_t> { 4, 12, 13 }));
    EXPECT_TRUE(reservedNow(true, localReserved).empty());
    EXPECT_EQ(reservedNow(true, { 9, 12, 70000 }), (std::set<std::uint16_t> { 12 }));

    constexpr std::uint64_t cmd = 0x100000, shift = 0x20000, opt = 0x80000, caps = 0x10000, ctrl = 0x40000;
    struct Case {
        std::int64_t code;
        std::uint64_t flags;
        bool paste;
    };
    const Case cases[] = {
        { 9, cmd, true },
        { 9, cmd | shift, true },
        { 9, cmd | 0x8 /* device-dependent bits */, true },
        { 9, cmd | opt, false },
        { 9, cmd | caps, false },
        { 9, cmd | ctrl, false },
        { 9, 0, false },
        { 8, cmd, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPasteChord(c.code, c.flags), c.paste) << c.code << " " << std::hex << c.flags;
}

TEST(WebSeatKeys, InsertedTextVerdicts)
{
    using V = InsertionVerdict;
    struct Case {
        std::u16string text;
        bool control, inKeyDown;
        std::optional<std::u16string> characters;
        V verdict;
    };
    const Case cases[] = {
        { u"", true, true, u"a", V::skipEmpty },
        { u"", false, false, std::nullopt, V::skipEmpty }, // empty wins over view-only
        { u"a", false, true, u"a", V::skipViewOnly },
        { u"Hello there", true, false, std::nullopt, V::forwardNoKeyEvent },
        { u"a", true, true, u"a", V::skipPageHasIt },
        { u"あ", true, true, u"a", V::forwardComposed },
        { u"é", true, true, std::nullopt, V::forwardComposed },
        { u"ab", true, true, u"ab", V::forwardComposed },
    };
    for (const auto& c : cases) {
        const std::optional<std::u16string_view> chars
            = c.characters ? std::optional<std::u16string_view>(*c.characters) : std::nullopt;
        EXPECT_EQ(decideInsertion(c.text, c.control, c.inKeyDown, chars), c.verdict);
    }
}

TEST(WebSeatKeys, InsertionNotesAreThrottledPerReason)
{
    auto now = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
    InsertionNotes notes([&] { return now; });
    EXPECT_EQ(notes.forwarded(5, InsertionVerdict::forwardNoKeyEvent),
        "viewer: forwarded 5 inserted characters from dictation or the emoji picker — text with no key event "
        "behind it, which before this build typed into a void");
    now += std::chrono::seconds(3);
    EXPECT_FALSE(notes.forwarded(2, InsertionVerdict::forwardComposed));
    EXPECT_EQ(notes.skipped(1, InsertionVerdict::skipViewOnly),
        "viewer: did NOT forward 1 inserted characters: this session is view-only, so text is refused "
        "exactly as "
        "scroll is");
    EXPECT_TRUE(notes.skipped(1, InsertionVerdict::skipPageHasIt)); // its own clock
    EXPECT_FALSE(notes.skipped(1, InsertionVerdict::skipViewOnly));
    EXPECT_FALSE(notes.skipped(1, InsertionVerdict::forwardComposed)); // not a skip
    now += std::chrono::milliseconds(2001); // 5.001 s after the first forwarded note
    EXPECT_TRUE(notes.forwarded(2, InsertionVerdict::forwardComposed)->find("an input method committing")
        != std::string::npos);
    EXPECT_FALSE(notes.forwarded(2, InsertionVerdict::skipEmpty));
}

TEST(WebSeatScroll, BurstsSumChangesAndKeepOrder)
{
    using P = ScrollEvent::Phase;
    ScrollBursts bursts;
    std::vector<std::string> sent;
    int timersStarted = 0;
    const auto take = [&](ScrollEvent e, bool control = true) {
        auto step = bursts.take(e, control);
        sent.insert(sent.end(), step.send.begin(), step.send.end());
        timersStarted += step.startTimer;
    };
    take({ P::began, P::none, true, 0, 1 });
    for (int i = 0; i < 5; ++i)
        take({ P::changed, P::none, true, 1, 2.5 });
    EXPECT_EQ(timersStarted, 1);
    take({ P::ended, P::none, true, 0, 0 });
    EXPECT_EQ(sent,
        (std::vector<std::string> { R"({"t":"scroll","dx":0.0,"dy":1.0,"u":"px","ph":"b"})",
            R"({"t":"scroll","dx":5.0,"dy":12.5,"u":"px","ph":"c"})",
            R"({"t":"scroll","dx":0.0,"dy":0.0,"u":"px","ph":"e"})" }));
    EXPECT_FALSE(bursts.timerRunning());

    sent.clear();
    take({ P::changed, P::none, true, 0, 3 });
    take({ P::none, P::changed, true, 0, 4 }); // momentum starts: the "c" burst goes first
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"scroll","dx":0.0,"dy":3.0,"u":"px","ph":"c"})");
    EXPECT_EQ(bursts.flush(), R"({"t":"scroll","dx":0.0,"dy":4.0,"u":"px","ph":"mc"})");
    EXPECT_FALSE(bursts.flush());

    sent.clear();
    take({ P::none, P::none, false, 1, -3 }); // a wheel goes at once
    take({ P::mayBegin, P::none, true, 5, 5 });
    take({ P::cancelled, P::none, true, 5, 5 });
    take({ P::changed, P::none, true, 9, 9 }, false); // view-only
    EXPECT_EQ(sent, (std::vector<std::string> { R"({"t":"scroll","dx":1.0,"dy":-3.0})", kScrollCancelled }));
    EXPECT_FALSE(bursts.flush());
}

TEST(WebSeatPageLoad, ConsoleRecoveryAndSwitches)
{
    struct Case {
        const char* landing;
        std::optional<std::string> loaded;
        std::optional<double> since;
        bool recover;
    };
    const Case cases[] = {
        { "/home", "/connect", std::nullopt, true },
        { "/", "/connect/x", 21, true },
        { "/home.html", "/connect", 20.5, true },
        { "/home", "/connect", 20, false },
        { "/home/", "/connect", std::nullopt, false },
        { "/index.html", "/connect", std::nullopt, false },
        { "/home", "/viewer.html", std::nullopt, false },
        { "/home", std::nullopt, std::nullopt, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldRecover(c.landing, c.loaded, c.since), c.recover) << c.landing;

    std::map<std::string, std::string> env;
    std::optional<bool> stored;
    AutoQualitySwitches sw { [&](const char* n) -> std::optional<std::string> {
                                if (auto it = env.find(n); it != env.end())
                                    return it->second;
                                return std::nullopt;
                            },
        [&] { return stored; } };
    EXPECT_FALSE(sw.flagEnabled());
    stored = true;
    EXPECT_TRUE(sw.flagEnabled());
    stored = false;
    for (const char* v : { "true", "yes", "0", "" }) {
        env = { { "KOVRA_AUTO_QUALITY", v } };
        EXPECT_FALSE(sw.flagEnabled()) << v;
    }
    env = { { "KOVRA_AUTO_QUALITY", "1" } };
    EXPECT_TRUE(sw.flagEnabled());
    EXPECT_FALSE(sw.cellArmed());
    env = { { "KOVRA_AUTO_QUALITY_CELL", "" } };
    EXPECT_TRUE(sw.flagEnabled());
    EXPECT_TRUE(sw.cellArmed());
    EXPECT_TRUE(sw.activeOnStart());
}

// The host names seats by their identity in the room: the web seat reads its floor and its
// occupants by its own, as the native seat's control channel does (its page says who it is).
TEST(WebSeatHostData, TheFloorAndTheOccupantsAreReadByTheSeatsOwnIdentity)
{
    const std::optional<std::string> me = "web-viewer-1";
    struct Case {
        const char* what;
        std::string in;
        std::optional<std::string> me;
        std::string out;
    };
    const Case cases[] = {
        { "the floor is this seat's", R"({"t":"floor","holder":"web-viewer-1","name":"laptop"})", me,
            R"({"holder":"web-viewer-1","mine":true,"name":"laptop","t":"floor"})" },
        { "another seat holds it", R"({"t":"floor","holder":"mac-viewer-2","name":"office"})", me,
            R"({"holder":"mac-viewer-2","mine":false,"name":"office","t":"floor"})" },
        { "a free floor", R"({"t":"floor","holder":null})", me,
            R"({"holder":null,"mine":false,"t":"floor"})" },
        { "before the page said who it is", R"({"t":"floor","holder":"web-viewer-1"})", std::nullopt,
            R"({"holder":"web-viewer-1","mine":false,"t":"floor"})" },
        { "the occupants but this seat",
            R"({"t":"occupants","list":[{"id":"web-viewer-1"},{"id":"mac-viewer-2","pins":true}],"codec":"h264"})",
            me, R"({"codec":"h264","list":[{"id":"mac-viewer-2","pins":true}],"t":"occupants"})" },
        { "another message as it is", R"({"t":"hoststate","kovraLocked":true})", me,
            R"({"t":"hoststate","kovraLocked":true})" },
        { "a text that is no object", "[1,", me, "[1," },
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostDataForSeat(c.in, c.me), c.out) << c.what;
}

// A seat that drives takes the floor, as the native seat does: not before the host said who has it,
// not while it holds it, not with control off, and not again within 2 s.
TEST(WebSeatHostData, ADrivingSeatTakesTheFloorUnlessItHoldsIt)
{
    const std::optional<std::string> me = "web-viewer-1", other = "mac-viewer-2", free;
    struct Case {
        const char* what;
        bool controlOn, floorKnown;
        std::optional<std::string> holder, me;
        std::optional<double> since;
        bool takes;
    };
    const Case cases[] = {
        { "a free floor", true, true, free, me, std::nullopt, true },
        { "another seat holds it", true, true, other, me, std::nullopt, true },
        { "this seat holds it", true, true, me, me, std::nullopt, false },
        { "the host has not said", true, false, free, me, std::nullopt, false },
        { "control off", false, true, free, me, std::nullopt, false },
        { "asked a moment ago", true, true, free, me, 1.5, false },
        { "asked 2 s ago", true, true, free, me, 2.0, true },
        { "before the page said who it is", true, true, me, std::nullopt, std::nullopt, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(takesFloorWhenDriving(c.controlOn, c.floorKnown, c.holder, c.me, c.since), c.takes)
            << c.what;
}

// A join by itself moves only as near or nearer (a moment's outage of the LAN must not carry the
// seat to the relay); the person's Reconnect takes whatever answered.
TEST(PageTroubleWalkedLeg, AJoinByItselfNeverMovesFarther)
{
    using kovra::viewer::web::PageTrouble::takesWalkedLeg;
    struct Case {
        const char* from;
        const char* to;
        bool byItself;
    };
    const Case cases[] = {
        { "relay", "LAN", true },
        { "rail", "cable", true },
        { "LAN", "LAN", true },
        { "unknown", "relay", true },
        { "LAN", "relay", false },
        { "cable", "LAN", false },
        { "LAN", "unknown", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(takesWalkedLeg(c.from, c.to, false), c.byItself) << c.from << " -> " << c.to;
        EXPECT_TRUE(takesWalkedLeg(c.from, c.to, true)) << c.from << " -> " << c.to << " by the person";
    }
}

} // namespace
} // namespace kovra::viewer::web

namespace kovra::viewer::web {
namespace {

// A session page that did not load gets the seat's own card: the cause, the host and what to do,
// with a button that tries again; never the browser's wording alone.
TEST(PageTroubleCard, NamesTheCauseTheHostAndWhatToDo)
{
    using PageTrouble::Failure;
    struct Case {
        Failure failure;
        const char* status;
        const char* inExplanation;
    } cases[] = {
        { Failure::connection, "NO CONNECTION",
            "could not reach view.example (this computer is offline)" },
        { Failure::refused, "NOT ANSWERING", "reached view.example, but Kovra there did not answer" },
        { Failure::certificate, "NOT TRUSTED", "the certificate of view.example was refused" },
        { Failure::http, "REFUSED", "view.example answered with an error (this computer is offline)" },
        { Failure::other, "NOT LOADED", "from view.example did not load" },
    };
    for (const Case& c : cases) {
        const TroubleCard card
            = PageTrouble::card("Studio", "view.example", c.failure, "net::ERR_INTERNET_DISCONNECTED");
        EXPECT_EQ(card.status, c.status);
        EXPECT_NE(card.explanation.find("The session page for Studio"), std::string::npos)
            << card.explanation;
        EXPECT_NE(card.explanation.find(c.inExplanation), std::string::npos) << card.explanation;
        EXPECT_EQ(card.button, "Try again");
        EXPECT_EQ(card.explanation.find("ERR_"), std::string::npos) << "the engine's code shows";
    }
    // The codes in words; a code nobody can read says nothing; plain words stay.
    const std::pair<const char*, const char*> causes[] = { { "HTTP 403", "it did not let this computer in" },
        { "net::ERR_NAME_NOT_RESOLVED", "its name was not found on the network" }, { "HTTP 502", "it had a fault of its own" },
        { "net::ERR_BLOCKED_BY_CLIENT", "" }, { "the page was too large", "the page was too large" } };
    for (const auto& [detail, words] : causes)
        EXPECT_EQ(PageTrouble::causeInWords(detail), words) << detail;
    // Only the seat's own page not loading gets the card: a refused move to another origin, or a
    // load cut short for the next one, leaves the page as it is.
    const std::string seat = "http://192.168.1.20:7883/viewer.html?lan=kovra-a1";
    EXPECT_TRUE(
        PageTrouble::failedForTheSeat(seat, "http://192.168.1.20:7883/viewer.html?lan=kovra-a1", -106));
    EXPECT_FALSE(PageTrouble::failedForTheSeat(seat, "http://elsewhere.example/", -106));
    EXPECT_FALSE(PageTrouble::failedForTheSeat(seat, "http://192.168.1.20:7884/viewer.html", -102));
    EXPECT_FALSE(PageTrouble::failedForTheSeat(seat, "http://192.168.1.20:7883/viewer.html", -3));
    EXPECT_TRUE(PageTrouble::failedForTheSeat(
        "https://view.example/connect?room=r", "https://VIEW.example:443/connect", -106));

    const TroubleCard bare = PageTrouble::card("", "", Failure::connection, "");
    EXPECT_EQ(bare.title, "Could not reach its server");
    EXPECT_EQ(bare.explanation.find("()"), std::string::npos) << bare.explanation;
}

// A host that is gone (its computer refuses the connection) is told from a road that is down, and
// both heal by themselves with a growing pause, saying when the next try comes; a refused
// certificate or an error answer waits for the person.
TEST(PageTroubleCard, AGoneHostAndADownRoadAreToldApartAndTriedAgainByThemselves)
{
    using PageTrouble::Failure;
    EXPECT_EQ(PageTrouble::connectionFailure(-102), Failure::refused); // ERR_CONNECTION_REFUSED
    for (const int code : { -106, -109, -118, -105, -21 })
        EXPECT_EQ(PageTrouble::connectionFailure(code), Failure::connection) << code;
    EXPECT_TRUE(PageTrouble::healsByItself(Failure::refused));
    EXPECT_TRUE(PageTrouble::healsByItself(Failure::connection));
    EXPECT_FALSE(PageTrouble::healsByItself(Failure::certificate));
    EXPECT_FALSE(PageTrouble::healsByItself(Failure::http));
    std::vector<int> delays;
    for (int attempt = 1; attempt <= 7; ++attempt)
        delays.push_back(PageTrouble::healDelay(attempt));
    EXPECT_EQ(delays, (std::vector<int> { 2, 4, 8, 15, 30, 30, 30 }));

    const TroubleCard gone = PageTrouble::card("Studio", "192.168.77.10", Failure::refused,
        "net::ERR_CONNECTION_REFUSED", 4);
    EXPECT_EQ(gone.title, "Studio is not answering");
    EXPECT_EQ(gone.explanation.find("network"), std::string::npos) << "a gone host is not the network";
    EXPECT_NE(gone.explanation.find("reconnects by itself"), std::string::npos) << gone.explanation;
    EXPECT_EQ(gone.footLeft, "Trying again in 4s");
    EXPECT_EQ(gone.explanation.find("nothing answered"), std::string::npos)
        << "the refusal said twice: " << gone.explanation;
    const TroubleCard road = PageTrouble::card("Studio", "192.168.77.10", Failure::connection, "", 30);
    EXPECT_NE(road.explanation.find("this computer's network connection"), std::string::npos);
    EXPECT_EQ(road.explanation.find("Mac"), std::string::npos) << road.explanation;
    EXPECT_EQ(road.footLeft, "Trying again in 30s");
    EXPECT_EQ(PageTrouble::card("Studio", "view.example", Failure::http, "").footLeft,
        "Kovra is not retrying on its own.");
}

// A page that never loaded and a session whose link went after its picture showed are told apart:
// mid-session the card says the link to the host was lost and that Kovra keeps trying, never that
// the page "did not load"; the first load keeps its own words.
TEST(PageTroubleCard, AFirstLoadAndALinkLostMidSessionSayWhatIsTrue)
{
    using PageTrouble::Failure;
    struct Case {
        const char* road;
        Failure failure;
        bool afterPicture;
        const char* title;
        const char* inExplanation;
        bool saysDidNotLoad;
    } cases[] = {
        { "first load, road down", Failure::connection, false, "Could not reach 192.168.77.10",
            "The session page for deskpc did not load: this computer could not reach 192.168.77.10", true },
        { "mid-session, road down", Failure::connection, true, "Lost the link to deskpc",
            "The link to deskpc was lost: this computer cannot reach 192.168.77.10", false },
        { "first load, host gone", Failure::refused, false, "deskpc is not answering",
            "The session page for deskpc did not load: this computer reached 192.168.77.10", true },
        { "mid-session, host gone", Failure::refused, true, "deskpc is not answering",
            "The session with deskpc was cut and could not be joined again: this computer reached", false },
        { "mid-session, an error answer", Failure::http, true, "192.168.77.10 refused the session page",
            "The session with deskpc was cut and could not be joined again: 192.168.77.10 answered", false },
    };
    for (const Case& c : cases) {
        const TroubleCard card = PageTrouble::card(
            "deskpc", "192.168.77.10", c.failure, "net::ERR_INTERNET_DISCONNECTED", 2, c.afterPicture);
        EXPECT_EQ(card.title, c.title) << c.road;
        EXPECT_NE(card.explanation.find(c.inExplanation), std::string::npos)
            << c.road << ": " << card.explanation;
        EXPECT_EQ(card.explanation.find("did not load") != std::string::npos, c.saysDidNotLoad)
            << c.road << ": " << card.explanation;
        if (PageTrouble::healsByItself(c.failure)) {
            EXPECT_NE(card.explanation.find("Kovra keeps trying"), std::string::npos) << c.road;
        }
        EXPECT_EQ(card.footLeft, "Trying again in 2s") << c.road;
    }
}

// A host that left the room (Kovra on it quit) and whose page is then refused is still the host that
// stopped sharing, as the seat heard, not a host that "is not answering"; a refused page says once
// that nothing answered.
TEST(PageTroubleCard, APageRefusedAfterTheHostLeftKeepsTheWordsOfAHostThatStoppedSharing)
{
    using PageTrouble::Failure;
    const TroubleCard quit = PageTrouble::card(
        "deskpc", "192.168.78.10", Failure::refused, "net::ERR_CONNECTION_REFUSED", 6, true, true);
    EXPECT_EQ(quit.status, "NOT SHARING");
    EXPECT_EQ(quit.title, "deskpc stopped sharing");
    EXPECT_NE(quit.explanation.find("Kovra on it quit"), std::string::npos) << quit.explanation;
    EXPECT_NE(quit.explanation.find("reconnects on its own when it is back"), std::string::npos)
        << quit.explanation;
    EXPECT_EQ(quit.footLeft, "Trying again in 6s");
    EXPECT_EQ(quit.button, "Try again");
    const TroubleCard silent = PageTrouble::card(
        "deskpc", "192.168.78.10", Failure::refused, "net::ERR_CONNECTION_REFUSED", 6, true, false);
    EXPECT_EQ(silent.title, "deskpc is not answering");
    EXPECT_EQ(silent.explanation.find("nothing answered there"), std::string::npos) << silent.explanation;
    const TroubleCard road = PageTrouble::card(
        "deskpc", "192.168.78.10", Failure::connection, "net::ERR_INTERNET_DISCONNECTED", 6, true, true);
    EXPECT_EQ(road.title, "Lost the link to deskpc") << "a road down is this computer's, whoever left";
}

// Once a picture showed, the seat waits out short gaps, then rejoins with growing gaps; a host that
// left the room is named and waited for in the room while its server answers, and rejoined on the
// same ladder once the room went quiet too (a host that quit takes its own server along), until
// its frames come again.
TEST(PageTroubleWatch, RejoinsALostLinkWithGrowingGapsAndAHostThatLeftOnceItsRoomIsQuiet)
{
    using PageTrouble::PictureWatch;
    EXPECT_FALSE(PageTrouble::watchPicture({}, "Studio", 100).trouble) << "no trouble before a picture";
    struct Case {
        const char* what;
        PictureWatch watch;
        double now;
        bool trouble;
        bool rejoin;
    };
    const Case cases[] = {
        { "live", { 100, {}, {}, 0, {} }, 100.5, false, false },
        { "a short gap", { 100, {}, {}, 0, {} }, 104.9, true, false },
        { "5 s without the host", { 100, {}, {}, 0, {} }, 105, true, true },
        { "a rejoin from an earlier gap", { 100, {}, 90, 1, {} }, 105, true, true },
        { "just after the first rejoin", { 100, {}, 105, 1, {} }, 109, true, false },
        { "5 s after the first rejoin", { 100, {}, 105, 1, {} }, 110, true, true },
        { "the third waits 10 s", { 100, {}, 110, 2, {} }, 119, true, false },
        { "then every 15 s", { 100, {}, 120, 5, {} }, 135, true, true },
        { "the host left, its server answering", { 100, 101, {}, 0, 159.5 }, 160, true, false },
        { "the host left, its room quiet since", { 100, 101, {}, 0, {} }, 106, true, true },
        { "the host left, its server quiet 5 s", { 100, 101, {}, 0, 150 }, 155, true, true },
        { "the host left, a join 3 s ago", { 100, 101, 152, 1, 150 }, 155, true, false },
        { "the host left, the next join", { 100, 101, 152, 1, 150 }, 157, true, true },
        { "the host left, then every 15 s", { 100, 101, 200, 4, 150 }, 215, true, true },
        { "the host left, not before", { 100, 101, 200, 4, 150 }, 214, true, false },
    };
    for (const Case& c : cases) {
        const auto verdict = PageTrouble::watchPicture(c.watch, "Studio", c.now);
        EXPECT_EQ(verdict.trouble.has_value(), c.trouble) << c.what;
        EXPECT_EQ(verdict.rejoin, c.rejoin) << c.what;
    }
    const auto left = PageTrouble::watchPicture({ 100, 101, {}, 0, {} }, "Studio", 104);
    ASSERT_TRUE(left.trouble);
    EXPECT_EQ(left.trouble->cause.kind, PictureLossCause::Kind::hostLeft);
    EXPECT_EQ(left.trouble->seconds, 3);
    // The page's words: frames end any trouble; a server's answers do not bring back a host that left.
    PictureWatch watch;
    EXPECT_FALSE(PageTrouble::takeWord(watch, "host left", 10)) << "no picture yet";
    EXPECT_FALSE(watch.hostLeftAt);
    EXPECT_TRUE(PageTrouble::takeWord(watch, "picture", 11));
    EXPECT_FALSE(PageTrouble::takeWord(watch, "host left", 12));
    EXPECT_FALSE(PageTrouble::takeWord(watch, "live", 13)) << "the server answering is not the host";
    EXPECT_EQ(watch.hostLeftAt, std::optional<double>(12));
    EXPECT_EQ(watch.lastLiveAt, std::optional<double>(11));
    EXPECT_EQ(watch.lastAnswerAt, std::optional<double>(13))
        << "the room answering keeps the seat waiting in it";
    watch.rejoins = 2;
    EXPECT_TRUE(PageTrouble::takeWord(watch, "picture", 14));
    EXPECT_FALSE(watch.hostLeftAt);
    EXPECT_EQ(watch.rejoins, 0);
    EXPECT_TRUE(PageTrouble::takeWord(watch, "live", 15)) << "a silent link answers again";
    EXPECT_FALSE(PageTrouble::takeWord(watch, "something else", 16));
    // Once the seat told of trouble, its server answering again is not the picture back (the old
    // picture stays on screen): the pill or card stays until a new frame shows.
    PictureWatch told { 100, {}, 105, 1, 100, true };
    EXPECT_FALSE(PageTrouble::takeWord(told, "live", 110));
    EXPECT_EQ(told.lastLiveAt, std::optional<double>(100));
    EXPECT_TRUE(PageTrouble::watchPicture(told, "Studio", 110).trouble);
    EXPECT_TRUE(PageTrouble::takeWord(told, "picture", 111));
    EXPECT_FALSE(told.told);
    EXPECT_TRUE(PageTrouble::takeWord(told, "live", 113)) << "then its answers keep a still screen live";

    const auto lost = PageTrouble::watchPicture({ 100, {}, {}, 0, {} }, "Studio", 107.5);
    ASSERT_TRUE(lost.trouble);
    EXPECT_EQ(lost.trouble->cause.kind, PictureLossCause::Kind::linkLost);
    EXPECT_EQ(lost.trouble->seconds, 7);
}

// A quiet picture while this computer has no route to its host: the pill names this computer's own
// link, as the card of the join that then fails does ("this computer is offline"), not a pause.
TEST(PageTroubleWatch, ThePillNamesThisComputersOwnLinkAsItsCardDoes)
{
    using PageTrouble::PictureWatch;
    struct Case {
        const char* what;
        bool ownLinkDown;
        PictureLossCause::Kind kind;
        const char* pill;
    };
    const Case cases[] = {
        { "this computer's own link down", true, PictureLossCause::Kind::ownLinkDown,
            "This computer is offline \u00b7 5s" },
        { "its own link up", false, PictureLossCause::Kind::linkLost, "Picture paused \u00b7 5s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PictureWatch watch { 100, {}, {}, 0, {} };
        watch.ownLinkDown = c.ownLinkDown;
        const auto verdict = PageTrouble::watchPicture(watch, "Studio", 105.2);
        ASSERT_TRUE(verdict.trouble);
        EXPECT_EQ(verdict.trouble->cause.kind, c.kind);
        EXPECT_TRUE(verdict.rejoin);
        const auto shown = LinkTrouble::overlay(*verdict.trouble, 0, HostAwayWording::shared());
        ASSERT_TRUE(shown.pill);
        EXPECT_EQ(shown.pill->text, c.pill);
    }
    // A host that left the room stays named so.
    PictureWatch left { 100, 101, {}, 0, {} };
    left.ownLinkDown = true;
    EXPECT_EQ(
        PageTrouble::watchPicture(left, "Studio", 104).trouble->cause.kind, PictureLossCause::Kind::hostLeft);
    EXPECT_NE(PageTrouble::card("Studio", "192.168.81.10", PageTrouble::Failure::connection,
                  "net::ERR_INTERNET_DISCONNECTED", 2, true, false)
                  .explanation.find("(this computer is offline)"),
        std::string::npos);
}

// A host that quit cleanly said it left, and its seat tells it so from the page's words: as gone,
// then once a host is in the room again as back (Kovra there runs again), never as a dropped link;
// only its frames end it. The overlay's words are the native seat's for the same facts.
TEST(PageTroubleWatch, AHostThatLeftIsToldAsGoneThenAsBackUntilItsFrames)
{
    using PageTrouble::PictureWatch;
    using Kind = PictureLossCause::Kind;
    struct Step {
        const char* word;
        double at;
        bool ends;
    };
    struct Case {
        const char* what;
        std::vector<Step> words;
        double now;
        std::optional<Kind> kind;
        const char* status;
        const char* title;
    };
    const Case cases[] = {
        { "just left: a settle first", { { "host left", 101, false } }, 102.5, Kind::hostLeft, nullptr,
            nullptr },
        { "left 2 s ago", { { "host left", 101, false } }, 103, Kind::hostLeft, "NOT SHARING",
            "Studio stopped sharing" },
        { "its room answering keeps it gone", { { "host left", 101, false }, { "live", 102, false } }, 104,
            Kind::hostLeft, "NOT SHARING", "Studio stopped sharing" },
        { "a host in the room again", { { "host left", 101, false }, { "host here", 110, false } }, 110,
            Kind::hostBack, "REJOINING", "Studio is back" },
        { "back, its server answering",
            { { "host left", 101, false }, { "host here", 110, false }, { "live", 111, false } }, 112,
            Kind::hostBack, "REJOINING", "Studio is back" },
        { "a host here with none gone is nothing", { { "host here", 100.5, false } }, 100.8, std::nullopt,
            nullptr, nullptr },
        { "back, then gone again",
            { { "host left", 101, false }, { "host here", 110, false }, { "host left", 111, false } }, 113,
            Kind::hostLeft, "NOT SHARING", "Studio stopped sharing" },
        { "its frames end it",
            { { "host left", 101, false }, { "host here", 110, false }, { "picture", 111, true } }, 111.5,
            std::nullopt, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PictureWatch watch;
        PageTrouble::takeWord(watch, "picture", 100);
        for (const Step& s : c.words)
            EXPECT_EQ(PageTrouble::takeWord(watch, s.word, s.at), s.ends) << s.word;
        const auto verdict = PageTrouble::watchPicture(watch, "Studio", c.now);
        ASSERT_EQ(verdict.trouble.has_value(), c.kind.has_value());
        if (!c.kind)
            continue;
        EXPECT_EQ(verdict.trouble->cause.kind, *c.kind);
        EXPECT_FALSE(verdict.rejoin) << "the host is waited for in its room while it answers";
        const auto shown = LinkTrouble::overlay(*verdict.trouble, 0, HostAwayWording::shared());
        EXPECT_FALSE(shown.pill) << "a host that said it left is no paused picture";
        ASSERT_EQ(shown.card.has_value(), c.status != nullptr);
        if (!c.status)
            continue;
        EXPECT_EQ(shown.card->status, c.status);
        EXPECT_EQ(shown.card->title, c.title);
        EXPECT_EQ(shown.card->explanation,
            HostAwayWording::shared().body(
                "Studio", verdict.trouble->cause, verdict.trouble->seconds, std::nullopt));
        EXPECT_EQ(shown.card->explanation.find("Nothing on that computer has changed"), std::string::npos);
    }
}

} // namespace
} // namespace kovra::viewer::web

// A seat's signalling closing says nothing of why: the media server's own check does, at the
// server of the seat's address (secure or not), with the token encoded whole.
TEST(PageTroubleCredentials, TheCheckAsksTheSeatsServerAndOnlyARefusalEndsTheSeat)
{
    using namespace kovra::viewer::web::PageTrouble;
    struct Case {
        const char* ws;
        const char* token;
        std::optional<std::string> check;
    };
    const Case cases[] = {
        { "ws://127.0.0.1:7880", "a.b-c_d", "http://127.0.0.1:7880/rtc/validate?access_token=a.b-c_d" },
        { "wss://relay.example:443/", "t+k&n",
            "https://relay.example:443/rtc/validate?access_token=t%2Bk%26n" },
        { "wss://relay.example/base", "t", "https://relay.example/base/rtc/validate?access_token=t" },
        { "http://127.0.0.1:7880", "t", std::nullopt },
        { "ws://127.0.0.1:7880", "", std::nullopt },
        { "not an address", "t", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateUrl(c.ws, c.token), c.check) << c.ws;
    for (const int status : { 401, 403 })
        EXPECT_TRUE(refusedStatus(status)) << status;
    for (const int status : { -1, 200, 404, 500, 503 })
        EXPECT_FALSE(refusedStatus(status)) << status;
    const std::string cause = refusedCause("Studio", 401);
    EXPECT_NE(cause.find("Studio refused this computer's credentials (it asked for a sign-in"), std::string::npos)
        << cause;
    EXPECT_EQ(cause.find("HTTP"), std::string::npos) << cause;
    EXPECT_NE(cause.find("Reconnect"), std::string::npos) << cause;
}

// While a page that did not load waits to be asked again, the seat looks at the page's own host
// only when it is served from the home LAN (the host's gateway); a relay's or the tunnel's page
// is not looked at.
TEST(PageTroubleLook, OnlyAPageServedFromTheHomeLanIsLookedAt)
{
    using kovra::TarnwellReresolve::Endpoint;
    using kovra::viewer::web::PageTrouble::lanPageEndpoint;
    const std::pair<const char*, std::optional<Endpoint>> cases[] = {
        { "http://192.168.77.10:7883/viewer.html?lan=L1", Endpoint { "192.168.77.10", 7883 } },
        { "https://10.0.0.5/viewer.html", Endpoint { "10.0.0.5", 443 } },
        { "http://172.20.1.1/v", Endpoint { "172.20.1.1", 80 } },
        { "https://relay.example/viewer.html", std::nullopt },
        { "http://10.77.0.2:7883/viewer.html", std::nullopt },
        { "http://8.8.8.8:7883/viewer.html", std::nullopt },
        { "ws://192.168.77.10:7880", std::nullopt },
        { "not a page", std::nullopt },
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(lanPageEndpoint(url), want) << url;
}
