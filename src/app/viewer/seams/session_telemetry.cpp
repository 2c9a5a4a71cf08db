#include "app/viewer/seams/session_telemetry.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/input/locale_free_number.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/picture/picture_back_rules.h"
#include "app/viewer/ribbon/ribbon_composer.h"
#include "app/viewer/seams/picture_gap_rules.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/viewer_clock.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kovra {

using viewer::fixedDecimal;
namespace jf = json_fields;

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const nlohmann::json* arrayField(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

/// An exact whole number (a JSON integer, or a float without fraction), else none.
std::optional<std::int64_t> wholeField(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    if (found->is_number_float()) {
        const double value = found->get<double>();
        const auto whole = jf::checkedInt(value);
        return whole && static_cast<double>(*whole) == value ? whole : std::nullopt;
    }
    return jf::checkedInt(*found);
}

} // namespace

SessionTelemetry& SessionTelemetry::shared()
{
    static SessionTelemetry telemetry;
    return telemetry;
}

SessionTelemetry::SessionTelemetry(const viewer::Clock* clock)
    : clock_(clock ? clock : &viewer::Clock::system())
{
}

void SessionTelemetry::capped(const char* what)
{
    if (capLogged_)
        return;
    capLogged_ = true;
    DiagLog::shared().log(std::string("viewer: the host sent more ") + what
        + " than the viewer keeps; the rest of this session's are dropped");
}

void SessionTelemetry::takeIcon(const nlohmann::json& message, const std::string& app)
{
    const auto text = jf::stringField(message, "icon");
    if (!text || text->empty())
        return;
    // Base64 is 4/3 of the bytes: refuse before decoding what could not fit the cap.
    if (text->size() / 4 * 3 > kMaxIconBytes + 3) {
        capped("icon bytes");
        return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(*text), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()
        || static_cast<std::size_t>(decoded.decoded.size()) > kMaxIconBytes)
        return;
    QByteArray bytes = decoded.decoded;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // A small file can claim a huge picture; its size is read from the header before any pixel.
    if (!size.isValid() || static_cast<long long>(size.width()) * size.height() > kMaxIconPixels)
        return;
    const QImage image = reader.read();
    if (image.isNull())
        return;
    const std::string key = lowered(app);
    if (!appIcons.count(key) && appIcons.size() >= kMaxListed) {
        capped("icons");
        return;
    }
    appIcons[key] = image;
}

