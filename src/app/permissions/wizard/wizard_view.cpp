#include "app/permissions/wizard/wizard_view.h"

#include "app/host/permission_probes.h"
#include "app/permissions/permission_state.h"
#include "app/permissions/wizard/done_screen.h"
#include "app/permissions/wizard/permission_page_state.h"
#include "app/permissions/wizard/permission_screen.h"
#include "app/permissions/wizard/summary_screen.h"
#include "app/permissions/wizard/wizard_widgets.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

namespace kovra {

namespace {

bool held(const GrantMap& map, const std::string& id)
{
    const auto found = map.find(id);
    return found != map.end() && found->second;
}

// The line above the footer: painted at `opacity` (0 keeps its place without showing).
class Divider : public QWidget {
public:
    Divider(QColor colour, double opacity, QWidget* parent)
        : QWidget(parent)
        , colour_(withOpacity(colour, opacity))
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (colour_.alphaF() <= 0)
            return;
        QPainter painter(this);
        painter.fillRect(rect(), colour_);
    }

private:
    QColor colour_;
};

} // namespace

VQPermissionWizardView::VQPermissionWizardView(Inputs inputs, bool dark, QWidget* parent)
    : QWidget(parent)
    , inputs_(std::move(inputs))
    , dark_(dark)
{
    setObjectName(QStringLiteral("kovra.wizard.view"));
    setMinimumSize(minimumWidth, minimumHeight);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    ticker_.setInterval(1000);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &VQPermissionWizardView::refresh);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && appeared_)
                refresh();
        });
    showPage();
}

void VQPermissionWizardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!appeared_)
        appear();
}

void VQPermissionWizardView::appear()
{
    if (appeared_)
        return;
    appeared_ = true;
    if (inputs_.initialStep)
        setStep(*inputs_.initialStep);
    refresh();
    ticker_.start();
}

PermissionScreen* VQPermissionWizardView::permissionPage() const
{
    return qobject_cast<PermissionScreen*>(page_);
}

int VQPermissionWizardView::firstOutstanding() const
{
    const int n = static_cast<int>(inputs_.permissions.size());
    for (int i = 0; i < n; ++i)
        if (!held(granted_, inputs_.permissions[static_cast<std::size_t>(i)].id))
            return i;
    return n;
}

void VQPermissionWizardView::advance()
{
    const int n = static_cast<int>(inputs_.permissions.size());
    setStep(step_ + 1 < n ? step_ + 1 : n);
}

void VQPermissionWizardView::back()
{
    setStep(step_ - 1);
}

void VQPermissionWizardView::setStep(int step)
{
    step_ = step;
    showPage();
}

std::string VQPermissionWizardView::brandKey() const
{
    const auto& b = inputs_.brand;
    std::string key;
    for (const auto* role :
        { &b.accent, &b.ink, &b.inkMuted, &b.ground, &b.onAccent, &b.accentText, &b.groundTop })
        key += (*role ? (*role)(dark_).name(QColor::HexArgb).toStdString() : std::string("-")) + ",";
    return key;
}

void VQPermissionWizardView::refresh()
{
    // The brand reads the theme each time: a changed scheme redraws the pages in its colours.
    if (const std::string key = brandKey(); key != brandKey_) {
        const bool first = brandKey_.empty();
        brandKey_ = key;
        if (!first) {
            update();
            if (auto* page = permissionPage())
                page->restyle();
            else
                pageStep_ = -2; // the summary or done page is made again below
        }
    }
    GrantMap next;
    std::map<std::string, bool> dead;
    const auto didNotHold = VQPermissionWizard::RestartSurvival::didNotHold();
    for (const auto& p : inputs_.permissions) {
        const std::string& id = p.id;
        bool g = false;
        if (inputs_.forcedGrants && inputs_.forcedGrants->count(id))
            g = inputs_.forcedGrants->at(id);
        else
            g = p.probe && p.probe();
        next[id] = g;
        if (!inputs_.forcedGrants && p.settingsURL == VQPermissionProbes::Pane::accessibility) {
            const bool deniedNow = VQPermissionProbes::listenEventDenied();
            if (deniedNow)
                sawListenDeny_ = true;
            if (p.restartsOnStaleGrant && !didNotHold.count(id)) {
                const std::string mark = PermissionPageState::relaunchTriedKey + id;
                if (VQPermissionWizard::shouldAutoRelaunch(
                        sawListenDeny_, deniedNow, g, vqStore().boolValue(mark))) {
                    vqStore().setBool(mark, true);
                    VQPermissionWizard::relaunchApp(true);
                    return;
                }
            }
        }
        if (g) {
            dead[id] = false;
            const std::string mark = PermissionPageState::relaunchTriedKey + id;
            if (vqStore().contains(mark))
                vqStore().remove(mark);
        } else if (inputs_.forcedTickedDead) {
            dead[id] = inputs_.forcedTickedDead->count(id) > 0;
        } else {
            dead[id] = p.checkboxProbe ? p.checkboxProbe() : false;
        }
    }
    const bool deadChanged = dead != tickedDead_ || pageStep_ == -2;
    tickedDead_ = dead;
    if (next != granted_) {
        granted_ = next;
        // A forced view draws a chosen state, not this system's: it records nothing.
        if (!inputs_.forcedGrants)
            VQPermissionState::write(VQPermissionWizard::permissions, VQPermissionWizard::skippedIDs());
        showPage();
        return;
    }
    if (deadChanged)
        showPage();
    else if (auto* page = permissionPage())
        page->rebuild();
}

