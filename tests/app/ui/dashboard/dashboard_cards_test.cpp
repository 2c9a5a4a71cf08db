#include "app/settings/chrome/brand_segments.h"
#include "app/shell/brand.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/dashboard/detached_bar.h"
#include "app/viewer/dashboard/detached_bar_geometry.h"
#include "app/viewer/picture/connect_card.h"
#include "dashboard_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

using test::hasColour;
using test::renderOnBlack;

class DashboardCardsTest : public ::testing::Test {
protected:
    DashboardCardsTest()
        : defaults(std::filesystem::path(QDir(home.path()).filePath("cards.ini").toStdString()))
        , theme(defaults)
    {
    }
    test::TempHome home;
    platform::Defaults defaults;
    ThemeStore theme;
};

HostWait hostAbsentFor(int waited, std::optional<int> age)
{
    return HostWait { HostWait::Absent { waited, age } };
}

TEST_F(DashboardCardsTest, ConnectCardLooks)
{
    const QColor accent = theme.scheme().accent;
    struct Case {
        const char* what;
        ConnectCardStyle style;
        int stage;
        std::optional<HostWait> wait;
        std::vector<QColor> present;
        std::vector<QColor> absent;
    };
    const Case cases[] = {
        { "bleed at the last step: all segments done", ConnectCardStyle::bleed, 9, std::nullopt,
            { Brand::ok() }, { Brand::warn() } },
        { "bleed, host silent: the first segments warn", ConnectCardStyle::bleed, 2, hostAbsentFor(12, 300),
            { Brand::warn() }, { Brand::ok() } },
        { "ring, silent: a full ring in warn", ConnectCardStyle::ring, 1, hostAbsentFor(3, std::nullopt),
            { Brand::warn() }, { Brand::ok() } },
        { "ring, last step: a full ring done", ConnectCardStyle::ring, 4, HostWait { HostWait::Stage { 1 } },
            { Brand::ok() }, { Brand::warn() } },
        { "rail, silent: done dots stay ok, the current one warns", ConnectCardStyle::rail, 3,
            hostAbsentFor(3, 90), { Brand::ok(), Brand::warn(), accent }, {} },
    };
    for (const auto& c : cases) {
        ConnectCard card(theme, "Studio", c.stage, c.wait, nullptr, c.style);
        card.resize(540, 240);
        const QImage image = renderOnBlack(card);
        for (const auto& colour : c.present)
            EXPECT_TRUE(hasColour(image, colour, 6)) << c.what << " lacks " << colour.name().toStdString();
        for (const auto& colour : c.absent)
            EXPECT_FALSE(hasColour(image, colour, 6)) << c.what << " shows " << colour.name().toStdString();
    }
}