void SessionTelemetry::hostData(const std::string& json)
{
    const auto message = nlohmann::json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return;
    const auto verb = jf::stringField(message, "t");
    if (!verb)
        return;
    const std::string& t = *verb;
    const auto encFps = t == "linkstat" ? jf::numberField(message, "encFps") : std::nullopt;
    hostHeard(encFps && *encFps > 0);
    if (t == "displays") {
        if (const auto current = wholeField(message, "current"))
            currentDisplay = static_cast<int>(*current);
        if (const auto* list = arrayField(message, "list");
            list && std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); })) {
            std::vector<viewer::HostDisplay> next;
            for (const auto& entry : *list) {
                const auto id = wholeField(entry, "id");
                if (!id)
                    continue;
                next.push_back({ static_cast<int>(*id), static_cast<int>(wholeField(entry, "w").value_or(0)),
                    static_cast<int>(wholeField(entry, "h").value_or(0)),
                    jf::boolField(entry, "main").value_or(false) });
                if (next.size() >= kMaxListed)
                    break;
            }
            displays = std::move(next);
        }
    } else if (t == "appsClear") {
        apps.clear();
    } else if (t == "app") {
        const auto name = jf::stringField(message, "name");
        const auto bundle = jf::stringField(message, "bundle");
        if (!name || !bundle || bundle->empty())
            return;
        const bool listed = std::any_of(
            apps.begin(), apps.end(), [&](const viewer::HostApp& app) { return app.bundle == *bundle; });
        if (listed || apps.size() >= kMaxApps)
            return;
        apps.push_back({ *name, *bundle });
        takeIcon(message, *name);
    } else if (t == "installedClear") {
        installedNames.clear();
        installedRanked.clear();
        appIcons.clear();
        iconRequested.clear();
    } else if (t == "installed") {
        const auto* list = arrayField(message, "list");
        if (!list || !std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_string(); }))
            return;
        std::vector<std::string> names;
        for (const auto& entry : *list) {
            if (entry.get_ref<const std::string&>().empty())
                continue;
            if (names.size() >= kMaxListed) {
                capped("installed apps");
                break;
            }
            names.push_back(entry.get<std::string>());
        }
        installedNames = std::move(names);
    } else if (t == "installedApp") {
        const auto name = jf::stringField(message, "name");
        if (!name || name->empty())
            return;
        takeIcon(message, *name);
        viewer::HostInstalledApp app;
        app.name = *name;
        app.bundle = jf::stringField(message, "bundle").value_or("");
        app.freq = wholeField(message, "freq").value_or(0);
        app.running = std::any_of(
            apps.begin(), apps.end(), [&](const viewer::HostApp& running) { return running.name == *name; });
        const auto same = std::find_if(installedRanked.begin(), installedRanked.end(),
            [&](const viewer::HostInstalledApp& ranked) { return ranked.name == *name; });
        if (same != installedRanked.end())
            *same = app;
        else if (installedRanked.size() < kMaxListed)
            installedRanked.push_back(app);
        else
            capped("ranked apps");
    } else if (t == "occupants") {
        std::vector<nlohmann::json> candidates;
        const auto* list = arrayField(message, "list");
        const auto* elsewhere = arrayField(message, "elsewhere");
        const bool listOk
            = list && std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); });
        const bool elsewhereOk = elsewhere
            && std::all_of(elsewhere->begin(), elsewhere->end(), [](const auto& e) { return e.is_object(); });
        if (listOk)
            candidates.insert(candidates.end(), list->begin(), list->end());
        if (elsewhereOk)
            for (auto entry : *elsewhere) {
                entry["pins"] = false;
                candidates.push_back(std::move(entry));
            }
        std::vector<viewer::RoomOccupant> next;
        for (const auto& entry : candidates) {
            const auto id = jf::stringField(entry, "id");
            if (!id || id->empty())
                continue;
            if (next.size() >= kMaxListed) {
                capped("viewers");
                break;
            }
            viewer::RoomOccupant occupant;
            occupant.identity = *id;
            occupant.kind = viewer::RoomCompany::kind(*id);
            occupant.forcesH264
                = jf::boolField(entry, "pins").value_or(lowered(*id).rfind("ios-viewer", 0) == 0);
            next.push_back(std::move(occupant));
        }
        occupants = std::move(next);
        const auto codec = jf::stringField(message, "codec");
        negotiatedCodec = codec && !codec->empty() ? codec : std::nullopt;
        occupantsKnown = true;
    } else if (t == "hoststate") {
        hostKovraLocked = jf::boolField(message, "kovraLocked");
        hostSecureInput = jf::boolField(message, "secureInput");
        hostCurtain = jf::boolField(message, "curtain");
    } else if (t == "floor") {
        floorKnown = true;
        holdsFloor = jf::boolField(message, "mine").value_or(false);
        if (holdsFloor)
            viewer::NotificationCenter::shared().post(SessionNotice::floorGained);
        const auto holder = jf::stringField(message, "holder");
        floorHeldBySomeone = holder && !holder->empty();
        floorHolderName = jf::stringField(message, "name").value_or("");
    } else if (t == "constantFps") {
        if (const auto on = jf::boolField(message, "on"))
            constantFPS = *on;
    } else if (t == "budget") {
        const auto applied = message.find("applied");
        if (applied == message.end() || !applied->is_number())
            return;
        const auto whole = jf::checkedInt(*applied);
        if (!whole)
            return;
        budgetMbps = *whole;
    } else if (t == "health") {
        health = message;
    } else if (t == "linkstat") {
        if (!sessionName || sessionName->empty())
            return;
        if (const auto stat = viewer::LinkStat::parse(message, *clock_))
            viewer::LinkStatStore::shared().record(*stat, *sessionName);
    } else {
        return;
    }
    changed();
}

