// The settings window's rows, groups and flat controls, offscreen: what each shows for its
// bindings, the row's two arrangements, tips keyed by label, hairlines between shown rows, and the
// controls' clicks, steps and accessibility words.
#include "app/settings/chrome/brand_segments.h"
#include "app/settings/chrome/settings_group.h"
#include "app/settings/chrome/settings_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/theme_store.h"
#include "support/async_wait.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra::settings {
namespace {

using namespace std::chrono_literals;

class SettingsChrome : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ThemeStore theme { platform::Defaults(dir.filePath("theme.ini").toStdString()) };
    SettingsTips tips;
    SettingsEnv env { theme, tips };
};

TEST_F(SettingsChrome, RowsShowDetailTipAndDimmedAsTold)
{
    SettingsRow none(env, RowText("Plain", QString()), nullptr);
    EXPECT_TRUE(none.detailView()->isHidden()) << "an empty detail shows no second line";
    EXPECT_EQ(none.infoDot(), nullptr);
    SettingsRow emptyTip(env, RowText("Tipped", std::nullopt, QString()), nullptr);
    EXPECT_NE(emptyTip.infoDot(), nullptr) << "an empty tip still shows the dot";
    EXPECT_EQ(emptyTip.infoDot()->accessibleName(), "More info");

    // Two rows labelled alike unfold and fold together.
    SettingsRow a(env, RowText("Same", "one", QStringLiteral("Help text")), nullptr);
    SettingsRow b(env, RowText("Same", "two", QStringLiteral("Help text")), nullptr);
    a.show();
    b.show();
    EXPECT_TRUE(a.tipView()->isHidden());
    a.infoDot()->click();
    EXPECT_TRUE(tips.isOpen("Same"));
    EXPECT_FALSE(a.tipView()->isHidden());
    EXPECT_FALSE(b.tipView()->isHidden());
    b.infoDot()->click();
    EXPECT_TRUE(a.tipView()->isHidden());

    // A dimmed row takes no clicks, its control and dot included. Its label and control fade; its
    // detail, which says why the choice is off, keeps its ink.
    auto held = Binding<bool>::held(false);
    SettingsToggleRow dim(env, RowText("Dim", QStringLiteral("Off because of this"), QString(), true), held);
    dim.show();
    EXPECT_FALSE(dim.isEnabled());
    EXPECT_NE(dim.labelView()->graphicsEffect(), nullptr);
    EXPECT_NE(dim.control()->graphicsEffect(), nullptr);
    EXPECT_EQ(dim.detailView()->graphicsEffect(), nullptr);
    EXPECT_EQ(dim.labelView()->buddy(), dim.control());
    QTest::mouseClick(dim.toggle(), Qt::LeftButton);
    EXPECT_FALSE(held.get());
}

TEST_F(SettingsChrome, TheControlMovesUnderTheLabelWhenTheRowIsNarrow)
{
    QWidget host;
    host.resize(800, 300);
    auto* wide = new QWidget;
    wide->setFixedSize(300, 30);
    auto* row = new SettingsRow(env, RowText("Label", "A detail"), wide, &host);
    // Measured before it shows, a row chooses as it will on screen (its long detail counts).
    auto* control = new QWidget;
    control->setFixedSize(300, 30);
    auto* long_ = new SettingsRow(env,
        RowText(
            "Label", "A detail long enough to need far more than three hundred and forty points on one line"),
        control, &host);
    const int before = long_->heightForWidth(600);
    host.show();
    EXPECT_EQ(long_->heightForWidth(600), before);
    row->setGeometry(0, 0, 700, row->heightForWidth(700));
    EXPECT_FALSE(row->narrow());
    EXPECT_EQ(wide->geometry().right(), 700 - 14 - 1) << "the control on the right, inset 14";
    EXPECT_GE(row->labelView()->parentWidget()->width(), 200);
    EXPECT_LE(row->labelView()->parentWidget()->width(), 340);
    row->setGeometry(0, 0, 400, row->heightForWidth(400));
    EXPECT_TRUE(row->narrow());
    EXPECT_EQ(wide->x(), 14);
    EXPECT_GT(wide->y(), row->labelView()->parentWidget()->geometry().bottom());
    EXPECT_GT(row->heightForWidth(400), row->heightForWidth(700));
}

