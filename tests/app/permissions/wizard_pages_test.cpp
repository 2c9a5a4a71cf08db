// The wizard's pages drawn offscreen from the app's own configuration: every page in both
// appearances fits the 660 × 870 window without scrolling and shows the texts its state calls for;
// grabs are written next to the test's temporary files (kovra-wizard-*.png).
#include "app/permissions/kovra_permission_wizard.h"
#include "app/shell/platform_words.h"
#include "app/permissions/wizard/permission_screen.h"
#include "app/permissions/wizard/wizard_text.h"
#include "app/permissions/wizard/wizard_view.h"
#include "app/permissions/wizard/wizard_widgets.h"
#include "kit_fixture.h"

#include <QApplication>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

#include <filesystem>

namespace kovra::test {
namespace {

struct WizardPages : KitFixture {
    void SetUp() override
    {
        KitFixture::SetUp();
        VQPermissionState::fileURLOverride = std::filesystem::path(home.path().toStdString()) / "state.json";
        VQPermissionWizard::configure(KovraPermissionWizard::product(), KovraPermissionWizard::brand(),
            KovraPermissionWizard::hostFreePermissions(), false);
    }

    std::unique_ptr<VQPermissionWizardView> view(int step, GrantMap granted, bool dark, bool waiting = false,
        bool legacy = false, std::set<std::string> tickedDead = {}, bool relaunched = false)
    {
        VQPermissionWizardView::Inputs inputs {
            .brand = *VQPermissionWizard::brand,
            .product = VQPermissionWizard::product,
            .permissions = VQPermissionWizard::permissions,
            .onClose = [] {},
            .initialStep = step,
            .forcedGrants = granted,
            .forcedDidAsk = waiting,
            .forcedTickedDead = tickedDead,
            .forcedRelaunched = relaunched,
            .forcedLegacyNotice = legacy,
        };
        auto v = std::make_unique<VQPermissionWizardView>(std::move(inputs), dark);
        v->resize(660, 870);
        v->appear();
        v->grab(); // lays the pages out
        return v;
    }

    // The texts a person can see (hidden widgets left out).
    static QStringList textsOf(QWidget* root)
    {
        QStringList texts;
        for (auto* t : root->findChildren<WizardText*>())
            if (t->isVisibleTo(root))
                texts << t->text();
        for (auto* b : root->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(root))
                texts << b->text();
        for (auto* c : root->findChildren<WizardCapsule*>())
            if (c->isVisibleTo(root))
                texts << c->text();
        return texts;
    }

    // A page shows its texts in this platform's words.
    static bool anyContains(const QStringList& texts, const QString& part)
    {
        const QString shown = platformText(part);
        return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(shown); });
    }

    static int distinctColours(const QImage& image)
    {
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                seen.insert(image.pixel(x, y));
        return static_cast<int>(seen.size());
    }

    // Nothing on the page needs scrolling to be seen at 660 × 870.
    static void expectFits(VQPermissionWizardView& v, const std::string& name)
    {
        for (auto* scroll : v.findChildren<QScrollArea*>()) {
            ASSERT_TRUE(scroll->widget());
            EXPECT_LE(scroll->widget()->height(), scroll->viewport()->height() + 0.5) << name << " overflows";
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << name;
        }
        // Every widget lies inside the window.
        for (auto* w : v.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&v) || w->parentWidget() == nullptr)
                continue;
            if (qobject_cast<QScrollArea*>(w->parentWidget()->parentWidget()))
                continue;
            const QRect box(w->mapTo(&v, QPoint(0, 0)), w->size());
            if (!w->objectName().startsWith(QLatin1String("kovra.wizard.")))
                continue;
            EXPECT_TRUE(QRect(0, 0, 660, 870).contains(box)) << name << " " << w->objectName().toStdString();
        }
    }
};