void SessionTelemetry::hostHeard(bool sendingPicture)
{
    lastHeardAt = clock_->uptime();
    if (sendingPicture)
        sendingSaidAt = lastHeardAt;
}

void SessionTelemetry::update(const std::string& json)
{
    update(json, PictureSample {});
}

void SessionTelemetry::update(const std::string& json, const PictureSample& picture)
{
    auto& stats = viewer::SessionStats::shared();
    stats.update(json);
    const double now = clock_->uptime();
    if (!reconnectRequestedAt && linkLooksDead() && !gapFrom_)
        gapFrom_ = lastFrameAt;
    std::string digits;
    for (const char c : stats.figures->fps)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
            digits += c;
    char* end = nullptr;
    const double fps = digits.empty() ? 0 : std::strtod(digits.c_str(), &end);
    // Frames decoded behind the connect card are no picture yet.
    const bool frames = !digits.empty() && end == digits.c_str() + digits.size() && fps > 0 && picture.shown;
    const std::string name = sessionName.value_or("?");
    std::optional<double> frameAt;
    if (frames)
        frameAt = picture.frameAge ? now - *picture.frameAge : now;
    const viewer::PictureBackRules::Track track { picture.trackSubscribed,
        picture.trackAge ? std::optional<double>(now - *picture.trackAge) : std::nullopt };
    // After a press the picture is back as after a gap: on a frame since the press, of the track
    // still subscribed, once it held (the first frames of a track swapped out leave a black window).
    if (reconnectRequestedAt) {
        backFrameAt_
            = viewer::PictureBackRules::keptFrame(backFrameAt_, *reconnectRequestedAt, frameAt, track);
        if (viewer::PictureBackRules::back(now, backFrameAt_)) {
            DiagLog::shared().log("viewer: PICTURE BACK "
                + fixedDecimal(*backFrameAt_ - *reconnectRequestedAt, 2) + "s after " + reconnectPress_
                + (picture.frameAge ? "" : " (upper bound, quantised to the stats tick)") + " for " + name);
            reconnectRequestedAt.reset();
            backFrameAt_.reset();
            gapFrom_.reset();
        }
    }
    // The gap closes as the seat's own does: on a frame of the track still subscribed, once it held.
    if (gapFrom_ && lastFrameAt && !reconnectRequestedAt) {
        backFrameAt_ = viewer::PictureBackRules::keptFrame(backFrameAt_, *gapFrom_, frameAt, track);
        if (viewer::PictureBackRules::back(now, backFrameAt_)) {
            DiagLog::shared().log("viewer: PICTURE BACK after a " + fixedDecimal(*backFrameAt_ - *gapFrom_, 0)
                + "s gap with no Reconnect pressed (self-healed) for " + name);
            gapFrom_.reset();
            backFrameAt_.reset();
        }
    }
    if (!frames)
        return;
    if (!lastFrameAt && !reconnectRequestedAt && sessionOpenedAt_) {
        const double seconds = now - *sessionOpenedAt_;
        DiagLog::shared().log("viewer: FIRST PICTURE after " + fixedDecimal(seconds, 2)
            + "s (upper bound, quantised to the stats tick) for " + name);
        UsageStore::shared().firstFrame(UsageStore::sessionKey(activeDeviceId, sessionName.value_or("")),
            static_cast<long long>(seconds * 1000));
    }
    lastFrameAt = now;
    changed();
}