TEST_F(SettingsChrome, ChoiceRowsExplainTheChosenOption)
{
    const std::vector<SettingsBindings::Option> options { { "a", "A", "" }, { "b", "B", "Bee detail" },
        { "b", "B2", "second" }, { "c", "C", "" } };
    auto selection = Binding<QString>::held("a");
    SettingsChoiceRow row(env, RowText("Pick", "Own detail"), options, selection, 100);
    EXPECT_EQ(row.segments()->width(), 404) << "four segments of 100 and the inset";
    EXPECT_EQ(row.detailView()->text(), "Own detail");
    selection.set("b");
    row.sync();
    EXPECT_EQ(row.detailView()->text(), "Bee detail") << "the first option with the tag";
    row.segments()->setSelection("c");
    EXPECT_EQ(selection.get(), "c");
    EXPECT_EQ(row.detailView()->text(), "Own detail");
    selection.set("nothing");
    row.sync();
    EXPECT_EQ(row.detailView()->text(), "Own detail");
    EXPECT_EQ(SettingsChoiceRow::selectedDetail(options, "b"), std::optional<QString>("Bee detail"));
}

TEST_F(SettingsChrome, GroupsDrawOneHairlineBetweenShownRows)
{
    SettingsGroup one(theme);
    one.add(new SettingsLine(theme, "only"));
    EXPECT_EQ(one.card()->hairlineCount(), 0);
    EXPECT_EQ(one.titleView(), nullptr) << "no title: the card comes first";
    EXPECT_TRUE(one.footnoteView()->isHidden());
    SettingsGroup three(theme, QStringLiteral("Title"), QStringLiteral("Foot"));
    three.add(new SettingsLine(theme, "1"));
    auto* middle
        = three.add(new SettingsLine(theme, "2", true, false, QStringLiteral("exclamationmark.triangle")));
    three.add(new SettingsLine(theme, "3", false, true));
    three.show();
    EXPECT_EQ(three.card()->hairlineCount(), 2);
    middle->hide();
    EXPECT_EQ(three.card()->hairlineCount(), 1) << "a hidden row leaves no extra hairline";
    EXPECT_EQ(three.titleView()->text(), "TITLE");
    EXPECT_FALSE(three.footnoteView()->isHidden());
    EXPECT_TRUE(middle->warn());
}

TEST_F(SettingsChrome, TheSwitchFollowsItsBindingAndSaysOnOrOff)
{
    auto on = Binding<bool>::held(false);
    BrandToggle toggle(theme, on, QStringLiteral("lanSwitch"));
    BrandToggle anonymous(theme, on);
    toggle.show();
    EXPECT_EQ(toggle.objectName(), "lanSwitch");
    EXPECT_EQ(anonymous.objectName(), "") << "no identifier of a neighbour";
    EXPECT_EQ(toggle.accessibleDescription(), "Off");
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(on.get());
    EXPECT_EQ(toggle.accessibleDescription(), "On");
    ASSERT_TRUE(test::pumpUntil([&] { return toggle.knobPosition() == 1.0; }, 2s));
    // Turned off by code: the knob still slides back over 0.15 s.
    on.set(false);
    toggle.sync();
    EXPECT_GT(toggle.knobPosition(), 0.0) << "not at once";
    ASSERT_TRUE(test::pumpUntil([&] { return toggle.knobPosition() == 0.0; }, 2s));
}

TEST_F(SettingsChrome, TheStepperWalksItsLadder)
{
    const std::vector<int> ladder { 1, 2, 4, 8 };
    auto value = Binding<int>::held(4);
    BrandStepper stepper(theme, value, ladder, [](int v) { return QStringLiteral("%1 Mbps").arg(v); });
    stepper.lowerButton()->click();
    EXPECT_EQ(value.get(), 2);
    value.set(4);
    stepper.sync();
    stepper.higherButton()->click();
    EXPECT_EQ(value.get(), 8);
    EXPECT_FALSE(stepper.higherButton()->isEnabled()) << "at the top";
    value.set(1);
    stepper.sync();
    EXPECT_FALSE(stepper.lowerButton()->isEnabled());
    // Off the ladder: counted as the first rung, so "plus" goes to the second.
    value.set(3);
    stepper.sync();
    EXPECT_EQ(stepper.valueText(), "3 Mbps");
    EXPECT_FALSE(stepper.lowerButton()->isEnabled());
    stepper.higherButton()->click();
    EXPECT_EQ(value.get(), 2);
    EXPECT_EQ(BrandStepper::position({ 5, 7, 5 }, 5), 0) << "the first occurrence";
    EXPECT_EQ(stepper.lowerButton()->accessibleName(), "Lower");
    EXPECT_EQ(stepper.higherButton()->accessibleName(), "Higher");
    auto empty = Binding<int>::held(9);
    BrandStepper none(theme, empty, {}, [](int v) { return QString::number(v); });
    EXPECT_FALSE(none.lowerButton()->isEnabled());
    EXPECT_FALSE(none.higherButton()->isEnabled());
    EXPECT_EQ(none.valueText(), "9");
}

