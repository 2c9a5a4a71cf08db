// The window picker as the navigator shows it, over a table roster: what it asks the host, the
// empty-state lines, the hidden group (only while searching, expanded when nothing else matches),
// the highlighted row and Return opening the first offered window; an app's icon as the host's
// arrives.
#include "app/viewer/open/tarnwell_picker.h"
#include "app/viewer/open/tarnwell_window.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>

using namespace kovra::viewer::teleport;

namespace {

TarnWindow win(std::uint32_t id, std::string app, std::string title, std::optional<bool> onScreen = true,
    std::optional<bool> composited = std::nullopt)
{
    TarnWindow t;
    t.windowID = id;
    t.bundleID = "org.example." + app;
    t.appName = std::move(app);
    t.title = std::move(title);
    t.isOnScreen = onScreen;
    t.everComposited = composited;
    t.width = 640.8;
    t.height = 480;
    t.windowClass = "normal";
    return t;
}

struct Picker {
    std::vector<TarnWindow> roster;
    std::vector<nlohmann::json> sent;
    bool closed = false;
    std::unique_ptr<TarnwellPicker> view;

    explicit Picker(std::optional<std::string> deviceId = std::nullopt)
    {
        PickerPort port;
        port.roster = [this] { return roster; };
        port.send = [this](const nlohmann::json& m) { sent.push_back(m); };
        view = std::make_unique<TarnwellPicker>(port, "Studio", deviceId, [this] { closed = true; });
    }
    std::vector<std::uint32_t> offered() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& w : view->offered())
            out.push_back(w.windowID);
        return out;
    }
    void type(const QString& text)
    {
        view->search()->setText(text);
        view->refresh();
    }
};

} // namespace

TEST(TeleportPickerView, AsksForTheRosterAndIconsWhenShownAndSaysWhenNothingIsThere)
{
    Picker p;
    EXPECT_EQ(p.view->emptyText(), QStringLiteral("No windows to bring over yet."));
    p.view->show();
    ASSERT_FALSE(p.sent.empty());
    EXPECT_EQ(p.sent.front(), (nlohmann::json { { "t", "coh.list" } }));
    // The roster arrives: one icon ask for the offered apps, and no second one while the count holds.
    p.roster = { win(1, "Mail", "Inbox"), win(2, "Notes", "Groceries") };
    p.view->refresh();
    ASSERT_EQ(p.sent.size(), 2u);
    EXPECT_EQ(p.sent[1]["t"], "appIcon");
    EXPECT_EQ(p.sent[1]["names"].size(), 2u);
    p.roster[0].title = "Drafts";
    p.view->refresh();
    EXPECT_EQ(p.sent.size(), 2u);
    EXPECT_TRUE(p.view->emptyText().isEmpty());

    p.type(QStringLiteral("ab"));
    EXPECT_EQ(p.view->emptyText(), QStringLiteral("No window here matches “ab”."));
    // The close button closes the navigator.
    auto* close = p.view->findChild<QToolButton*>(QStringLiteral("tarnwell-picker-close"));
    ASSERT_TRUE(close);
    close->click();
    EXPECT_TRUE(p.closed);
}

TEST(TeleportPickerView, HiddenWindowsShowOnlyWhileSearchingAndReturnOpensTheFirstOffered)
{
    kovra::test::TempHome home;
    Picker p;
    // Mail has a titled window, so its untitled one is hidden; Helper was never drawn.
    p.roster = { win(1, "Mail", "Inbox"), win(2, "Mail", ""), win(3, "Helper", "", false, false),
        win(4, "Notes", "mail merge", true, true) };
    p.view->show();
    p.view->refresh();
    EXPECT_EQ(p.offered(), (std::vector<std::uint32_t> { 1, 4 }));
    EXPECT_FALSE(p.view->hiddenGroupShown()) << "with an empty search the hidden group is absent";
    EXPECT_FALSE(p.view->highlighted()) << "no row is lit without a search";

    p.type(QStringLiteral("  mail "));
    EXPECT_EQ(p.offered(), (std::vector<std::uint32_t> { 1, 4 })) << "app matches, then title matches";
    EXPECT_TRUE(p.view->hiddenGroupShown());
    EXPECT_TRUE(p.view->hiddenShown().empty()) << "collapsed until its header is clicked";
    EXPECT_EQ(p.view->highlighted(), 1u);
    auto* header = p.view->findChild<QPushButton*>(QStringLiteral("tarnwell-picker-hidden-toggle"));
    ASSERT_TRUE(header);
    header->click();
    QApplication::processEvents();
    ASSERT_EQ(p.view->hiddenShown().size(), 1u);
    EXPECT_EQ(p.view->hiddenShown()[0].windowID, 2u);

    // Only hidden windows match: the group comes expanded under the no-match line.
    p.type(QStringLiteral("helper"));
    EXPECT_TRUE(p.offered().empty());
    EXPECT_EQ(p.view->emptyText(), QStringLiteral("No window here matches “helper”."));
    ASSERT_EQ(p.view->hiddenShown().size(), 1u);
    EXPECT_EQ(p.view->hiddenShown()[0].windowID, 3u);
    // Blanks alone list as an empty search does.
    p.type(QStringLiteral("   "));
    EXPECT_FALSE(p.view->hiddenGroupShown());
    EXPECT_EQ(p.offered(), (std::vector<std::uint32_t> { 1, 4 }));

    // Return opens the first offered window as a torn-off window asked for in this run.
    p.type(QStringLiteral("notes"));
    ASSERT_FALSE(p.closed);
    emit p.view->search()->returnPressed();
    EXPECT_TRUE(TarnwellOpenWindows::shared().requestedThisRun.contains("Studio#4"));
    EXPECT_TRUE(p.closed) << "the picker stays open after its pick";
    auto* torn = TarnwellWindow::find("Studio#4");
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->windowTitle(), QStringLiteral("Notes · mail merge"));
    torn->close();
    QApplication::processEvents();
}

