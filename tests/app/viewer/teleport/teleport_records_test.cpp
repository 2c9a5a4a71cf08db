// Window records, input translation, placeholders, links, the opener's choice and the picker lists.
#include "app/viewer/control/tarn_decisions.h"
#include "app/viewer/open/tarnwell_picker.h"
#include "app/viewer/open/tarnwell_window.h"

#include <gtest/gtest.h>

using namespace kovra::viewer::teleport;
using nlohmann::json;

namespace {

TarnWindow win(std::uint32_t id, std::string app, std::string title, std::optional<bool> onScreen = true,
    bool minimized = false, std::optional<bool> composited = std::nullopt, double w = 800, double h = 600)
{
    TarnWindow t;
    t.windowID = id;
    t.bundleID = "org.example." + app;
    t.appName = app;
    t.title = std::move(title);
    t.isOnScreen = onScreen;
    t.isMinimized = minimized;
    t.everComposited = composited;
    t.width = w;
    t.height = h;
    t.windowClass = "normal";
    return t;
}

std::vector<std::uint32_t> ids(const std::vector<TarnWindow>& list)
{
    std::vector<std::uint32_t> out;
    for (const auto& w : list)
        out.push_back(w.windowID);
    return out;
}

} // namespace

TEST(TeleportRecords, WindowsReadLenientlyAndRejectOnlyWithoutAnId)
{
    auto bare = TarnWindow::json({ { "windowID", 7 } });
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->windowID, 7u);
    EXPECT_EQ(bare->appName, "");
    EXPECT_EQ(bare->windowClass, "unknown");
    EXPECT_EQ(bare->width, 0);
    EXPECT_FALSE(bare->isOnScreen || bare->everComposited || bare->ownerWindowID || bare->originX);

    struct Id {
        json value;
        std::optional<std::uint32_t> read;
    };
    for (const auto& c : std::vector<Id> { { 12.0, 12u }, { 12.7, 12u }, { 4294967295LL, 4294967295u },
             { -1, {} }, { 4294967296LL, {} }, { 4294967296.0, {} }, { "12", {} }, { nullptr, {} } }) {
        auto w = TarnWindow::json({ { "windowID", c.value } });
        EXPECT_EQ(w ? std::optional<std::uint32_t>(w->windowID) : std::nullopt, c.read) << c.value.dump();
    }

    auto full = TarnWindow::json(json::parse(R"({"windowID":3,"bundleID":"org.x.Ed","title":"Doc",
        "frame":{"x":10,"y":20.5,"w":640,"h":480},"isMinimized":"yes","windowClass":7,"ownerWindowID":2,
        "isOnScreen":false})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->appName, "org.x.Ed") << "the bundle id stands in for a missing app name";
    EXPECT_EQ(full->width, 640);
    EXPECT_EQ(full->originY, 20.5);
    EXPECT_FALSE(full->isMinimized) << "a wrong type falls back";
    EXPECT_EQ(full->windowClass, "unknown");
    EXPECT_EQ(full->ownerWindowID, 2u);
    EXPECT_EQ(full->isOnScreen, false) << "false is not absent";
    EXPECT_EQ(full->display(), "org.x.Ed · Doc");
}

TEST(TeleportRecords, ShapeSummaries)
{
    auto shaped = [](json j) { return TarnShapeResult::json(j); };
    EXPECT_FALSE(shaped({ { "requested", { { "w", 1 } } }, { "achieved", { { "w", 1 }, { "h", 1 } } } }));
    struct Case {
        json in;
        std::string summary;
    };
    for (const auto& c : std::vector<Case> {
             { { { "requested", { { "w", 1280 }, { "h", 800 } } },
                   { "achieved", { { "w", 1280.4 }, { "h", 799.6 } } } },
                 "exact 1280x800" },
             { { { "requested", { { "w", 1280 }, { "h", 800 } } },
                   { "achieved", { { "w", 1200 }, { "h", 750 } } }, { "viewerScale", 2 },
                   { "policy", "ratio" } },
                 "ratio 1200x750 at 2.00x (asked 1280x800)" },
             { { { "requested", { { "w", 1280 }, { "h", 800 } } }, { "achieved", { { "w", 0 }, { "h", 0 } } },
                   { "policy", "ratio" }, { "note", "window refused" } },
                 "ratio 0x0 at 1.00x (asked 1280x800): window refused" },
             { { { "requested", { { "w", 1280 }, { "h", 800 } } },
                   { "achieved", { { "w", 0 }, { "h", 0 } } } },
                 "exact 0x0 at 1.00x (asked 1280x800)" },
         }) {
        auto r = shaped(c.in);
        ASSERT_TRUE(r) << c.in.dump();
        EXPECT_EQ(r->summary(), c.summary);
    }
}

