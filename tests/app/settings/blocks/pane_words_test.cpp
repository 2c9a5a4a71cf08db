// Every pane of the settings window as a person reads it: the texts of its live widgets, rendered
// at the widget boundary as the app renders them, name no other system and none is cut off.
#include "app/journal/usage_vocabulary.h"
#include "app/lock/lock_policy.h"
#include "app/settings/settings_ia.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QImage>
#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::settings;

namespace {

// Paints the window a few times, as the screen would, so each text is rendered and laid out.
void paintAsShown(QWidget& window)
{
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        (void)window.grab();
    }
    QApplication::processEvents();
}

QStringList wrongTexts(const QWidget& window, const QString& pane)
{
    QStringList wrong;
    for (const ShownText& shown : shownTexts(&window)) {
        const QStringList words = foreignWords(shown.text, shown.verbatim);
        if (!words.isEmpty())
            wrong.append(pane + QStringLiteral(": ") + shown.where + QStringLiteral(": \"") + shown.text
                + QStringLiteral("\" says ") + words.join(QStringLiteral(", ")));
        if (shown.cut)
            wrong.append(pane + QStringLiteral(": ") + shown.where + QStringLiteral(": \"") + shown.text
                + QStringLiteral("\" is cut off"));
    }
    return wrong;
}

} // namespace

TEST(SettingsPaneWords, EveryPaneSaysOnlyThisPlatformsWordsAndCutsNothing)
{
    test::TempHome home;
    PlatformTextFilter* filter = PlatformTextFilter::install();
    // Kovra Lock off on trusted networks shows its "right now" row too.
    KovraLockPolicyStore::shared().setMode(KovraLockMode::trusted);
    SettingsServices services;
    services.theme = &ThemeStore::shared();
    services.defaults = platform::Defaults::standard();
    QStringList wrong;
    int read = 0;
    for (const QSize size : { QSize(860, 640), QSize(720, 480) }) {
        SettingsView view(services, false);
        view.resize(size);
        view.show();
        for (const auto& section : SettingsSection::byTask()) {
            view.setPane(section.idString());
            paintAsShown(view);
            read += int(shownTexts(&view).size());
            wrong += wrongTexts(
                view, section.idString() + QStringLiteral(" at ") + QString::number(size.width()));
        }
    }
    KovraLockPolicyStore::shared().setMode(KovraLockMode::off);
    delete filter;
    EXPECT_GT(read, 200);
    wrong.removeDuplicates();
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QStringLiteral("\n")).toStdString();
}

// The usage pane lists the controls by these labels (the unused ones whatever the journal holds):
// each is written in this desktop's words already, so rendering leaves it as it is (a title
// keeps its case) and names no other system.
TEST(SettingsPaneWords, TheUsageLabelsAreThisDesktopsWords)
{
    QStringList wrong;
    for (const auto& def : UsageVocabulary::vocabulary()) {
        const QString label = QString::fromStdString(def.label);
        if (const QString shown = platformText(label); shown != label)
            wrong.append(QStringLiteral("\"") + label + QStringLiteral("\" shows as \"") + shown + QStringLiteral("\""));
        if (const QStringList words = foreignWords(label); !words.isEmpty())
            wrong.append(QStringLiteral("\"") + label + QStringLiteral("\" says ") + words.join(QStringLiteral(", ")));
    }
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QStringLiteral("\n")).toStdString();
}
