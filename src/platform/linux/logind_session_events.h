// SessionEvents over D-Bus: logind's signals of this process's session, and the session bus's
// screen saver service.
#pragma once

#include "platform/session_events.h"

#include <QObject>
#include <QString>

namespace kovra::platform {

class LogindSessionEvents final : public QObject, public SessionEvents {
    Q_OBJECT
public:
    ~LogindSessionEvents() override;
    bool start(Handler handler) override;

private slots:
    void locked();
    void unlocked();
    void propertiesChanged();

private:
    Handler m_handler;
    QString m_path;
};

/// SessionEvents over the session bus's org.freedesktop.ScreenSaver ActiveChanged signal (a
/// desktop's own screen saver and locker): "ScreenSaverOn" and "ScreenSaverOff".
class ScreenSaverServiceEvents final : public QObject, public SessionEvents {
    Q_OBJECT
public:
    ~ScreenSaverServiceEvents() override;
    bool start(Handler handler) override;

private slots:
    void activeChanged(bool active);

private:
    Handler m_handler;
    bool m_connected = false;
};

} // namespace kovra::platform