TEST(TeleportRecords, RequestsDecodeStrictlyAndTracksAcceptTheUnknownName)
{
    TarnwellWindowRequest r { "Studio", 4711, "org.x.Ed", "Ed", "Doc" };
    EXPECT_EQ(TarnwellWindowRequest::decode(r.encode()), r);
    EXPECT_EQ(r.windowKey(), "Studio#4711");
    for (const char* key : { "sessionKey", "windowID", "bundleID", "appName", "title" }) {
        auto j = r.encode();
        j.erase(key);
        EXPECT_FALSE(TarnwellWindowRequest::decode(j)) << key;
    }
    for (json bad : { json(1.5), json(-1), json(4294967296LL), json("4711") }) {
        auto j = r.encode();
        j["windowID"] = bad;
        EXPECT_FALSE(TarnwellWindowRequest::decode(j)) << bad.dump();
    }
    EXPECT_TRUE(isTrackOfWindow("window:org.x.Ed:4711", "org.x.Ed", 4711));
    EXPECT_TRUE(isTrackOfWindow("window:unknown:4711", "org.x.Ed", 4711));
    EXPECT_FALSE(isTrackOfWindow("window:org.y.Other:4711", "org.x.Ed", 4711));
    EXPECT_FALSE(isTrackOfWindow("window:org.x.Ed:47110", "org.x.Ed", 4711));
}