TEST(TeleportPickerView, AClickedRowOpensItsWindowAndClosesThePicker)
{
    kovra::test::TempHome home;
    Picker p;
    p.roster = { win(1, "Mail", "Inbox"), win(4, "Notes", "Groceries") };
    p.view->resize(420, 360);
    p.view->show();
    p.view->refresh();
    QPushButton* notes = nullptr;
    for (auto* row : p.view->findChildren<QPushButton*>(QStringLiteral("tarnwell-picker-row")))
        for (auto* l : row->findChildren<QLabel*>())
            if (l->text() == QStringLiteral("Notes"))
                notes = row;
    ASSERT_TRUE(notes) << "no row names Notes";
    QTest::mouseClick(notes, Qt::LeftButton, {}, notes->rect().center());
    auto* torn = TarnwellWindow::find("Studio#4");
    ASSERT_TRUE(torn) << "the row's click opened no window";
    EXPECT_TRUE(p.closed) << "the picker stays open after its pick";
    torn->close();
    QApplication::processEvents();
}

TEST(TeleportPickerView, TheLetterTileNamesTheBundlesLastPiece)
{
    EXPECT_EQ(tileLetter("com.example.notes"), QStringLiteral("N"));
    EXPECT_EQ(tileLetter("notes.."), QStringLiteral("N"));
    EXPECT_EQ(tileLetter(""), QStringLiteral("?"));
    EXPECT_EQ(tileLetter("..."), QStringLiteral("?"));
}

TEST(TeleportPickerView, AnAppIconShowsTheTileUntilTheHostsIconArrivesThenTheHosts)
{
    kovra::viewer::teleport::AppIconView icon("org.example.zebrapad", "ZebraPadIconCase", 22);
    const QImage tile = icon.pixmap().toImage();
    ASSERT_FALSE(tile.isNull());
    EXPECT_NE(tile.pixelColor(11, 11), QColor(Qt::red));

    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(red.save(&buffer, "PNG"));
    kovra::SessionTelemetry::shared().hostData(nlohmann::json { { "t", "installedApp" },
        { "name", "ZebraPadIconCase" },
        { "icon", png.toBase64().toStdString() } }.dump());

    const QImage hosts = icon.pixmap().toImage();
    EXPECT_EQ(hosts.size(), QSize(22, 22)) << "a small icon is scaled to fill the square";
    EXPECT_EQ(hosts.pixelColor(11, 11), QColor(Qt::red))
        << "the host's icon replaces the tile once it arrives";
    EXPECT_EQ(
        AppIconView::icon("ZebraPadIconCase", "org.example.zebrapad").pixmap(8, 8).toImage().pixelColor(4, 4),
        QColor(Qt::red));
}

TEST(TeleportPickerView, ARowsTextsNeverCoverEachOtherAndACutTextEndsInAnEllipsis)
{
    // The navigator's column: rows of about 290 pixels, two of them minimized with long titles.
    Picker p;
    auto minimized = [](TarnWindow t) {
        t.isMinimized = true;
        return t;
    };
    p.roster = { win(1, "XClock", "xclock"),
        minimized(win(2, "kovra-desktop", "Settings — Kovra Desktop (laptop)")),
        minimized(win(3, "kovra-desktop", "Your Devices — Kovra Desktop (laptop)")),
        win(4, "Notes", "a title far longer than any row of the picker could show at once, and more") };
    p.view->resize(320, 520);
    p.view->show();
    p.view->refresh();
    QApplication::processEvents();
    const auto rows = p.view->findChildren<QPushButton*>(QStringLiteral("tarnwell-picker-row"));
    ASSERT_EQ(rows.size(), 4);
    for (QPushButton* row : rows) {
        const QString name = row->accessibleName();
        QList<QWidget*> parts;
        for (QWidget* part : row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (part->isVisible())
                parts << part;
        ASSERT_GE(parts.size(), 3) << name.toStdString();
        for (QWidget* part : parts) {
            EXPECT_TRUE(row->rect().contains(part->geometry()))
                << name.toStdString() << " spills out of its row";
            for (QWidget* other : parts) {
                if (other == part)
                    continue;
                EXPECT_FALSE(part->geometry().intersects(other->geometry()))
                    << name.toStdString() << ": " << part->metaObject()->className() << " covers "
                    << other->metaObject()->className();
            }
            auto* text = qobject_cast<QLabel*>(part);
            if (!text || text->text().isEmpty())
                continue;
            EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width())
                << name.toStdString() << ": \"" << text->text().toStdString() << "\" is drawn cut off";
        }
        if (auto* sub = row->findChild<QLabel*>(QStringLiteral("tarnwell-picker-subtitle"))) {
            const auto full = std::find_if(p.roster.begin(), p.roster.end(),
                [&](const TarnWindow& w) { return QString::fromStdString(w.title) == sub->text(); });
            EXPECT_TRUE(full != p.roster.end() || sub->text().endsWith(QChar(0x2026)))
                << "a shortened title ends in an ellipsis: " << sub->text().toStdString();
        }
    }
}