void SessionTelemetry::pictureCarriedByCable(const std::optional<std::string>& deviceId)
{
    if (!lastFrameAt)
        return;
    if (deviceId && activeDeviceId && *deviceId != *activeDeviceId)
        return;
    const double now = clock_->uptime();
    if (now - *lastFrameAt > 5) {
        lastFrameAt = now;
        changed();
    }
}

bool SessionTelemetry::linkLooksDead() const
{
    return sessionName
        && viewer::PictureGapRules::pictureMissing(clock_->uptime(), lastFrameAt, lastHeardAt, sendingSaidAt);
}

void SessionTelemetry::sessionOpened(const std::string& name, const std::optional<std::string>& appleHost_,
    const std::optional<std::string>& deviceId)
{
    sessionName = name;
    appleHost = appleHost_;
    lastFrameAt.reset();
    reconnectRequestedAt.reset();
    lastHeardAt.reset();
    sendingSaidAt.reset();
    gapFrom_.reset();
    backFrameAt_.reset();
    sessionOpenedAt_ = clock_->uptime();
    activeDeviceId = deviceId;
    viewer::SessionStats::shared().reset("Connecting to " + name + "\u2026");
    changed();
}

void SessionTelemetry::setQuality(const std::string& tier)
{
    if (quality == tier)
        return;
    quality = tier;
    changed();
}

void SessionTelemetry::sessionClosed()
{
    sessionName.reset();
    appleHost.reset();
    lastFrameAt.reset();
    gapFrom_.reset();
    backFrameAt_.reset();
    viewer::SessionStats::shared().reset("No live session");
    displays.clear();
    currentDisplay = 0;
    apps.clear();
    installedNames.clear();
    installedRanked.clear();
    appIcons.clear();
    iconRequested.clear();
    focusedAppBundle.reset();
    roadMode = false;
    activeDeviceId.reset();
    autoRung.clear();
    floorKnown = holdsFloor = floorHeldBySomeone = false;
    floorHolderName.clear();
    hostKovraLocked.reset();
    hostSecureInput.reset();
    hostCurtain.reset();
    occupants.clear();
    negotiatedCodec.reset();
    occupantsKnown = false;
    capLogged_ = false;
    changed();
}

void SessionTelemetry::releaseFloor()
{
    if (holdsFloor)
        viewer::NotificationCenter::shared().post(
            SessionNotice::menuInject, R"({"t":"floor","a":"release"})");
}

void SessionTelemetry::hostLeft()
{
    floorKnown = holdsFloor = floorHeldBySomeone = false;
    floorHolderName.clear();
    hostKovraLocked.reset();
    hostSecureInput.reset();
    hostCurtain.reset();
    changed();
}

void SessionTelemetry::reconnectRequested(std::string press)
{
    reconnectRequestedAt = clock_->uptime();
    reconnectPress_ = std::move(press);
    // The picture's return is logged as after the press, whatever gap it ends.
    lastFrameAt.reset();
    gapFrom_.reset();
    backFrameAt_.reset();
    changed();
}

std::optional<int> SessionTelemetry::otherViewerCount() const
{
    if (!occupantsKnown)
        return std::nullopt;
    return static_cast<int>(occupants.size());
}

std::string SessionTelemetry::floorHolderLabel() const
{
    if (!floorHeldBySomeone)
        return {};
    return floorHolderName.empty() ? "Someone else" : floorHolderName;
}

std::vector<viewer::HostInstalledApp> SessionTelemetry::launcherApps() const
{
    std::vector<std::pair<std::string, std::string>> running;
    for (const auto& app : apps)
        running.emplace_back(app.name, app.bundle);
    return viewer::RibbonComposer::launcherApps(installedNames, installedRanked, running);
}

std::optional<QImage> SessionTelemetry::icon(const std::string& app) const
{
    const auto found = appIcons.find(lowered(app));
    if (found == appIcons.end())
        return std::nullopt;
    return found->second;
}

} // namespace kovra