TEST(TeleportInput, DesktopPacketsBecomeWindowInput)
{
    struct Case {
        json packet;
        std::vector<json> out;
    };
    const auto at = [](json extra) {
        json o { { "windowID", 9 }, { "x", 0.25 }, { "y", 0.75 } };
        o.update(extra);
        return o;
    };
    const std::vector<Case> cases {
        { { { "t", "move" }, { "x", 0.25 }, { "y", 0.75 } }, { at({ { "kind", "move" } }) } },
        { { { "t", "click" }, { "x", 0.25 }, { "y", 0.75 }, { "button", "right" }, { "count", 2 } },
            { at({ { "kind", "down" }, { "button", 1 } }), at({ { "kind", "up" }, { "button", 1 } }),
                at({ { "kind", "down" }, { "button", 1 } }), at({ { "kind", "up" }, { "button", 1 } }) } },
        { { { "t", "click" }, { "x", 0.25 }, { "y", 0.75 }, { "count", 0 } },
            { at({ { "kind", "down" }, { "button", 0 } }), at({ { "kind", "up" }, { "button", 0 } }) } },
        { { { "t", "down" }, { "x", 0.25 }, { "y", 0.75 }, { "button", "side" } },
            { at({ { "kind", "down" } }) } },
        { { { "t", "up" }, { "x", 0.25 }, { "y", 0.75 }, { "button", "center" }, { "count", 3 } },
            { at({ { "kind", "up" }, { "button", 2 }, { "count", 3 } }) } },
        { { { "t", "drag" }, { "x", 0.25 }, { "y", 0.75 }, { "phase", "begin" } },
            { at({ { "kind", "down" }, { "button", 0 } }) } },
        { { { "t", "drag" }, { "x", 0.25 }, { "y", 0.75 } },
            { at({ { "kind", "drag" }, { "button", 0 } }) } },
        { { { "t", "dragged" }, { "x", 0.25 }, { "y", 0.75 }, { "button", 1 } },
            { at({ { "kind", "drag" }, { "button", 1 } }) } },
        { { { "t", "scroll" }, { "dy", -3 } },
            { json { { "windowID", 9 }, { "x", 0.5 }, { "y", 0.5 }, { "kind", "scroll" }, { "dx", 0 },
                { "dy", -3 } } } },
        { { { "t", "key" }, { "x", 0.25 }, { "y", 0.75 }, { "code", 38 } },
            { at({ { "kind", "key" }, { "keyCode", 38 }, { "modifiers", 0 }, { "down", true } }) } },
        { { { "t", "text" }, { "x", 0.25 }, { "y", 0.75 }, { "s", "hé" } },
            { at({ { "kind", "text" }, { "text", "hé" } }) } },
        { { { "t", "swipe3" } }, {} },
        { { { "x", 1 } }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TarnwellWindowInputTranslation::packets(c.packet, 9, std::nullopt), c.out)
            << c.packet.dump();
    auto scrolled = TarnwellWindowInputTranslation::packets(
        { { "t", "scroll" }, { "dx", 1 } }, 9, NormPoint { 0.1, 0.2 });
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_EQ(scrolled[0]["x"], 0.1);
}

TEST(TeleportPlaceholders, OnlyPositiveEvidenceMakesAPlaceholder)
{
    struct Case {
        TarnwellPlaceholder::Facts f;
        bool speaks;
        bool placeholder;
    };
    for (const auto& c : std::vector<Case> {
             { { "Doc", false, false, false }, true, false },
             { { "", false, false, false }, true, true },
             { { "", false, false, false }, false, true },
             { { "", false, false, std::nullopt }, false, true },
             { { "", false, false, std::nullopt }, true, false },
             { { "", std::nullopt, false, std::nullopt }, false, false },
             { { "", false, false, true }, true, false },
             { { "", true, false, false }, true, false },
             { { "", false, true, false }, true, false },
         })
        EXPECT_EQ(TarnwellPlaceholder::isPlaceholder(c.f, c.speaks), c.placeholder)
            << c.f.title << " on=" << c.f.isOnScreen.value_or(-1)
            << " comp=" << c.f.everComposited.value_or(-1);
    EXPECT_FALSE(TarnwellPlaceholder::hostSpeaksKey({}));
    EXPECT_TRUE(
        TarnwellPlaceholder::hostSpeaksKey({ { "", false, false, false }, { "", false, false, true } }));
}

TEST(TeleportLinks, ParseAndWriteTearoffLinks)
{
    struct Case {
        const char* url;
        std::optional<TarnwellTearoffLink> link;
    };
    for (const auto& c : std::vector<Case> {
             { "KOVRADESKTOP://Tarnwell?host=a&bundle=b", TarnwellTearoffLink { "a", "b", {} } },
             { "kovradesktop://tarnwell?HOST=Ab&Bundle=Org.X", TarnwellTearoffLink { "Ab", "Org.X", {} } },
             { "kovradesktop://tarnwell?host=a&bundle=%20%20%20", std::nullopt },
             { "kovradesktop://tarnwell?host=a&bundle=b&title=%20%20", TarnwellTearoffLink { "a", "b", {} } },
             { "kovradesktop://tarnwell?host=a&bundle=b&title=%20%20My%20Doc%20",
                 TarnwellTearoffLink { "a", "b", "My Doc" } },
             { "kovradesktop://tarnwell?host=a&bundle=b&title=one&title=two",
                 TarnwellTearoffLink { "a", "b", "one" } },
             { "kovradesktop://tarnwell?v=2&host=a&bundle=b&title=a+b",
                 TarnwellTearoffLink { "a", "b", "a+b" } },
             { "kovradesktop://tarnwell?host&host=a&bundle=b", std::nullopt },
             { "kovradesktop://focus?host=x&bundle=b", std::nullopt },
             { "kovradesktop://tarnwell", std::nullopt },
             { "other://tarnwell?host=a&bundle=b", std::nullopt },
         })
        EXPECT_EQ(TarnwellTearoffLink::parse(QUrl(QString::fromLatin1(c.url))), c.link) << c.url;
    const std::string hostile = "Bill $HOME `id` \"q\" \\ 50% + & = # ü";
    const QUrl written = tearoffLinkFor("dev-1", "org.x.Ed", hostile);
    const QString text = written.toString(QUrl::FullyEncoded);
    for (QChar c : QStringLiteral("$`\"\\ "))
        EXPECT_FALSE(text.contains(c)) << text.toStdString();
    EXPECT_EQ(TarnwellTearoffLink::parse(written), (TarnwellTearoffLink { "dev-1", "org.x.Ed", hostile }));
    EXPECT_FALSE(tearoffLinkFor("a", "b", std::string()).toString().contains(QStringLiteral("title")));
}

TEST(TeleportOpener, ChoosesTheWindowALinkMeans)
{
    const TarnwellTearoffLink link { "h", "org.example.Ed", {} };
    auto pick = [](const TarnwellTearoffLink& l, std::vector<TarnWindow> roster) {
        auto r = TarnwellTearoff::resolve(l, roster);
        return std::holds_alternative<TarnWindow>(r) ? std::get<TarnWindow>(r).windowID : 0u;
    };
    // A never-drawn untitled one, a titled minimized one, a titled one on screen.
    EXPECT_EQ(pick(link,
                  { win(1, "Ed", "", false, false, false), win(2, "Ed", "A", false, true),
                      win(3, "Ed", "B", true) }),
        3u);
    TarnwellTearoffLink hinted = link;
    hinted.titleHint = "report";
    EXPECT_EQ(pick(hinted,
                  { win(1, "Ed", "Big", true, false, {}, 2000, 1000),
                      win(2, "Ed", "The REPORT", true, false, {}, 100, 100) }),
        2u);
    EXPECT_EQ(
        pick(link,
            { win(1, "Ed", "a", true, false, {}, 100, 100), win(2, "Ed", "b", true, false, {}, 200, 200) }),
        2u);
    EXPECT_EQ(pick(link, { win(1, "Ed", "a", true), win(2, "Ed", "b", true) }), 1u)
        << "equal areas keep roster order";
    EXPECT_EQ(pick(link, { win(1, "Ed", "", true, false, {}, 900, 900), win(2, "Ed", "T", true) }), 2u);
    EXPECT_EQ(
        pick(link,
            { win(1, "Ed", "", true, false, {}, 100, 100), win(2, "Ed", "", true, false, {}, 300, 300) }),
        2u);
    auto sheet = win(5, "Ed", "Save?", true);
    sheet.ownerWindowID = 1;
    auto failed = TarnwellTearoff::resolve(TarnwellTearoffLink { "h", "org.example.Editor", {} }, { sheet });
    ASSERT_TRUE(std::holds_alternative<TarnwellTearoffFailure>(failed));
    EXPECT_NE(std::get<TarnwellTearoffFailure>(failed).message().find("no open window for Editor on"),
        std::string::npos);
    EXPECT_EQ(std::get<TarnwellTearoffFailure>(TarnwellTearoff::resolve(link, { sheet })).kind,
        TarnwellTearoffFailure::Kind::noOpenWindow);
    EXPECT_EQ(appLabel("C:\\Windows\\notepad.exe"), "notepad");
    EXPECT_EQ(appLabel("Mail"), "Mail");
    EXPECT_EQ(appLabel("..."), "...");
}

TEST(TeleportPicker, OfferedAndHiddenListsAndBadges)
{
    auto sheet = win(10, "Mail", "Send?", true);
    sheet.ownerWindowID = 11;
    auto ephemeral = win(12, "Mail", "Tip", true);
    ephemeral.windowClass = "ephemeral";
    std::vector<TarnWindow> roster { win(11, "Mail", "", true), sheet, ephemeral,
        win(20, "editor", "b doc", false, true), win(21, "Editor", "A doc", true),
        win(22, "Zed", "", false, false, false), win(23, "Term", "", std::nullopt),
        win(24, "Zed", "", false, false, true) };
    auto lists = pickerLists(roster, "");
    // On screen first, then minimized, then the rest; app then title within each.
    EXPECT_EQ(ids(lists.offerable), (std::vector<std::uint32_t> { 21, 20, 23, 24 }));
    EXPECT_EQ(ids(lists.placeholders), (std::vector<std::uint32_t> { 11, 22 }))
        << "Mail's untitled window hides behind its sheet's title; Zed 22 was never drawn";
    EXPECT_EQ(hiddenLabel(roster[0], roster).name, "Mail · untitled window");
    EXPECT_EQ(hiddenLabel(roster[5], roster).name, "Zed background window");

    auto searched = pickerLists(roster, "  DOC\t");
    EXPECT_EQ(ids(searched.offerable), (std::vector<std::uint32_t> { 21, 20 }));
    auto byApp = pickerLists({ win(1, "Notes", "editor tips"), win(2, "Editor", "x") }, "editor");
    EXPECT_EQ(ids(byApp.offerable), (std::vector<std::uint32_t> { 2, 1 })) << "app-name matches come first";

    auto badges = duplicateBadges({ win(1, "A", "t", true, false, {}, 100.7, 50),
        win(2, "A", "t", true, false, {}, 100.2, 50), win(3, "A", "t", true, false, {}, 101, 50) });
    EXPECT_EQ(badges, (std::map<std::uint32_t, std::string> { { 1, "1 of 2" }, { 2, "2 of 2" } }));
}

TEST(TeleportPicker, IconsAreAskedInBatchesTheHostAnswersWhole)
{
    std::vector<TarnWindow> many;
    for (std::uint32_t i = 0; i < 70; ++i)
        many.push_back(win(i, "App" + std::to_string(i), "t"));
    many.push_back(win(100, "App3", "again"));
    many.push_back(win(101, "", "nameless"));
    std::set<std::string> asked { "App0" };
    const auto batches = iconBatches(many, asked);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 32u);
    EXPECT_EQ(batches[1].size(), 32u);
    EXPECT_EQ(batches[2].size(), 5u) << "69 new names, each once, none empty";
    EXPECT_EQ(asked.size(), 70u);
    EXPECT_TRUE(iconBatches(many, asked).empty()) << "a name asked once is not asked again";
}

