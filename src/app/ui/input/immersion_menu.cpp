#include "app/ui/input/immersion_menu.h"

#include "app/shell/theme_store.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/device_display_name.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QVBoxLayout>

namespace kovra::ui {

ImmersionMenu::ImmersionMenu(ThemeStore& theme, std::shared_ptr<const ImmersionKeys> keys, Session session,
    bool compact, bool iconOnly, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , keys_(std::move(keys))
    , session_(std::move(session))
    , chip_(new ImmersionChip(theme, this))
{
    setObjectName(QStringLiteral("immersionMenu"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(chip_);
    chip_->setCompact(compact, iconOnly);
    chip_->onClicked = [this] { toggle(); };
    if (keys_->defaults)
        gestures_ = keys_->defaults->boolValue("viewer.capture.gestures");
    else
        gestures_ = platform::Defaults::standard().boolValue("viewer.capture.gestures");
    if (keys_->watch) {
        QPointer<ImmersionMenu> self(this);
        watch_ = keys_->watch([self] {
            if (self)
                self->refresh();
        });
    }
    refresh();
}

ImmersionMenu::~ImmersionMenu()
{
    watch_.reset();
    if (popover_)
        popover_->deleteLater();
}

std::string ImmersionMenu::shortDevice() const
{
    return viewer::DeviceDisplayName::shortName(
        session_.deviceName, keys_->localName ? keys_->localName : viewer::LocalMac::computerName());
}

std::string ImmersionMenu::helpText() const
{
    ChipHelpFacts f;
    f.level = keys_->level ? keys_->level() : viewer::CaptureLevel::off;
    f.trusted = !keys_->trusted || keys_->trusted();
    if (keys_->degradeReason)
        f.degradeReason = keys_->degradeReason();
    if (keys_->withheldReason)
        f.withheldReason = keys_->withheldReason();
    f.device = shortDevice();
    f.localShortName = viewer::LocalMac::shortNameOf(
        keys_->localName ? keys_->localName : viewer::LocalMac::computerName());
    f.chord = viewer::describe(viewer::CaptureDecision::shared().releaseChord());
    return chipHelpText(f);
}

void ImmersionMenu::refresh()
{
    const auto level = keys_->level ? keys_->level() : viewer::CaptureLevel::off;
    std::optional<std::string> degraded = keys_->degradeReason ? keys_->degradeReason() : std::nullopt;
    if (!degraded && keys_->withheldReason)
        degraded = keys_->withheldReason();
    const bool trusted = !keys_->trusted || keys_->trusted();
    // Named with the state it shows, also when the chip is too small to write it.
    const auto named = chipLook(level, trusted, degraded, false, false).name;
    chip_->setState(level, trusted, std::move(degraded));
    const QString help = QString::fromStdString(helpText());
    chip_->setToolTip(help);
    chip_->setAccessibleName(
        QStringLiteral("Keyboard capture: ") + QString::fromStdString(named.value_or("")));
    chip_->setAccessibleDescription(help);
    if (panel_)
        panel_->setLevel(level);
    updateGeometry();
}

QSize ImmersionMenu::sizeHint() const
{
    return chip_->sizeHint();
}

void ImmersionMenu::toggle()
{
    if (session_.recordClick)
        session_.recordClick();
    // A click on the chip while the popover shows closes the popover before the chip hears it.
    if ((popover_ && popover_->isVisible()) || (closedAt_.isValid() && closedAt_.elapsed() < 250)) {
        close();
        closedAt_.invalidate();
        return;
    }
    ImmersionPanelActions actions;
    actions.setLevel = keys_->setLevel;
    actions.handKeyboardBack = keys_->handKeyboardBack;
    actions.syncGestures = keys_->syncGestures;
    actions.sendClipboard = session_.sendClipboard;
    actions.fullscreen = session_.fullscreen;
    actions.disconnect = session_.disconnect;
    actions.log = keys_->log;
    QPointer<ImmersionMenu> self(this);
    actions.dismiss = [self] {
        if (self)
            self->close();
    };
    // A popup: a click anywhere else closes it; the panel inside is made anew at each opening.
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("immersionPopover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(popover);
    box->setContentsMargins(0, 0, 0, 0);
    // As tall as the panel's rows: a level with fewer rows shrinks it instead of spreading them out.
    box->setSizeConstraint(QLayout::SetFixedSize);
    panel_
        = new ImmersionPanel(theme_, keys_->defaults.value_or(platform::Defaults::standard()), shortDevice(),
            !keys_->trusted || keys_->trusted(), keys_->level ? keys_->level() : viewer::CaptureLevel::off,
            keys_->tapPointLabel ? keys_->tapPointLabel() : std::string(), &gestures_, std::move(actions),
            popover);
    box->addWidget(panel_);
    popover->installEventFilter(this);
    popover_ = popover;
    chip_->setPopoverOpen(true);
    popover->adjustSize();
    popover->move(mapToGlobal(QPoint(0, height() + 4)));
    popover->show();
    if (session_.popupShown)
        session_.popupShown(popover);
}

void ImmersionMenu::close()
{
    chip_->setPopoverOpen(false);
    if (popover_) {
        popover_->close();
        popover_ = nullptr;
    }
    panel_ = nullptr;
}

bool ImmersionMenu::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == popover_ && event->type() == QEvent::Hide) {
        closedAt_.start();
        chip_->setPopoverOpen(false);
    }
    return QWidget::eventFilter(watched, event);
}

bool ImmersionMenu::event(QEvent* event)
{
    // Back in the app (a permission granted meanwhile): the chip reads the tap again.
    if (event->type() == QEvent::WindowActivate)
        refresh();
    return QWidget::event(event);
}

} // namespace kovra::ui
