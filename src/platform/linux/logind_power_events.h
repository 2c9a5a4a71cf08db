// Sleep, wake, restart, power-off and log-out from systemd-logind on the system bus (or the
// stand-in's bus that KOVRA_LOGIND_BUS names): PrepareForSleep, PrepareForShutdown (with its
// metadata, the scheduled shutdown or systemd's reboot/poweroff job saying which way it goes) and
// the end of this process's session.
#pragma once

#include "platform/power_events.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace kovra::platform {

class LogindPowerEvents final : public QObject, public PowerEvents, protected QDBusContext {
    Q_OBJECT
public:
    LogindPowerEvents();

    /// True when the bus answers and logind is registered on it.
    static bool available();
    /// The event of a shutdown named `type`: logind's kinds ("reboot", "poweroff", "halt",
    /// "kexec", "soft-reboot") or systemd's targets ("reboot.target" and the others); none
    /// for any other name.
    static std::optional<PowerEvent> shutdownKind(const QString& type);

    void start(Handler handler) override;
    void cancel() override;

private slots:
    void prepareForSleep(bool sleeping);
    void prepareForShutdown(bool goingDown);
    void prepareForShutdownWithMetadata(bool goingDown, const QVariantMap& metadata);
    void sessionRemoved(const QString& id, const QDBusObjectPath& path);
    void sessionChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void connectSignals(bool on);
    // The asks, in order, for which way a shutdown goes; the first that knows reports it.
    void askPreparingMetadata(uint64_t generation);
    void askScheduledShutdown(uint64_t generation);
    void askSystemdJobs(uint64_t generation);
    /// Reports the shutdown once per going-down.
    void reportShutdown(std::optional<PowerEvent> kind);
    void report(PowerEvent event);

    QDBusConnection bus_;
    Handler m_handler;
    bool m_connected = false;
    QString sessionPath_; // this process's session, once logind said which
    bool shutdownReported_ = false;
    bool sessionEnded_ = false;
    uint64_t generation_ = 0; // answers of an older going-down (or after cancel) are dropped
};

} // namespace kovra::platform
