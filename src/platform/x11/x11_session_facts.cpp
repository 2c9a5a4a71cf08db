#include "platform/linux/logind_bus.h"
#include "platform/session_facts.h"
#include "platform/x11/xcb_connection.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace kovra::platform {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");

bool extensionPresent(xcb_connection_t* conn, xcb_extension_t* extension)
{
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, extension);
    return data && data->present;
}

// One property of this process's logind session; none without logind or a session.
std::optional<QVariant> sessionProperty(const QString& property)
{
    QDBusConnection bus = logindBus();
    const QString path = logindSessionPath(bus, 500);
    if (path.isEmpty())
        return std::nullopt;
    auto get = QDBusMessage::createMethodCall(
        kLogind, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << property;
    const QDBusReply<QDBusVariant> value = bus.call(get, QDBus::Block, 500);
    if (!value.isValid())
        return std::nullopt;
    return value.value().variant();
}

std::optional<bool> sessionFlag(const QString& property)
{
    const auto value = sessionProperty(property);
    if (!value || value->typeId() != QMetaType::Bool)
        return std::nullopt;
    return value->toBool();
}

} // namespace

std::optional<SessionFacts> readSessionFacts(const std::string& display)
{
    // Whether the session is the console's is the fact everything else rests on: without logind
    // (or a session of this process) nothing can be said, and guessing "active" would tell the
    // unlock verb and the viewers something nobody read.
    const auto onConsole = sessionFlag(QStringLiteral("Active"));
    if (!onConsole)
        return std::nullopt;
    auto conn = x11::XcbConnection::open(display);
    if (!conn)
        return std::nullopt;
    xcb_connection_t* c = conn->get();
    SessionFacts facts;
    if (extensionPresent(c, &xcb_screensaver_id)) {
        auto info = x11::takeReply(
            xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, conn->root()), nullptr));
        facts.screensaverRunning = info && info->state == XCB_SCREENSAVER_STATE_ON;
    }
    if (extensionPresent(c, &xcb_dpms_id)) {
        auto info = x11::takeReply(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
        facts.displayAsleep = info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    }
    facts.onConsole = *onConsole;
    facts.screenLocked = sessionFlag(QStringLiteral("LockedHint")).value_or(false);
    return facts;
}

} // namespace kovra::platform
