#include "app/host/plug_in/plug_in_screen.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrlQuery>

namespace kovra {

std::string SidecarScreen::shortDeviceName(const std::string& name)
{
    QString text = QString::fromStdString(name);
    for (const QString& marker : { QStringLiteral("\u2019s "), QStringLiteral("'s ") }) {
        const qsizetype at = text.indexOf(marker);
        if (at >= 0 && at < 24) {
            text = text.mid(at + marker.size());
            break;
        }
    }
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    if (comma >= 0) {
        static const QRegularExpression size(QStringLiteral("^\\d+\\s?(GB|TB)$"));
        QString tail = text.mid(comma + 1);
        while (!tail.isEmpty() && (tail.front() == ' ' || tail.front() == '\t'))
            tail.remove(0, 1);
        while (!tail.isEmpty() && (tail.back() == ' ' || tail.back() == '\t'))
            tail.chop(1);
        if (size.match(tail).hasMatch())
            text = text.left(comma);
    }
    return text.isEmpty() ? name : text.toStdString();
}

std::string PlugInMatch::describe() const
{
    switch (kind) {
    case Kind::connect:
        return "connect(" + screen.name + " [" + screen.model + "] id " + screen.id + ")";
    case Kind::alreadyOn:
        return "alreadyOn(" + screen.name + " [" + screen.model + "] id " + screen.id + ")";
    case Kind::ambiguous:
        return "ambiguous(" + std::to_string(count) + ")";
    case Kind::notAnIPad:
        return "notAnIPad";
    case Kind::notTrusted:
        return "notTrusted";
    case Kind::noMatch:
        break;
    }
    return "noMatch";
}

namespace PlugInScreen {

std::string foldName(const std::string& name)
{
    QString text = QString::fromStdString(name);
    text.replace(QChar(0x2019), QLatin1Char('\''));
    text.replace(QChar(0x2018), QLatin1Char('\''));
    return text.trimmed().toLower().toStdString();
}

PlugInMatch match(const CabledDevice& device, const std::vector<SidecarScreen>& screens)
{
    if (device.deviceClass != "iPad")
        return { PlugInMatch::Kind::notAnIPad, {}, 0 };
    if (!device.trusted)
        return { PlugInMatch::Kind::notTrusted, {}, 0 };
    const std::string wanted = foldName(device.name);
    std::vector<const SidecarScreen*> kept;
    for (const SidecarScreen& s : screens)
        if (s.model == device.productType && foldName(s.name) == wanted)
            kept.push_back(&s);
    if (kept.size() >= 2)
        return { PlugInMatch::Kind::ambiguous, {}, static_cast<int>(kept.size()) };
    if (kept.size() == 1 && !kept.front()->id.empty())
        return { kept.front()->connected ? PlugInMatch::Kind::alreadyOn : PlugInMatch::Kind::connect,
            *kept.front(), 0 };
    return { PlugInMatch::Kind::noMatch, {}, 0 };
}

std::optional<std::optional<bool>> parse(const QUrl& url)
{
    if (url.scheme().toLower() != QLatin1String("kovradesktop")
        || url.host().toLower() != QLatin1String("plug-in-screen"))
        return std::nullopt;
    const std::optional<bool> unreadable;
    if (!url.isValid() || !url.hasQuery())
        return unreadable;
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    if (items.isEmpty())
        return unreadable;
    for (const auto& [key, value] : items) {
        if (key != QLatin1String("on"))
            continue;
        const QString v = value.toLower();
        if (v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes"))
            return std::optional<bool>(true);
        if (v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no"))
            return std::optional<bool>(false);
        return unreadable;
    }
    return unreadable;
}

std::string milliseconds(std::int64_t ms)
{
    const QString text
        = QLocale(QLocale::English, QLocale::UnitedStates).toString(static_cast<qlonglong>(ms));
    return text.isEmpty() ? std::to_string(ms) : text.toStdString();
}

} // namespace PlugInScreen

namespace PlugInScreenRequest {

std::optional<bool> setRequest(const std::optional<std::string>& object, bool hasPayload)
{
    if (hasPayload || !object)
        return std::nullopt;
    if (*object == "on")
        return true;
    if (*object == "off")
        return false;
    return std::nullopt;
}

} // namespace PlugInScreenRequest

namespace PlugInAndGo {

std::string clock(const QDateTime& t, const QDateTime& now)
{
    const QLocale posix = QLocale::c();
    const QDateTime local = t.toLocalTime();
    const QString time
        = posix
              .toString(
                  local.time(), local.time().minute() != 0 ? QStringLiteral("h:mmAP") : QStringLiteral("hAP"))
              .toLower();
    if (local.date() == now.toLocalTime().date())
        return time.toStdString();
    return (posix.toString(local.date(), QStringLiteral("MMM d")) + QStringLiteral(", ") + time)
        .toStdString();
}

std::optional<std::string> eventLine(const State& state, const QDateTime& now)
{
    if (!state.lastEvent || state.lastEvent->empty())
        return std::nullopt;
    if (!state.lastEventAt)
        return state.lastEvent;
    return *state.lastEvent + " \u00B7 " + clock(*state.lastEventAt, now);
}

namespace {

std::vector<std::string> applicationDirs(const std::vector<std::string>& dataDirs)
{
    std::vector<std::string> dirs;
    if (!dataDirs.empty()) {
        for (const std::string& d : dataDirs)
            dirs.push_back(d + "/applications");
        return dirs;
    }
    for (const QString& d : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation))
        dirs.push_back(d.toStdString());
    return dirs;
}

// An id resolves when its desktop entry is installed; the current id's entry is also installed
// under the program's own name.
bool installed(const std::string& id, const std::vector<std::string>& dirs)
{
    for (const std::string& d : dirs) {
        if (QFileInfo(QString::fromStdString(d + "/" + id + ".desktop")).isFile())
            return true;
        if (id == kovraBundleIDs[0]
            && QFileInfo(QString::fromStdString(d + "/kovra-desktop.desktop")).isFile())
            return true;
    }
    return false;
}

} // namespace

bool installedID(const std::string& id, const std::vector<std::string>& dataDirs)
{
    return installed(id, applicationDirs(dataDirs));
}

std::string kovraBundleID(const std::vector<std::string>& dataDirs)
{
    const auto dirs = applicationDirs(dataDirs);
    for (const char* id : kovraBundleIDs)
        if (installed(id, dirs))
            return id;
    return kovraBundleIDs[0];
}

} // namespace PlugInAndGo

namespace ExtraScreen {

std::optional<App> owner(const std::vector<std::string>& dataDirs)
{
    if (PlugInAndGo::installedID(PlugInAndGo::kovraBundleID(dataDirs), dataDirs))
        return App::kovraDesktop;
    return std::nullopt;
}

} // namespace ExtraScreen

} // namespace kovra
