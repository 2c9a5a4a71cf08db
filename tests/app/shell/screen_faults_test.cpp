// The screen check is not blind: each kind of fault, planted in a small window of its own, is
// found, and the same window without it shows none.
#include "app/settings/chrome/brand_segments.h"
#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/screen_faults.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kovra {
namespace {

void paintPlanted(QWidget& window)
{
    window.show();
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        (void)window.grab();
    }
}

QStringList kindsIn(const std::vector<ScreenFault>& faults)
{
    QStringList kinds;
    for (const ScreenFault& fault : faults)
        kinds.append(fault.kind);
    kinds.removeDuplicates();
    return kinds;
}

QString linesOf(const std::vector<ScreenFault>& faults)
{
    QStringList lines;
    for (const ScreenFault& fault : faults)
        lines.append(fault.line());
    return lines.join(QLatin1Char('\n'));
}

// A line painted by hand, as the lock cover and the notices paint theirs, noted with its box and pen.
class PaintedLine : public QWidget {
public:
    PaintedLine(QString text, QColor pen, QWidget* parent)
        : QWidget(parent)
        , text_(std::move(text))
        , pen_(pen)
    {
        setFixedHeight(28);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(pen_);
        const QRect box = p.fontMetrics().boundingRect(rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, text_);
        notePaintedTexts(this, { { text_, false, box, pen_ } });
    }

private:
    QString text_;
    QColor pen_;
};

// A window of plain readable labels the planting adds to.
struct PlantedWindow {
    QWidget window;
    QVBoxLayout* column = new QVBoxLayout(&window);
    std::unique_ptr<QMenu>
        menu; // a menu opened over the window in the style's own colours, read in its place
    PlantedWindow()
    {
        window.resize(360, 240);
        window.setStyleSheet(QStringLiteral("QWidget { background: #ffffff; color: #1a1a1a; }"));
        column->addWidget(new QLabel(QStringLiteral("Share this computer"), &window));
        column->addWidget(new QPushButton(QStringLiteral("Start Sharing"), &window));
        column->addStretch(1);
    }
};

