// Unlock of this process's login session from systemd-logind on the system bus.
#pragma once

#include "platform/unlock_events.h"

#include <QObject>
#include <QString>

namespace kovra::platform {

class LogindUnlockEvents final : public QObject, public UnlockEvents {
    Q_OBJECT
public:
    /// The object path of this process's session; empty when logind does not know one.
    static QString sessionPath();

    void start(Handler handler) override;
    void cancel() override;

private slots:
    void unlocked();

private:
    Handler m_handler;
    QString m_path;
};

} // namespace kovra::platform
