#include "platform/x11/x11_power.h"

#include "platform/x11/xcb_connection.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace kovra::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kApplication = QStringLiteral("Kovra Desktop");

bool sessionServicePresent()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
}

QDBusMessage call(const QString& method, const QList<QVariant>& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 3000);
}

bool extensionPresent(xcb_connection_t* conn, xcb_extension_t* extension)
{
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, extension);
    return data && data->present;
}

} // namespace

std::unique_ptr<X11Power> X11Power::open(
    const std::string& displayName, std::filesystem::path powerSupplyRoot, SessionService service)
{
    auto connection = x11::XcbConnection::open(displayName);
    const bool session = service == SessionService::whenPresent && sessionServicePresent();
    if (!connection && !session)
        return nullptr;
    return std::unique_ptr<X11Power>(
        new X11Power(std::move(connection), session, std::move(powerSupplyRoot)));
}

X11Power::X11Power(
    std::unique_ptr<x11::XcbConnection> connection, bool useSessionService, std::filesystem::path root)
    : connection_(std::move(connection))
    , useSessionService_(useSessionService)
    , powerSupplyRoot_(std::move(root))
{
}

X11Power::~X11Power()
{
    std::lock_guard lock(mutex_);
    while (!holds_.empty())
        releaseLocked(holds_.begin());
}

std::string X11Power::backendName() const
{
    return useSessionService_ ? "screensaver-service" : "x11";
}

void X11Power::applyDisplayHold(bool held)
{
    if (held == displayHeld_ || !connection_ || connection_->hasError())
        return;
    displayHeld_ = held;
    xcb_connection_t* conn = connection_->get();
    if (extensionPresent(conn, &xcb_screensaver_id))
        xcb_screensaver_suspend(conn, held ? 1 : 0);
    if (extensionPresent(conn, &xcb_dpms_id)) {
        if (held) {
            auto info = x11::takeReply(xcb_dpms_info_reply(conn, xcb_dpms_info(conn), nullptr));
            dpmsWasEnabled_ = info && info->state;
            if (dpmsWasEnabled_)
                xcb_dpms_disable(conn);
        } else if (dpmsWasEnabled_) {
            xcb_dpms_enable(conn); // give back what the person had set
        }
    }
    xcb_flush(conn);
}

int X11Power::hold(const std::string& name, Kind kind, PowerAssertionId& id)
{
    Hold entry { kind, std::nullopt };
    if (useSessionService_) {
        const QDBusReply<uint> reply
            = call(QStringLiteral("Inhibit"), { kApplication, QString::fromStdString(name) });
        if (!reply.isValid())
            return powerNotAvailable;
        entry.cookie = reply.value();
    } else if (!connection_ || connection_->hasError()) {
        return powerNotAvailable;
    }
    id = nextId_++;
    if (nextId_ == 0)
        nextId_ = 1;
    holds_.emplace(id, entry);
    if (!useSessionService_)
        applyDisplayHold(true);
    return powerSuccess;
}

PowerAssertionId X11Power::preventDisplaySleep(const std::string& name)
{
    std::lock_guard lock(mutex_);
    PowerAssertionId id = 0;
    return hold(name, Kind::displaySleep, id) == powerSuccess ? id : 0;
}

int X11Power::declareUserActivity(const std::string& name, PowerAssertionId& id)
{
    std::lock_guard lock(mutex_);
    bool woke = false;
    if (useSessionService_)
        woke = call(QStringLiteral("SimulateUserActivity")).type() == QDBusMessage::ReplyMessage;
    if (connection_ && !connection_->hasError()) {
        xcb_connection_t* conn = connection_->get();
        xcb_force_screen_saver(conn, XCB_SCREEN_SAVER_RESET);
        if (extensionPresent(conn, &xcb_dpms_id)) {
            auto capable = x11::takeReply(xcb_dpms_capable_reply(conn, xcb_dpms_capable(conn), nullptr));
            if (capable && capable->capable)
                xcb_dpms_force_level(conn, XCB_DPMS_DPMS_MODE_ON);
        }
        xcb_flush(conn);
        woke = !connection_->hasError();
    }
    if (!woke)
        return powerNotAvailable;
    const auto held = holds_.find(id);
    if (held != holds_.end() && held->second.kind == Kind::userActivity)
        return powerSuccess; // renewed: the same assertion stays held
    PowerAssertionId fresh = 0;
    const int status = hold(name, Kind::userActivity, fresh);
    if (status == powerSuccess)
        id = fresh;
    return status;
}

void X11Power::releaseLocked(std::map<PowerAssertionId, Hold>::iterator it)
{
    if (it->second.cookie)
        call(QStringLiteral("UnInhibit"), { it->second.cookie.value() });
    holds_.erase(it);
    if (holds_.empty() && !useSessionService_)
        applyDisplayHold(false);
}

int X11Power::release(PowerAssertionId id)
{
    std::lock_guard lock(mutex_);
    const auto it = holds_.find(id);
    if (it == holds_.end())
        return powerUnknownAssertion;
    releaseLocked(it);
    return powerSuccess;
}

BatteryState X11Power::batteryState()
{
    return readBatteryState(powerSupplyRoot_);
}

} // namespace kovra::platform