TEST_F(DashboardCardsTest, ConnectCardWordsAndRetry)
{
    ConnectCard zero(theme, "Studio", 0, std::nullopt, nullptr, ConnectCardStyle::rail);
    EXPECT_EQ(zero.step(), 1);
    EXPECT_EQ(zero.accessibleName(), QStringLiteral("Connecting to Studio: Found, step 1 of 4"));
    // A stage payload in the wait state is not the card's stage.
    ConnectCard staged(
        theme, "Studio", 2, HostWait { HostWait::Stage { 3 } }, nullptr, ConnectCardStyle::bleed);
    EXPECT_EQ(staged.label(), QStringLiteral("Connected to Kovra, waiting for Studio to answer"));

    ConnectCard quiet(theme, "Studio", 2, hostAbsentFor(5, 300), nullptr, ConnectCardStyle::bleed);
    EXPECT_FALSE(quiet.retryButton());
    EXPECT_TRUE(quiet.accessibleName().endsWith(QStringLiteral("and it connects.")));
    int retries = 0;
    ConnectCard offered(
        theme, "Studio", 2, hostAbsentFor(5, 300), [&] { ++retries; }, ConnectCardStyle::ring);
    offered.resize(540, 300);
    offered.show();
    renderOnBlack(offered); // lays the button out
    ASSERT_TRUE(offered.retryButton());
    EXPECT_TRUE(
        offered.accessibleName().startsWith(QStringLiteral("Studio hasn't checked in for 5 minutes.")));
    EXPECT_TRUE(offered.accessibleName().endsWith(QStringLiteral("then press Retry.")));
    QTest::mouseClick(offered.retryButton(), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
}

TEST_F(DashboardCardsTest, EntryCardHintsAndButton)
{
    DashboardModel model;
    test::RecordingOpener opener;
    model.opener = &opener;
    ConnectEntryCard card(theme, model);
    struct Case {
        const char* text;
        bool enabled;
        const char* hintStart;
    };
    const Case cases[] = {
        { "", false, "A 6-character code" },
        { "ab cd ef", false, "That is not a code" },
        { "kovra-abc", true, "A room name." },
        { "https://x.example/p", true, "A pair link." },
        { "K7M-2QX", true, "A pairing code." },
    };
    for (const auto& c : cases) {
        card.field()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(card.connectButton()->isEnabled(), c.enabled) << c.text;
        EXPECT_TRUE(card.hintLine()->text().startsWith(QString::fromUtf8(c.hintStart))) << c.text;
    }
    // Another device being opened disables the button but keeps its label.
    model.connecting.set(std::string("other"));
    EXPECT_FALSE(card.connectButton()->isEnabled());
    EXPECT_EQ(card.connectButton()->text(), QStringLiteral("Connect"));
    model.connecting.set(std::nullopt);

    card.field()->setText(QStringLiteral("  KOVRA-abc "));
    QTest::keyClick(card.field(), Qt::Key_Return);
    EXPECT_EQ(opener.links, (std::vector<std::string> { "KOVRA-abc" }));
    card.field()->setText(QStringLiteral("nonsense text"));
    card.submitEntry();
    EXPECT_EQ(opener.links.size(), 1u);
}

// The pairing flow against scripted answers, polled every millisecond.
TEST_F(DashboardCardsTest, EntryCardPairing)
{
    struct Case {
        const char* what;
        bool known;
        std::vector<std::string> statuses;
        std::string finalStatus;
        bool connects;
        bool own = false; // the code is this computer's own
    };
    const Case cases[] = {
        { "unknown code", false, {}, "No computer has that code", false },
        { "approved after a wait", true, { "pending", "approved" }, "Paired ✓", true },
        { "declined", true, { "declined" }, "Declined", false },
        { "error", true, { "error" }, "Request expired", false },
        { "never answered", true, { "pending", "pending", "pending" }, "Timed out", false },
        { "this computer's own code", true, { "approved" },
            "That is this computer's own code. Type the code the other computer shows.", false, true },
    };
    for (const auto& c : cases) {
        DashboardModel model;
        test::RecordingOpener opener;
        model.opener = &opener;
        std::vector<std::string> codes;
        std::size_t polled = 0;
        ConnectEntryCard::Pairing pairing;
        pairing.pollEvery = std::chrono::milliseconds(1);
        pairing.maxPolls = 3;
        pairing.ownCode = [&] { return std::string(c.own ? "K7M-2QX" : "ABC-DEF"); };
        pairing.request = [&](std::string code) -> QCoro::Task<std::optional<ViewerAPI::PairRequest>> {
            codes.push_back(code);
            if (!c.known)
                co_return std::nullopt;
            co_return ViewerAPI::PairRequest { "rid", "host-1", "Studio" };
        };
        pairing.poll = [&](ViewerAPI::PairRequest) -> QCoro::Task<ViewerAPI::PollResult> {
            const std::string status = polled < c.statuses.size() ? c.statuses[polled] : "pending";
            ++polled;
            ViewerAPI::PollResult r { status, std::nullopt };
            if (status == "approved")
                r.device = test::dashDevice("host-1", "Studio");
            co_return r;
        };
        ConnectEntryCard card(theme, model, pairing);
        card.field()->setText(QStringLiteral(" k7m-2qx "));
        card.submitEntry();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !card.pairing(); }, 5000)) << c.what;
        EXPECT_EQ(codes, c.own ? std::vector<std::string> {} : std::vector<std::string> { "K7M2QX" })
            << c.what;
        EXPECT_EQ(card.pairStatus(), c.finalStatus) << c.what;
        EXPECT_EQ(card.hintLine()->text().toStdString(), c.finalStatus) << c.what;
        // A pairing opens through the opener's listing first, never straight from the poll's row.
        EXPECT_TRUE(opener.opened.empty()) << c.what;
        EXPECT_EQ(opener.paired.size(), c.connects ? 1u : 0u) << c.what;
        if (c.connects) {
            EXPECT_TRUE(card.codeText().empty());
            EXPECT_EQ(card.field()->text(), QStringLiteral(" k7m-2qx ")); // the field keeps the text
        }
    }
}