TEST_F(WizardPages, EveryPageInBothAppearancesFitsAndSaysWhatItsStateCallsFor)
{
    struct Shot {
        std::string name;
        int step;
        GrantMap granted;
        bool waiting = false;
        bool legacy = false;
        std::set<std::string> dead {};
        bool relaunched = false;
        std::vector<QString> shows;
        std::vector<QString> hides {};
    };
    const GrantMap off { { "screen", false }, { "accessibility", false } };
    const GrantMap screenOn { { "screen", true }, { "accessibility", false } };
    const GrantMap allOn { { "screen", true }, { "accessibility", true } };
    const std::vector<Shot> shots = {
        { "summary", -1, off, false, false, {}, false,
            { "Set up Kovra Desktop",
                "Kovra Desktop needs two permissions from macOS. Here is what each one is for.",
                "Get Started", "Not now", "Optional" } },
        { "screen", 0, off, false, false, {}, false,
            { "Step 1 of 2", "Check Screen capture", "Skip for now",
                "Nothing to switch on for Screen capture: the X server of your session gives it, and this page checks for it." },
            // No privacy list here, so no note about its rows.
            { "Back", "Seeing Kovra Desktop twice?" } },
        { "screen-waiting", 0, off, true, false, {}, false,
            { "Waiting for the X server", "Nothing opens on this desktop to switch it on in",
                "Restart Kovra" } },
        { "screen-granted", 0, screenOn, false, false, {}, false,
            { "Continue", "Granted", "Screen capture is on." },
            { "Skip for now", "Seeing Kovra Desktop twice?" } },
        { "screen-legacy-cleared", 0, off, false, true, {}, false,
            { "Old copies of Kovra Desktop were holding this permission; they are cleared." },
            { "Seeing Kovra Desktop twice?" } },
        { "screen-ticked-dead", 0, off, false, false, { "screen" }, false,
            { "Ticked in System Settings, but not working", "Relaunch Kovra Desktop",
                "The repair above is the path here." } },
        { "screen-ticked-dead-relaunched", 0, off, false, false, { "screen" }, true,
            { "A relaunch did not fix it",
                "Back here, click Enable Screen capture: macOS adds this copy to the list.",
                "Check Screen capture", "Restart Kovra" } },
        { "accessibility", 1, screenOn, false, false, {}, false,
            { "Step 2 of 2", "Skip", "You can still watch this computer from anywhere.", "Optional", "Back" } },
        { "accessibility-waiting", 1, screenOn, true, false, {}, false, { "Waiting for the X server" } },
        { "accessibility-granted", 1, allOn, false, false, {}, false,
            { "Input control is on.", "Continue" } },
        { "done-all", 2, allOn, false, false, {}, false,
            { "All set.", "Kovra Desktop has everything it needs.", "Done", "Back" } },
        { "done-off", 2, screenOn, false, false, {}, false,
            { "Ready when you are.",
                "Kovra Desktop works now. Input control is still off. You can still watch this computer from "
                "anywhere." } },
        { "done-required-off", 2, off, false, false, {}, false,
            { "Kovra Desktop needs Screen capture to work. Go back to turn it on, or turn it on any time "
              "later." } },
    };
    for (const bool dark : { true, false })
        for (const auto& shot : shots) {
            const std::string name = shot.name + (dark ? "-dark" : "-light");
            SCOPED_TRACE(name);
            auto v
                = view(shot.step, shot.granted, dark, shot.waiting, shot.legacy, shot.dead, shot.relaunched);
            const QImage image = v->grab().toImage();
            EXPECT_EQ(image.width(), 660);
            EXPECT_EQ(image.height(), 870);
            EXPECT_GT(distinctColours(image), 40) << "drawn";
            EXPECT_TRUE(
                image.save(QDir::temp().filePath(QString::fromStdString("kovra-wizard-" + name + ".png"))));
            expectFits(*v, name);
            const QStringList texts = textsOf(v.get());
            for (const auto& text : shot.shows)
                EXPECT_TRUE(anyContains(texts, text)) << text.toStdString();
            for (const auto& text : shot.hides)
                EXPECT_FALSE(anyContains(texts, text)) << text.toStdString();
        }
    // A drawn state is not this system's reading: forced views record nothing.
    EXPECT_FALSE(std::filesystem::exists(*VQPermissionState::fileURLOverride));
}

} // namespace
} // namespace kovra::test

namespace kovra::test {
namespace {

TEST_F(WizardPages, TheSummaryOfOnePermissionCountsItInTheSingular)
{
    auto one = KovraPermissionWizard::hostFreePermissions();
    one.resize(1);
    VQPermissionWizard::configure(
        KovraPermissionWizard::product(), KovraPermissionWizard::brand(), one, false);
    for (const bool dark : { true, false }) {
        auto v = view(-1, { { "screen", false } }, dark);
        const QImage image = v->grab().toImage();
        EXPECT_GT(distinctColours(image), 40);
        EXPECT_TRUE(image.save(QDir::temp().filePath(
            QStringLiteral("kovra-wizard-summary-one-%1.png").arg(dark ? "dark" : "light"))));
        expectFits(*v, "summary-one");
        const QStringList texts = textsOf(v.get());
        EXPECT_TRUE(
            anyContains(texts, "Kovra Desktop needs one permission from macOS. Here is what it is for."));
        EXPECT_FALSE(anyContains(texts, "Optional"));
    }
}

} // namespace
} // namespace kovra::test