bool VQPermissionWizardView::footerShown() const
{
    const int n = static_cast<int>(inputs_.permissions.size());
    return step_ >= 0 && (step_ > 0 || n >= 2);
}

void VQPermissionWizardView::showPage()
{
    const int n = static_cast<int>(inputs_.permissions.size());
    const bool permissionStep = step_ >= 0 && step_ < n;
    if (permissionStep && pageStep_ == step_ && permissionPage()) {
        const auto& id = inputs_.permissions[static_cast<std::size_t>(step_)].id;
        permissionPage()->setReading(held(granted_, id), held(tickedDead_, id));
        return;
    }
    // Replaced pages go later: the press that moved the step may still be running in one.
    for (QWidget* old : { page_, footer_ })
        if (old) {
            old->hide();
            column_->removeWidget(old);
            old->deleteLater();
        }
    page_ = nullptr;
    footer_ = nullptr;
    pageStep_ = step_;
    const VQResolvedBrand brand(inputs_.brand, dark_);
    if (step_ < 0) {
        page_ = new SummaryScreen(
            brand, inputs_.product, inputs_.permissions, granted_, [this] { setStep(firstOutstanding()); },
            [this] {
                VQPermissionWizard::skipOutstanding(granted_);
                if (inputs_.onClose)
                    inputs_.onClose();
            },
            this);
    } else if (step_ >= n) {
        page_ = new DoneScreen(brand, inputs_.product, granted_, inputs_.permissions, inputs_.onClose, this);
    } else {
        const auto& p = inputs_.permissions[static_cast<std::size_t>(step_)];
        page_ = new PermissionScreen(PermissionScreen::Inputs {
                                         .brand = inputs_.brand,
                                         .isDark = dark_,
                                         .product = inputs_.product,
                                         .permission = p,
                                         .index = step_,
                                         .total = n,
                                         .isGranted = held(granted_, p.id),
                                         .isTickedDead = held(tickedDead_, p.id),
                                         .forcedDidAsk = inputs_.forcedDidAsk,
                                         .forcedRelaunched = inputs_.forcedRelaunched,
                                         .forcedLegacyNotice = inputs_.forcedLegacyNotice,
                                         .onSkip =
                                             [this, id = p.id] {
                                                 VQPermissionWizard::markSkipped(id);
                                                 advance();
                                             },
                                         .onContinue = [this] { advance(); },
                                     },
            this);
    }
    if (brand.mark && !brand.mark->parent())
        delete brand.mark;
    column_->addWidget(page_, 1);
    page_->show();
    if (!footerShown())
        return;
    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("kovra.wizard.footer"));
    auto* block = new QVBoxLayout(footer_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(0);
    block->addWidget(new Divider(brand.inkMuted, step_ > 0 ? 0.5 * 0.35 : 0.0, footer_));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(28, 14, 28, 14);
    row->setSpacing(12);
    auto* backLink = new WizardLink(QStringLiteral("Back"), wizardFont(12), brand.inkMuted, footer_);
    backLink->setObjectName(QStringLiteral("kovra.wizard.back"));
    QSizePolicy keep = backLink->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    backLink->setSizePolicy(keep);
    backLink->setVisible(step_ >= 1 && step_ <= n);
    connect(backLink, &QAbstractButton::clicked, this, &VQPermissionWizardView::back);
    row->addWidget(backLink);
    row->addStretch(1);
    block->addLayout(row);
    column_->addWidget(footer_);
    footer_->show();
}

void VQPermissionWizardView::paintEvent(QPaintEvent*)
{
    const auto& b = inputs_.brand;
    if (!b.ground)
        return;
    QPainter painter(this);
    const QColor ground = b.ground(dark_);
    if (b.groundTop) {
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, b.groundTop(dark_));
        gradient.setColorAt(1, ground);
        painter.fillRect(rect(), gradient);
    } else {
        painter.fillRect(rect(), ground);
    }
}

} // namespace kovra