TEST_F(DashboardCardsTest, SegmentsSelectByPosition)
{
    BrandSegments seg(theme, QStringLiteral("b"),
        { { "a", "Alpha" }, { "b", "Beta" }, { "b", "Beta again" }, { "c", "Gamma" } }, 400);
    seg.resize(400, 30);
    EXPECT_FALSE(seg.segmentSelected(0));
    EXPECT_TRUE(seg.segmentSelected(1));
    EXPECT_TRUE(seg.segmentSelected(2));
    // The selected segments carry the accent at 16 % over the track; the others do not.
    const QImage image = renderOnBlack(seg);
    const QRect first = seg.segmentRect(0).toRect().adjusted(3, 3, -3, -3);
    const QRect second = seg.segmentRect(1).toRect();
    const QColor tint = image.pixelColor(second.left() + 4, second.center().y());
    EXPECT_GT(tint.blue() + tint.red() + tint.green(), 30);
    EXPECT_LT(image.copy(first).pixelColor(0, first.height() / 2).lightness(), 25);
    QTest::mouseClick(&seg, Qt::LeftButton, {}, seg.segmentRect(3).center().toPoint());
    EXPECT_EQ(seg.selection(), QStringLiteral("c"));
    BrandSegments none(theme, QStringLiteral("zz"), { { "a", "Alpha" } }, 200);
    EXPECT_FALSE(none.segmentSelected(0));
}

TEST_F(DashboardCardsTest, DetachedBarPlacesRemembersAndRescues)
{
    std::vector<QRectF> screens { QRectF(0, 25, 1440, 875) };
    DetachedBarController::Screens fake { [&] { return screens; }, [] { return 0; } };
    auto* content = new QWidget;
    content->setFixedSize(52, 300);
    {
        DetachedBarController bar("kovra-studio", content, defaults, fake);
        QWidget* panel = bar.panel();
        EXPECT_EQ(panel->size(), QSize(52, 300));
        EXPECT_EQ(panel->pos(), QPoint(1364, 313)); // 312.5 rounded
        EXPECT_FALSE(defaults.contains(DetachedBarGeometry::originKey("kovra-studio")));
        // The person moves it: remembered. The screen shrinks under it: rescued, not remembered.
        panel->move(200, 300);
        test::settle();
        EXPECT_EQ(defaults.string(DetachedBarGeometry::originKey("kovra-studio")), "{200, 300}");
        screens = { QRectF(500, 0, 800, 600) };
        bar.rescue();
        test::settle();
        EXPECT_EQ(panel->pos(), QPoint(500, 300));
        EXPECT_EQ(defaults.string(DetachedBarGeometry::originKey("kovra-studio")), "{200, 300}");
        // Content growing keeps the top edge.
        content->setFixedSize(52, 360);
        bar.contentChanged();
        bar.contentChanged();
        test::settle();
        EXPECT_EQ(panel->geometry(), QRect(500, 240, 52, 360));
        bar.close();
        bar.close();
        EXPECT_TRUE(bar.closed());
    }
    // A stored origin off every screen: shown inside the main screen, the stored origin kept.
    defaults.setString(DetachedBarGeometry::originKey("pc"), "{-5000, 40}");
    screens = { QRectF(0, 25, 1440, 875) };
    auto* other = new QWidget;
    other->setFixedSize(40, 100);
    DetachedBarController stored("pc", other, defaults, fake);
    EXPECT_EQ(stored.panel()->pos(), QPoint(0, 40));
    EXPECT_EQ(defaults.string(DetachedBarGeometry::originKey("pc")), "{-5000, 40}");
}

} // namespace
} // namespace kovra::ui