TEST(ScreenFaults, EachPlantedFaultIsFoundAndTheCleanWindowShowsNone)
{
    test::TempHome home; // the theme the painted controls read
    const QString product = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kovra Desktop"));
    bool updaterOn = false;
    const std::vector<ScreenClaim> claims { { QStringLiteral("installs quietly"),
        QStringLiteral("the updater runs"), [&] { return updaterOn; }, true } };
    struct Case {
        const char* name;
        const char* kind; // empty: the clean window
        std::function<void(PlantedWindow&)> plant;
    };
    const Case cases[] = {
        { "clean", "", [](PlantedWindow&) {} },
        { "foreign word", "foreign",
            [](PlantedWindow& w) {
                w.column->insertWidget(0, new QLabel(QStringLiteral("Open Spotlight to find it"), &w.window));
            } },
        { "cut label", "cut",
            [](PlantedWindow& w) {
                auto* label
                    = new QLabel(QStringLiteral("A text far too long for the room its label has"), &w.window);
                label->setFixedWidth(60);
                w.column->insertWidget(0, label);
            } },
        { "wrapped label one line short", "cut",
            [](PlantedWindow& w) {
                auto* label = new QLabel(
                    QStringLiteral("Sign in on another computer to see it here and connect to it"),
                    &w.window);
                label->setWordWrap(true);
                label->setFixedSize(150, label->fontMetrics().lineSpacing() + 2);
                w.column->insertWidget(0, label);
            } },
        { "overlapping labels", "overlap",
            [](PlantedWindow& w) {
                auto* a = new QLabel(QStringLiteral("Connected"), &w.window);
                auto* b = new QLabel(QStringLiteral("Waiting"), &w.window);
                a->setGeometry(20, 150, 120, 20);
                b->setGeometry(40, 155, 120, 20);
                a->show();
                b->show();
            } },
        { "faint label", "contrast",
            [](PlantedWindow& w) {
                auto* label = new QLabel(QStringLiteral("Customize the ribbon"), &w.window);
                label->setStyleSheet(QStringLiteral("color: #ffffff; background: #d9d9d9;"));
                w.column->insertWidget(0, label);
            } },
        { "black on near-black", "contrast",
            [](PlantedWindow& w) {
                auto* button = new QPushButton(QStringLiteral("Contact Us"), &w.window);
                button->setStyleSheet(QStringLiteral("color: #000000; background: #1c1c1e; border: none;"));
                w.column->insertWidget(0, button);
            } },
        { "button at a view's fold, its edge alone shown", "",
            [](PlantedWindow& w) {
                // A view that shows the top 12 pixels of a button: its edge, none of its words.
                auto* fold = new QWidget(&w.window);
                fold->setFixedSize(200, 12);
                auto* button = new QPushButton(QStringLiteral("Send to support"), fold);
                button->setStyleSheet(QStringLiteral(
                    "color: #ffffff; background: #5b3fe0; border: none; border-top: 6px solid #392b82;"));
                button->setGeometry(0, 0, 200, 40);
                w.column->insertWidget(0, fold);
            } },
        { "painted text, readable", "",
            [](PlantedWindow& w) {
                w.column->insertWidget(
                    0, new PaintedLine(QStringLiteral("Enter your password"), QColor(0x1a1a1a), &w.window));
            } },
        { "faint painted text", "contrast",
            [](PlantedWindow& w) {
                w.column->insertWidget(
                    0, new PaintedLine(QStringLiteral("Enter your password"), QColor(0xb0b0b0), &w.window));
            } },
        { "painted text at a faint alpha", "contrast",
            [](PlantedWindow& w) {
                w.column->insertWidget(0,
                    new PaintedLine(QStringLiteral("Enter your password"), QColor(0, 0, 0, 70), &w.window));
            } },
        // A segmented control's own titles, in its own pens: on the dark ground it is made for they
        // read; on a light ground planted under it they are faint, and found.
        { "segment titles on their dark ground", "",
            [](PlantedWindow& w) {
                auto* ground = new QWidget(&w.window);
                ground->setStyleSheet(QStringLiteral("background: #15171f;"));
                auto* line = new QVBoxLayout(ground);
                line->addWidget(new ui::BrandSegments(ThemeStore::shared(), QStringLiteral("on"),
                    { { QStringLiteral("on"), QStringLiteral("Always") },
                        { QStringLiteral("off"), QStringLiteral("Never") } },
                    300, ground));
                w.column->insertWidget(0, ground);
            } },
        { "segment titles on a light ground", "contrast",
            [](PlantedWindow& w) {
                w.column->insertWidget(0,
                    new ui::BrandSegments(ThemeStore::shared(), QStringLiteral("on"),
                        { { QStringLiteral("on"), QStringLiteral("Always") },
                            { QStringLiteral("off"), QStringLiteral("Never") } },
                        300, &w.window));
            } },
        // Greyed: a control that is off (and the label naming it) is exempt from the ratio; a
        // label on its own still tells the person something, and is measured.
        { "greyed explanation", "contrast",
            [](PlantedWindow& w) {
                auto* why
                    = new QLabel(QStringLiteral("Off for this copy: install it from its package"), &w.window);
                why->setStyleSheet(QStringLiteral("QLabel:disabled { color: #b0b0b0; }"));
                why->setEnabled(false);
                w.column->insertWidget(0, why);
            } },
        { "greyed control and the label naming it", "",
            [](PlantedWindow& w) {
                auto* check = new QCheckBox(QStringLiteral("Check for updates"), &w.window);
                auto* name = new QLabel(QStringLiteral("Automatically update"), &w.window);
                name->setBuddy(check);
                for (QWidget* part : { static_cast<QWidget*>(check), static_cast<QWidget*>(name) }) {
                    part->setStyleSheet(QStringLiteral("*:disabled { color: #b0b0b0; }"));
                    part->setEnabled(false);
                    w.column->insertWidget(0, part);
                }
            } },
        { "popup left open over the window", "overlap",
            [](PlantedWindow& w) {
                auto* panel = new QWidget(&w.window, Qt::Popup);
                panel->setLayout(new QVBoxLayout);
                panel->layout()->addWidget(new QLabel(QStringLiteral("Disconnect"), panel));
                panel->setGeometry(QRect(w.window.mapToGlobal(QPoint(0, 0)), QSize(300, 200)));
                panel->show();
            } },
        // A menu's rows are painted by its style: a caption row in the style's own grey is
        // faint; made readable, it passes.
        { "faint caption row in a menu", "contrast",
            [](PlantedWindow& w) {
                w.menu = std::make_unique<QMenu>();
                w.menu->addAction(QStringLiteral("Sharpest (native)"));
                w.menu->addAction(QStringLiteral("Holds native sharpness as the link allows"))
                    ->setEnabled(false);
                w.menu->popup(w.window.mapToGlobal(QPoint(10, 10)));
            } },
        { "readable caption row in a menu", "",
            [](PlantedWindow& w) {
                w.menu = std::make_unique<QMenu>();
                w.menu->addAction(QStringLiteral("Sharpest (native)"));
                w.menu->addAction(QStringLiteral("Holds native sharpness as the link allows"))
                    ->setEnabled(false);
                Brand::setReadableGreyed(w.menu.get());
                w.menu->popup(w.window.mapToGlobal(QPoint(10, 10)));
            } },
        { "engine code", "code",
            [](PlantedWindow& w) {
                w.column->insertWidget(0,
                    new QLabel(QStringLiteral("Could not load (net::ERR_INTERNET_DISCONNECTED)"), &w.window));
            } },
        { "settings key", "key",
            [](PlantedWindow& w) {
                w.column->insertWidget(
                    0, new QLabel(QStringLiteral("Turn host.loopbackOnly off to pair a phone"), &w.window));
            } },
        { "settings key in a tip", "key",
            [](PlantedWindow& w) {
                auto* button = new QPushButton(QStringLiteral("Wired"), &w.window);
                button->setToolTip(QStringLiteral("Set cable_display_enabled to use the cable"));
                w.column->insertWidget(0, button);
            } },
        { "a link's page and a web address", "",
            [](PlantedWindow& w) {
                auto* label = new QLabel(
                    QStringLiteral("Open 127.0.0.1:7883/viewer.html, or kovradesktop.app/download"),
                    &w.window);
                label->setWordWrap(true);
                w.column->insertWidget(0, label);
            } },
        { "title naming the product twice", "title",
            [](PlantedWindow& w) {
                w.window.setWindowTitle(QStringLiteral("Kovra Desktop \u2014 viewer page PIN"));
            } },
        { "claim the state contradicts", "claim",
            [](PlantedWindow& w) {
                auto* row = new QWidget(&w.window);
                auto* line = new QHBoxLayout(row);
                line->addWidget(new QLabel(QStringLiteral("Downloads and installs quietly."), row));
                auto* toggle = new QCheckBox(row);
                toggle->setChecked(true);
                line->addWidget(toggle);
                w.column->insertWidget(0, row);
            } },
        { "tip naming an unbound shortcut", "claim",
            [](PlantedWindow& w) {
                auto* button = new QPushButton(QStringLiteral("Find"), &w.window);
                button->setToolTip(QStringLiteral("Find a device (Ctrl+K)"));
                w.column->insertWidget(0, button);
            } },
    };
    for (const Case& c : cases) {
        PlantedWindow planted;
        paintPlanted(planted.window); // shown first: a popup opens over a window on screen
        c.plant(planted);
        paintPlanted(planted.window);
        if (planted.menu)
            paintPlanted(*planted.menu);
        QWidget* read = planted.menu ? static_cast<QWidget*>(planted.menu.get()) : &planted.window;
        std::vector<ScreenFault> faults = screenFaults(read);
        for (ScreenFault& fault : claimFaults(read, claims))
            faults.push_back(std::move(fault));
        const QStringList kinds = kindsIn(faults);
        if (QString(c.kind).isEmpty())
            EXPECT_TRUE(faults.empty()) << c.name << ":\n" << linesOf(faults).toStdString();
        else
            EXPECT_EQ(kinds, QStringList { QString::fromLatin1(c.kind) }) << c.name << ":\n"
                                                                          << linesOf(faults).toStdString();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowType() == Qt::Popup)
                top->hide();
    }
    // The claim holds once its fact does; a bound shortcut is no fault.
    PlantedWindow kept;
    auto* row = new QWidget(&kept.window);
    auto* line = new QHBoxLayout(row);
    line->addWidget(new QLabel(QStringLiteral("Downloads and installs quietly."), row));
    auto* toggle = new QCheckBox(row);
    toggle->setChecked(true);
    line->addWidget(toggle);
    kept.column->insertWidget(0, row);
    auto* find = new QPushButton(QStringLiteral("Find"), &kept.window);
    find->setToolTip(QStringLiteral("Find a device (Ctrl+K)"));
    auto* action = new QAction(QStringLiteral("Find"), &kept.window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    kept.window.addAction(action);
    kept.column->insertWidget(0, find);
    paintPlanted(kept.window);
    updaterOn = true;
    EXPECT_TRUE(claimFaults(&kept.window, claims).empty())
        << linesOf(claimFaults(&kept.window, claims)).toStdString();
    QGuiApplication::setApplicationDisplayName(product);
}

