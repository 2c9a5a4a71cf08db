#include "platform/atomic_file.h"
#include "platform/banner_hold.h"
#include "platform/desktop_settings.h"
#include "platform/paths.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <atomic>
#include <system_error>

namespace kovra::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDunst = QStringLiteral("org.dunstproject.cmd0");
const std::string kGnomeSchema = "org.gnome.desktop.notifications";
const std::string kGnomeKey = "show-banners";
constexpr int kCallMs = 1000;

QDBusMessage call(const QString& interface, const QString& member, const QVariantList& args = {})
{
    auto message = QDBusMessage::createMethodCall(kService, kPath, interface, member);
    message.setArguments(args);
    // Asking must never start a notification server that is not running.
    message.setAutoStartService(false);
    return message;
}

} // namespace

struct BannerHold::State {
    std::filesystem::path stateFile;
    QString connectionName;
    std::string address;
    std::shared_ptr<DesktopSettings> settings;
    bool holding = false;
    Means heldWith = Means::none;
    bool changed = false; // hold changed something that release puts back
    std::uint32_t cookie = 0;
    bool gnomeWasSet = false;

    QDBusConnection bus()
    {
        if (address.empty())
            return QDBusConnection::sessionBus();
        return QDBusConnection::connectToBus(QString::fromStdString(address), connectionName);
    }

    QDBusMessage ask(const QDBusMessage& message) { return bus().call(message, QDBus::Block, kCallMs); }

    std::optional<bool> dunstPaused()
    {
        const auto reply = ask(call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
            { kDunst, QStringLiteral("paused") }));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
        if (value.metaType().id() != QMetaType::Bool)
            return std::nullopt;
        return value.toBool();
    }

    bool setDunstPaused(bool paused)
    {
        const auto reply = ask(call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
            { kDunst, QStringLiteral("paused"), QVariant::fromValue(QDBusVariant(paused)) }));
        return reply.type() == QDBusMessage::ReplyMessage && dunstPaused() == paused;
    }

    bool remember(const QJsonObject& what, std::string& error)
    {
        std::string failure;
        if (writeFileAtomically(
                stateFile, QJsonDocument(what).toJson(QJsonDocument::Compact).toStdString(), &failure))
            return true;
        error = "its state file could not be written (" + failure + ")";
        return false;
    }

    void forget()
    {
        std::error_code ignored;
        std::filesystem::remove(stateFile, ignored);
    }

    // GNOME's setting back to what it was before, unless someone changed it since.
    bool putGnomeBack(bool wasSet)
    {
        if (settings->boolValue(kGnomeSchema, kGnomeKey) != false)
            return false;
        return wasSet ? settings->setBool(kGnomeSchema, kGnomeKey, true)
                      : settings->reset(kGnomeSchema, kGnomeKey);
    }
};

BannerHold::BannerHold(
    std::filesystem::path stateFile, std::string busAddress, std::shared_ptr<DesktopSettings> settings)
    : state_(std::make_unique<State>())
{
    static std::atomic<int> serial { 0 };
    state_->stateFile = std::move(stateFile);
    state_->address = std::move(busAddress);
    state_->connectionName = QStringLiteral("kovra-banner-hold-%1").arg(++serial);
    state_->settings = settings ? std::move(settings) : std::make_shared<DesktopSettings>();
}

BannerHold::~BannerHold()
{
    release();
    if (!state_->address.empty())
        QDBusConnection::disconnectFromBus(state_->connectionName);
}

std::filesystem::path BannerHold::defaultStateFile()
{
    return Paths::applicationSupport() / "banner-hold.json";
}

BannerHold::Offer BannerHold::offer()
{
    QDBusConnection bus = state_->bus();
    if (!bus.isConnected() || !bus.interface())
        return { Means::none, "no session bus to reach a notification server on" };
    if (!bus.interface()->isServiceRegistered(kService).value())
        return { Means::none, "no notification server is running" };
    const auto caps = state_->ask(call(kService, QStringLiteral("GetCapabilities")));
    if (caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty()
        && caps.arguments().constFirst().toStringList().contains(QStringLiteral("inhibitions")))
        return { Means::serverInhibit, {} };
    if (state_->dunstPaused())
        return { Means::dunstPause, {} };
    const auto info = state_->ask(call(kService, QStringLiteral("GetServerInformation")));
    const QString server = info.type() == QDBusMessage::ReplyMessage && !info.arguments().isEmpty()
        ? info.arguments().constFirst().toString()
        : QString();
    if (server.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive)) {
        if (state_->settings->writable(kGnomeSchema, kGnomeKey))
            return { Means::gnomeShowBanners, {} };
        return { Means::none, "GNOME's banner setting cannot be changed here" };
    }
    return { Means::none,
        "the notification server" + (server.isEmpty() ? std::string() : " (" + server.toStdString() + ")")
            + " offers no way to hold them" };
}

