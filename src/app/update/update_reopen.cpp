#include "app/update/update_reopen.h"

#include "app/shell/app_relaunch.h"
#include "app/shell/diag_log.h"
#include "app/update/bundle_info.h"
#include "app/update/update_relaunch_verdict.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "engine/input/input_clocks.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QVariant>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

namespace kovra {

namespace {

std::string whole(double seconds)
{
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

bool onMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

std::vector<UpdateReopen::LiveSession> liveSessions()
{
    std::vector<UpdateReopen::LiveSession> out;
    for (const auto& session : viewer::TarnwellRegistry::live()) {
        auto& c = session->controller();
        out.push_back({ c.deviceId, c.controlOn, c.secondsSinceFrame(), c.pausedByHiddenFor() });
    }
    return out;
}

UpdateReopen::Sources makeSources()
{
    UpdateReopen::Sources s;
    s.sessions = &liveSessions;
    s.sinceInput = [] {
        HardwareInputClock::start();
        return HardwareInputClock::sinceHandsNow();
    };
    s.front = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    s.wallNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    s.runningVersion = [] {
        const auto info = update::readBundleInfo(update::runningBundlePath());
        if (info && !info->shortVersion.empty())
            return info->shortVersion;
        const std::string built = QCoreApplication::applicationVersion().toStdString();
        return built.empty() ? std::string("?") : built;
    };
    s.runningBuild = [] {
        const auto info = update::readBundleInfo(update::runningBundlePath());
        if (info && !info->version.empty())
            return info->version;
        const auto* app = QCoreApplication::instance();
        const std::string built = app ? app->property("kovraBuild").toString().toStdString() : std::string();
        return built.empty() ? std::string("?") : built;
    };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return s;
}

std::optional<std::int64_t> decimal(const std::string& text)
{
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return text[0] == '-' ? -value : value;
}

} // namespace

namespace UpdateReopen {

Sources& sources()
{
    static Sources s = [] {
        linkViewerModel();
        return makeSources();
    }();
    return s;
}

void linkViewerModel()
{
    viewer::ViewerModelServices::setSavedSessionsSource([] {
        const auto taken = take();
        viewer::ViewerModelServices::SavedList out;
        out.offerOnly = taken.offerOnly;
        for (const auto& e : taken.entries)
            out.entries.push_back({ e.deviceId, e.controlOn, e.wasFront.value_or(false) });
        return out;
    });
}

void saveForRelaunch()
{
    save(sources().runningVersion());
}

void linkRelaunch()
{
    AppRelaunch::setBeforeQuit(&saveForRelaunch);
}

void save(const std::string& forVersion)
{
    const Sources& s = sources();
    std::optional<double> sinceInput = s.sinceInput();
    if (sinceInput && (!std::isfinite(*sinceInput) || *sinceInput < 0))
        sinceInput.reset();
    const double now = s.wallNow();
    const bool front = onMainThread() && s.front();
    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (const auto& session : s.sessions()) {
        const auto verdict = UpdateReopenVerdict::save(session.deviceId.has_value(), session.controlOn,
            session.sinceFrame, sinceInput, session.pausedFor);
        std::string device = "(no device)";
        if (session.deviceId)
            device
                = session.deviceId->starts_with("kovra-") ? session.deviceId->substr(6) : *session.deviceId;
        s.log("update: reopen " + std::string(verdict.yes ? "saved" : "skipped") + " " + device + ": "
            + verdict.reason);
        if (verdict.yes && session.deviceId && seen.insert(*session.deviceId).second)
            entries.push_back({ *session.deviceId, session.controlOn, front });
    }
    if (entries.empty()) {
        s.defaults.remove(kKey);
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
        nlohmann::json row { { "deviceId", e.deviceId }, { "controlOn", e.controlOn } };
        if (e.wasFront)
            row["wasFront"] = *e.wasFront;
        list.push_back(std::move(row));
    }
    std::string text;
    try {
        text = nlohmann::json { { "at", now }, { "version", forVersion }, { "entries", list } }.dump();
    } catch (const nlohmann::json::exception&) {
        s.defaults.remove(kKey);
        return;
    }
    // The settings file is written through a synced temporary file renamed into place, and its
    // folder synced: the relaunch that follows finds the whole list or none.
    if (!s.defaults.setData(kKey, QByteArray::fromStdString(text))) {
        s.defaults.remove(kKey);
        return;
    }
    s.log("update: saved " + std::to_string(entries.size()) + " session(s) to reopen after the relaunch");
}

Taken take()
{
    const Sources& s = sources();
    const auto data = s.defaults.data(kKey);
    if (!data)
        return {};
    s.defaults.remove(kKey);
    Taken out;
    double at = 0;
    std::string version;
    try {
        const auto parsed = nlohmann::json::parse(data->toStdString());
        if (!parsed.is_object() || !parsed.contains("at") || !parsed["at"].is_number()
            || !parsed.contains("version") || !parsed["version"].is_string() || !parsed.contains("entries")
            || !parsed["entries"].is_array())
            return {};
        at = parsed["at"].get<double>();
        version = parsed["version"].get<std::string>();
        for (const auto& row : parsed["entries"]) {
            if (!row.is_object() || !row.contains("deviceId") || !row["deviceId"].is_string()
                || !row.contains("controlOn") || !row["controlOn"].is_boolean())
                return {};
            Entry e { row["deviceId"].get<std::string>(), row["controlOn"].get<bool>(), std::nullopt };
            if (row.contains("wasFront")) {
                if (!row["wasFront"].is_boolean())
                    return {};
                e.wasFront = row["wasFront"].get<bool>();
            }
            out.entries.push_back(std::move(e));
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    const double age = s.wallNow() - at;
    if (!std::isfinite(age) || age < 0 || age > 3600) {
        s.log("update: ignored a reopen list " + (std::isfinite(age) ? whole(age) : std::string("?"))
            + "s old");
        return {};
    }
    const std::string runningVersion = s.runningVersion();
    const auto runningBuild = decimal(s.runningBuild());
    if (!UpdateRelaunchVerdict::reopenBelongs(version, runningVersion, runningBuild)) {
        const std::string key = runningBuild && *runningBuild >= 1
            ? runningVersion + " (" + std::to_string(*runningBuild) + ")"
            : runningVersion;
        s.log("update: ignored a reopen list saved for v" + version + " (this is v" + key + ")");
        return {};
    }
    out.offerOnly = age > 600;
    return out;
}

} // namespace UpdateReopen

} // namespace kovra