TEST(ScreenFaults, APlaceholderIconIsFound)
{
    QImage canvas(32, 32, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    ui::RibbonSymbols::paint(
        painter, QRectF(0, 0, 32, 32), QStringLiteral("planted.walk.nothing"), Qt::black);
    bool found = false;
    for (const ScreenFault& fault : missedIconFaults())
        found = found || (fault.kind == "icon" && fault.text == "planted.walk.nothing");
    EXPECT_TRUE(found);
}

// A painted text's box is where the widget put it in its own units: a painter's own scale counts
// (the bar's items draw their faces scaled), a scaled screen's pixel ratio does not (the walk maps
// the box with the widget's geometry, then by the picture's ratio).
TEST(ScreenFaults, APaintedTextIsNotedInTheWidgetsUnitsOnAScaledScreen)
{
    for (const qreal pixelRatio : { 1.0, 1.5625, 2.0 }) {
        QImage canvas(QSize(400, 200) * pixelRatio, QImage::Format_ARGB32);
        canvas.setDevicePixelRatio(pixelRatio);
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        p.setPen(Qt::black);
        const PaintedText plain
            = drawNotedText(p, QRectF(10, 20, 150, 30), Qt::AlignLeft | Qt::AlignTop, "Reconnect");
        p.scale(2, 2);
        const PaintedText scaled
            = drawNotedText(p, QRectF(10, 20, 150, 30), Qt::AlignLeft | Qt::AlignTop, "Reconnect");
        const std::string at = "at a pixel ratio of " + std::to_string(pixelRatio);
        EXPECT_NEAR(plain.box.left(), 10, 1) << at;
        EXPECT_NEAR(plain.box.top(), 20, 1) << at;
        EXPECT_LE(plain.box.right(), 161) << at;
        EXPECT_NEAR(scaled.box.left(), 20, 1) << at;
        EXPECT_NEAR(scaled.box.top(), 40, 1) << at;
        EXPECT_LE(scaled.box.right(), 321) << at;
    }
}

TEST(ScreenFaults, ContrastIsTheRatioOfRelativeLuminanceAndATintIsMadeReadable)
{
    struct Case {
        QColor a, b;
        double ratio;
    };
    const Case cases[] = { { Qt::black, Qt::white, 21.0 }, { Qt::white, Qt::white, 1.0 },
        { QColor("#767676"), Qt::white, 4.54 }, { QColor("#777777"), Qt::white, 4.48 } };
    for (const Case& c : cases)
        EXPECT_NEAR(Brand::contrast(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
    // A tint too faint on its ground is moved just far enough; a readable one stays.
    for (const QColor& ground : { QColor("#302c46"), QColor("#0b0c10"), QColor("#efefef") }) {
        const QColor made = Brand::readableOn(QColor("#7c5cff"), ground);
        EXPECT_GE(Brand::contrast(made, ground), 4.5) << ground.name().toStdString();
        EXPECT_LT(Brand::contrast(made, ground), 5.2)
            << "moved further than needed on " << ground.name().toStdString();
    }
    EXPECT_EQ(Brand::readableOn(QColor("#f4f5f7"), QColor("#0b0c10")), QColor("#f4f5f7"));
}

} // namespace
} // namespace kovra