TEST_F(SettingsChrome, RadioButtonSwatchAndField)
{
    auto selection = Binding<QString>::held("b");
    BrandRadio radio(theme, selection, { { "a", "Alpha", "" }, { "b", "Beta", "" } });
    ASSERT_EQ(radio.optionButtons().size(), 2);
    EXPECT_FALSE(radio.optionButtons()[0]->isChecked());
    EXPECT_TRUE(radio.optionButtons()[1]->isChecked());
    int writes = 0;
    selection = Binding<QString>([] { return QStringLiteral("b"); },
        [&](const QString& v) {
            EXPECT_EQ(v, "b");
            ++writes;
        });
    BrandRadio again(theme, selection, { { "a", "Alpha", "" }, { "b", "Beta", "" } });
    again.optionButtons()[1]->click();
    EXPECT_EQ(writes, 1) << "clicking the chosen option writes it again";

    int calls = 0;
    BrandButton busy(theme, "Signing in\u2026", std::nullopt, true, true, [&] { ++calls; });
    busy.click();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(busy.isEnabled());
    busy.setBusy(false);
    busy.click();
    EXPECT_EQ(calls, 1);

    int chosen = 0;
    SchemeSwatch active({ "ocean", "Ocean", Qt::blue }, true, [&] { ++chosen; });
    SchemeSwatch idle({ "ember", "Ember", Qt::red }, false, [&] { ++chosen; });
    EXPECT_EQ(active.accessibleName(), "Ocean, selected");
    EXPECT_EQ(idle.accessibleName(), "Ember");
    EXPECT_EQ(idle.toolTip(), "Ember");
    active.click();
    EXPECT_EQ(chosen, 1) << "also when already active";

    auto text = Binding<QString>::held("");
    BrandField line(theme, "Search", text, 1, 1);
    auto* edit = qobject_cast<QLineEdit*>(line.editor());
    ASSERT_TRUE(edit);
    QTest::keyClicks(edit, "vpn");
    EXPECT_EQ(text.get(), "vpn");
    EXPECT_EQ(edit->placeholderText(), "Search");
    auto note = Binding<QString>::held("");
    BrandField block(theme, "Note", note, 3, 6);
    block.show();
    auto* area = qobject_cast<QPlainTextEdit*>(block.editor());
    ASSERT_TRUE(area);
    EXPECT_EQ(block.visibleLines(), 3);
    area->setPlainText("1\n2\n3\n4\n5\n6\n7\n8");
    EXPECT_EQ(block.visibleLines(), 6) << "grows to six, then scrolls";
    EXPECT_EQ(note.get(), "1\n2\n3\n4\n5\n6\n7\n8");
}

// A segmented choice as wide as its titles ask gives each title its whole width (the lock's "Off
// on trusted networks" beside "Off"), and a row's label that fits its column stays on one line.
TEST_F(SettingsChrome, SegmentsAndRowLabelsShowTheirTitlesWhole)
{
    ui::BrandSegments segments(theme, QStringLiteral("trusted"),
        { { QStringLiteral("always"), QStringLiteral("Always on") },
            { QStringLiteral("off"), QStringLiteral("Off") },
            { QStringLiteral("trusted"), QStringLiteral("Off on trusted networks") } },
        600);
    segments.resize(segments.sizeHint());
    const QFontMetricsF metrics(segments.titleFont(true));
    for (int i = 0; i < 3; ++i) {
        const QString title = i == 0 ? QStringLiteral("Always on")
            : i == 1                 ? QStringLiteral("Off")
                                     : QStringLiteral("Off on trusted networks");
        EXPECT_GE(segments.segmentRect(i).width() - 20, metrics.horizontalAdvance(title) - 1)
            << title.toStdString();
    }
    SettingsRow row(env, RowText("Lock after", QString()), nullptr);
    row.resize(640, row.heightForWidth(640));
    row.show();
    QCoreApplication::processEvents();
    const auto* label = row.findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("Lock after"));
    EXPECT_LE(label->height(), label->fontMetrics().lineSpacing() + 4) << "a label that fits is one line";
}

} // namespace
} // namespace kovra::settings
