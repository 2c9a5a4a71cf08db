#include "app/reconnect/reachability_notice.h"

#include "app/host/host_controller.h"
#include "app/shell/diag_log.h"
#include "app/ui/menubar/menubar_toast.h"

#include <QCoreApplication>

namespace kovra::ReachabilityNotice {

namespace {

// The live subscription: deleting it ends the watch.
QPointer<QObject> watch;
std::optional<std::chrono::steady_clock::time_point> gaveUpAt;

void cancel()
{
    if (watch)
        watch->deleteLater();
    watch = nullptr;
    gaveUpAt.reset();
}

void turnOff(const Ports& ports)
{
    ports.settings.setBool(kAutoStartKey, false);
    ports.settings.setBool(kSpokeAboutKey, false);
    if (ports.stop)
        ports.stop();
    if (ports.log)
        ports.log(kTurnedOffLine);
}

void present(const Ports& ports)
{
    ports.settings.setBool(kShownKey, true);
    ports.settings.setBool(kSpokeAboutKey, true);
    if (ports.log)
        ports.log(kShownLine);
    if (ports.show)
        (void)ports.show([ports] { turnOff(ports); });
}

void deliver(const Ports& ports, bool value)
{
    if (gaveUpAt && ports.now() > *gaveUpAt) {
        cancel();
        return;
    }
    if (!value)
        return;
    cancel();
    present(ports);
}

} // namespace

Ports Ports::live(HostController& ctl)
{
    Ports ports;
    ports.publishing = [&ctl] { return ctl.publishing(); };
    ports.watchPublishing = [&ctl](QObject* context, std::function<void()> changed) {
        QObject::connect(&ctl, &HostController::stateChanged, context, std::move(changed));
    };
    ports.stop = [&ctl] { ctl.stop(); };
    ports.show = [&ctl](const std::function<void()>& turnOffNow) {
        namespace text = ReachabilityNoticeText;
        const auto words = text::wordsFor(ctl.loopbackOnly());
        QString message = QString::fromUtf8(words.message);
        if (words.where)
            message += QLatin1Char(' ') + QString::fromUtf8(words.where) + QLatin1Char('.');
        return MenuBarToast::shared().show(QString::fromUtf8(words.title), message,
            QString::fromUtf8(text::footnote),
            MenuBarToast::Action { QString::fromUtf8(text::action), turnOffNow });
    };
    ports.log = [](const std::string& line) { DiagLog::shared().log(line); };
    ports.now = [] { return std::chrono::steady_clock::now(); };
    return ports;
}

bool shouldArm(const platform::Defaults& settings)
{
    const bool shown = settings.boolValue(kShownKey);
    if (!shown)
        return true;
    // Armed again only by a stored false: auto-start was off at some launch or from the notice.
    const auto spoke = settings.value(kSpokeAboutKey);
    if (!spoke)
        return false;
    const QString word = spoke->toString();
    return spoke->typeId() == QMetaType::Bool ? !spoke->toBool() : word == QLatin1String("false");
}

void armIfNeeded(HostController& ctl, bool autoStart)
{
    armIfNeeded(Ports::live(ctl), autoStart);
}

void armIfNeeded(Ports ports, bool autoStart)
{
    if (!autoStart) {
        ports.settings.setBool(kSpokeAboutKey, false);
        return;
    }
    if (!shouldArm(ports.settings))
        return;
    if (!ports.now)
        ports.now = [] { return std::chrono::steady_clock::now(); };
    cancel();
    gaveUpAt = ports.now() + kGiveUpAfter;
    auto* subscription = new QObject(QCoreApplication::instance());
    watch = subscription;
    if (ports.watchPublishing)
        ports.watchPublishing(subscription, [ports, subscription] {
            if (watch == subscription)
                deliver(ports, ports.publishing && ports.publishing());
        });
    // The current value comes first.
    deliver(ports, ports.publishing && ports.publishing());
}

bool armed()
{
    return watch != nullptr;
}

void disarm()
{
    cancel();
}

} // namespace kovra::ReachabilityNotice