TEST(TeleportWindow, CardsAndGoneWords)
{
    struct Case {
        bool controller, gone, track, overdue, gaveUp;
        WindowCard card;
    };
    for (const auto& c : std::vector<Case> {
             { true, true, true, false, false, WindowCard::gone },
             { true, false, true, true, false, WindowCard::live },
             { true, false, false, true, false, WindowCard::overdue },
             { true, false, false, false, false, WindowCard::bringing },
             { false, false, false, false, true, WindowCard::notFound },
             { false, true, true, true, false, WindowCard::findingSession },
         })
        EXPECT_EQ(cardFor(c.controller, c.gone, c.track, c.overdue, c.gaveUp), c.card);
    EXPECT_EQ(goneText("Ed", std::string("closed")), "Ed was closed on the other computer.");
    EXPECT_EQ(goneText("Ed", std::string("attachFailed")), "Kovra could not open Ed's window.");
    EXPECT_EQ(goneText("Ed", std::string("viewerGone")), "Ed is no longer coming through.");
    EXPECT_EQ(goneText("Ed", std::nullopt), "Ed is no longer coming through.");
}

TEST(TeleportAttention, ASheetShowsOnItsOwnerOrOnTheOpenWindowStandingWhereItStands)
{
    auto placed = [](std::uint32_t id, std::string app, double x, double y, double w = 800, double h = 600) {
        TarnWindow t = win(id, std::move(app), "t", true, false, std::nullopt, w, h);
        t.originX = x;
        t.originY = y;
        return t;
    };
    const std::vector<TarnWindow> known { placed(1, "Mail", 10, 20), placed(2, "Mail", 10, 20),
        placed(3, "Mail", 10.5, 20), placed(4, "Notes", 10, 20) };
    struct Case {
        const char* what;
        std::uint32_t owner;
        std::vector<std::uint32_t> open;
        std::vector<TarnWindow> known;
        std::optional<std::uint32_t> anchor;
    };
    auto panel = known[0];
    panel.windowClass = "panel";
    auto unplaced = known[0];
    unplaced.originX.reset();
    auto empty = known[0];
    empty.width = 0;
    for (const auto& c : std::vector<Case> {
             { "the owner itself is open", 1, { 1, 2 }, known, 1u },
             { "the same window under another id", 1, { 2 }, known, 2u },
             { "half a point off", 1, { 3 }, known, std::nullopt },
             { "another app at the same place", 1, { 4 }, known, std::nullopt },
             { "an owner the roster lacks", 9, { 2 }, known, std::nullopt },
             { "an owner that is no normal window", 1, { 2 }, { panel, known[1] }, std::nullopt },
             { "an owner without an origin", 1, { 2 }, { unplaced, known[1] }, std::nullopt },
             { "an owner without a size", 1, { 2 }, { empty, known[1] }, std::nullopt },
             { "nothing open", 1, {}, known, std::nullopt },
         })
        EXPECT_EQ(TarnwellAttention::openAnchor(c.owner, c.open, c.known), c.anchor) << c.what;
}