bool BannerHold::hold(std::string& error)
{
    if (state_->holding)
        return true;
    const Offer offered = offer();
    switch (offered.means) {
    case Means::none:
        error = offered.reason;
        return false;
    case Means::serverInhibit: {
        // The server lets go of an inhibition by itself when this connection goes away.
        const auto reply = state_->ask(call(kService, QStringLiteral("Inhibit"),
            { QStringLiteral("kovra-desktop"), QStringLiteral("Locked full screen on a remote computer"),
                QVariantMap() }));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            error = "the notification server refused (" + reply.errorMessage().toStdString() + ")";
            return false;
        }
        state_->cookie = reply.arguments().constFirst().toUInt();
        state_->changed = true;
        break;
    }
    case Means::dunstPause: {
        if (state_->dunstPaused() == true) {
            state_->changed = false; // paused by the person: left paused
            break;
        }
        if (!state_->remember({ { "means", "dunst-pause" } }, error))
            return false;
        if (!state_->setDunstPaused(true)) {
            state_->forget();
            error = "dunst did not pause";
            return false;
        }
        state_->changed = true;
        break;
    }
    case Means::gnomeShowBanners: {
        auto& settings = *state_->settings;
        if (settings.boolValue(kGnomeSchema, kGnomeKey) == false) {
            state_->changed = false; // banners off by the person's own choice
            break;
        }
        state_->gnomeWasSet = settings.isSet(kGnomeSchema, kGnomeKey).value_or(false);
        // Written before the change: a run that dies in between leaves nothing to undo.
        if (!state_->remember(
                { { "means", "gnome-show-banners" }, { "before", state_->gnomeWasSet ? "set" : "default" } },
                error))
            return false;
        if (!settings.setBool(kGnomeSchema, kGnomeKey, false)) {
            state_->forget();
            error = "GNOME's banner setting could not be changed";
            return false;
        }
        state_->changed = true;
        break;
    }
    }
    state_->holding = true;
    state_->heldWith = offered.means;
    return true;
}

void BannerHold::release()
{
    if (!state_->holding)
        return;
    state_->holding = false;
    if (state_->changed) {
        switch (state_->heldWith) {
        case Means::serverInhibit:
            state_->ask(call(kService, QStringLiteral("UnInhibit"), { state_->cookie }));
            break;
        case Means::dunstPause:
            // Unpaused meanwhile (by the person): nothing to put back.
            if (state_->dunstPaused() == true)
                state_->setDunstPaused(false);
            break;
        case Means::gnomeShowBanners:
            state_->putGnomeBack(state_->gnomeWasSet);
            break;
        case Means::none:
            break;
        }
    }
    if (state_->heldWith != Means::serverInhibit && state_->changed)
        state_->forget();
    state_->changed = false;
    state_->heldWith = Means::none;
}

bool BannerHold::holding() const
{
    return state_->holding;
}

std::optional<std::string> BannerHold::restoreLeftover()
{
    QFile file(QString::fromStdString(state_->stateFile.string()));
    if (!file.exists() || state_->holding)
        return std::nullopt;
    const QJsonObject left
        = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    file.close();
    state_->forget();
    const QString means = left.value(QStringLiteral("means")).toString();
    if (means == QLatin1String("dunst-pause")) {
        if (state_->dunstPaused() == true && state_->setDunstPaused(false))
            return "banners: an earlier run left dunst paused; unpaused";
        return "banners: an earlier run held dunst's banners; dunst is no longer paused";
    }
    if (means == QLatin1String("gnome-show-banners")) {
        const bool wasSet = left.value(QStringLiteral("before")).toString() == QLatin1String("set");
        if (state_->putGnomeBack(wasSet))
            return std::string("banners: an earlier run left GNOME's banners off; put back (")
                + (wasSet ? "on" : "its default") + ")";
        return "banners: an earlier run held GNOME's banners; the setting was changed since, left as it is";
    }
    return "banners: an unreadable banner-hold state file was removed";
}

} // namespace kovra::platform
