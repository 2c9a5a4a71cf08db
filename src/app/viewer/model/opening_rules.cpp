#include "app/viewer/model/opening_rules.h"

#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/picture/quality_stores.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>
#include <QWidget>

#include <algorithm>
#include <set>

namespace kovra::viewer::OpeningRules {

bool linkAsksFront(const std::string& link)
{
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery())
        return false;
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded))
        if (name == QLatin1String("front") && value == QLatin1String("1"))
            return true;
    return false;
}

Neighbours& neighbours()
{
    static Neighbours n = [] {
        Neighbours d;
        d.clearAutomaticMarks
            = [](const std::vector<std::string>& keys) { SessionOpenOrigin::shared().clear(keys); };
        d.keeperPersonOpened
            = [](const std::vector<std::string>& keys) { KeepConnected::shared().personOpened(keys); };
        d.takeAutomaticMark = [](const std::string& key) {
            SessionOpenOrigin::shared().takeAutomatic(key, SessionOpenOrigin::steadyNow());
        };
        // Nothing is live before the session registry installs its lookup with its first session.
        d.liveNativeSession = [](const std::string&) { return false; };
        d.windows = [] {
            std::vector<QWidget*> list;
            for (QWidget* widget : QApplication::topLevelWidgets())
                list.push_back(widget);
            return list;
        };
        return d;
    }();
    return n;
}

void personAsked(const std::vector<std::string>& ids)
{
    std::vector<std::string> bare;
    for (const auto& id : ids)
        bare.push_back(SeatIdentity::key(id));
    neighbours().clearAutomaticMarks(bare);
    neighbours().keeperPersonOpened(bare);
    const auto defaults = platform::Defaults::standard();
    for (const auto& id : ids) {
        const std::string key = "winstate_" + id;
        const auto value = defaults.value(key);
        if (!value || value->typeId() != QMetaType::QVariantMap)
            continue;
        QVariantMap record = value->toMap();
        const auto minimized = record.find("minimized");
        if (record.isEmpty() || minimized == record.end() || minimized->typeId() != QMetaType::Bool
            || !minimized->toBool())
            continue;
        record["minimized"] = false;
        defaults.setValue(key, record);
    }
}

bool frontSessionWindow(const std::string& deviceId, const std::string& name, OpenOrigin origin)
{
    const std::string bare = SeatIdentity::key(deviceId);
    std::set<std::string> titles { name, deviceId, "kovra-" + bare, bare };
    titles.erase("Unknown device");
    QWidget* match = nullptr;
    for (QWidget* window : neighbours().windows()) {
        if (!window || !(window->isVisible() || window->isMinimized()))
            continue;
        if (titles.count(window->windowTitle().toStdString())) {
            match = window;
            break;
        }
    }
    if (!match)
        return false;
    if (origin == OpenOrigin::kovra) {
        neighbours().takeAutomaticMark(bare);
        DiagLog::shared().log(
            "viewer: " + name + " is already open and Kovra asked, not him; its window is left as it is");
        return true;
    }
    if (match->isMinimized())
        match->showNormal();
    match->raise();
    match->activateWindow();
    if (origin == OpenOrigin::person)
        NotificationCenter::shared().post("kovraSessionOpenedAgain", match->windowTitle().toStdString());
    return true;
}

void beginFreshSession(const std::string& deviceId, const std::string& name)
{
    // Every open counts as recent use, whichever road asked for it (a tile, the picker, --open, a
    // link): Recents lists what the person last opened.
    RecentSessions::shared().record(deviceId, name);
    if (neighbours().liveNativeSession(name))
        return;
    for (QWidget* window : neighbours().windows())
        if (window && window->isVisible() && !window->isMinimized()
            && window->windowTitle().toStdString() == name)
            return;
    const std::string quality = QualityStore::shared().beginSession(deviceId);
    DiagLog::shared().log("quality: new session for " + name + " opens at " + quality);
}

} // namespace kovra::viewer::OpeningRules
