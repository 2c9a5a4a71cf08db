// SessionEvents over logind's D-Bus signals of this process's session.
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

} // namespace kovra::platform
