#include "app/viewer/picture/lease_seat.h"

#include "app/shell/diag_log.h"
#include "app/shell/quit_request.h"
#include "app/viewer/input/host_lock.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/viewer_clock.h"
#include "engine/admission/leg_roster.h"
#include "engine/input/input_clocks.h"
#include "platform/secure_input.h"

#include <QCoreApplication>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace kovra::viewer {

namespace {
constexpr const char* kHandClosedKey = "lease_hand_closed";

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

QStringList handClosedList(const platform::Defaults& defaults)
{
    const auto stored = defaults.value(kHandClosedKey);
    if (!stored)
        return {};
    return stored->toStringList();
}
} // namespace

LeaseSeat::DrivenText LeaseSeat::drivenText(
    const std::string& host, const std::optional<std::string>& controller)
{
    if (controller)
        return { host + " is paused here while this computer is controlled from " + *controller + ".",
            "Open " + host + " on " + *controller };
    return { host + " is paused here while this computer is controlled through Screen Sharing.", "" };
}

LeaseHandClose::LeaseHandClose(platform::Defaults defaults, DiagLog& log)
    : defaults_(std::move(defaults))
    , log_(log)
{
}

LeaseHandClose& LeaseHandClose::shared()
{
    static LeaseHandClose memory(platform::Defaults::standard(), DiagLog::shared());
    return memory;
}

bool LeaseHandClose::isClosed(const std::string& id) const
{
    return handClosedList(defaults_).contains(QString::fromStdString(lowered(id)));
}

void LeaseHandClose::closed(const std::optional<std::string>& id)
{
    if (!id || id->empty() || terminating)
        return;
    auto list = handClosedList(defaults_);
    const auto key = QString::fromStdString(lowered(*id));
    if (!list.contains(key))
        list.append(key);
    defaults_.setValue(kHandClosedKey, list);
    log_.log("lease: the session to " + *id
        + " was closed by hand on this computer; arrivals leave it closed until it is opened again");
}

void LeaseHandClose::opened(const std::optional<std::string>& id)
{
    if (!id || id->empty() || !isClosed(*id))
        return;
    auto list = handClosedList(defaults_);
    list.removeAll(QString::fromStdString(lowered(*id)));
    defaults_.setValue(kHandClosedKey, list);
    log_.log("lease: " + *id + " opened again on this computer; arrivals bring it here again");
}

SystemColdOpenFacts::SystemColdOpenFacts(platform::Defaults defaults, Hooks hooks)
    : defaults_(std::move(defaults))
    , hooks_(std::move(hooks))
{
}

bool SystemColdOpenFacts::sessionWindowOpen(const std::string& deviceID) const
{
    // Without a registry to ask, a window is assumed open: nothing opens a second one.
    return !hooks_.sessionWindowOpen || hooks_.sessionWindowOpen(deviceID);
}

bool SystemColdOpenFacts::drivenRemotely() const
{
    return HardwareInputClock::drivenNow() != HardwareInputClock::Driven::normal;
}

std::optional<double> SystemColdOpenFacts::keyIdleSeconds() const
{
    const auto idles = HardwareInputClock::handsIdlesNow();
    const auto key = HardwareInputClock::slot(platform::InputEventType::keyDown);
    if (!idles || !key || size_t(*key) >= idles->size())
        return std::nullopt;
    return (*idles)[size_t(*key)];
}

bool SystemColdOpenFacts::followHere() const
{
    const auto stored = defaults_.string("lease_follow_here");
    return !(stored && (*stored == "false" || *stored == "0"));
}

bool SystemColdOpenFacts::secureEventInput() const
{
    return platform::SecureInput::enabled();
}

bool SystemColdOpenFacts::viewersConnected() const
{
    // Unknown counts as connected: a wake or unlock then opens nothing.
    return !hooks_.viewersConnected || hooks_.viewersConnected();
}

void SystemColdOpenFacts::openFocusLink(const std::string& link)
{
    if (hooks_.openFocusLink)
        hooks_.openFocusLink(link);
}

LeaseColdOpen::LeaseColdOpen(
    platform::Defaults defaults, LeaseHandClose& handClose, ColdOpenFacts& facts, DiagLog& log)
    : defaults_(std::move(defaults))
    , handClose_(handClose)
    , facts_(facts)
    , log_(log)
{
}

LeaseColdOpen::~LeaseColdOpen()
{
    QObject::disconnect(quitting_);
    delete quitWatch_.data();
}

LeaseColdOpen& LeaseColdOpen::shared()
{
    // Process-wide and never destroyed: its watch outlives the application object.
    static auto* facts = new SystemColdOpenFacts(platform::Defaults::standard(),
        { .sessionWindowOpen
            = [](const std::string& id) { return SessionWindows::sessionWindow(id) != nullptr; },
            .viewersConnected = [] { return !LegRoster::shared().everyone().empty(); },
            .openFocusLink =
                [](const std::string& link) {
                    SessionFocusLink::openHere(QUrl(QString::fromStdString(link), QUrl::StrictMode));
                } });
    static auto* coldOpen = new LeaseColdOpen(
        platform::Defaults::standard(), LeaseHandClose::shared(), *facts, DiagLog::shared());
    return *coldOpen;
}

void LeaseColdOpen::install(ArrivalWatchMaker makeWatch)
{
    if (installed_)
        return;
    installed_ = true;
    // Windows that close while the app quits were not closed by hand.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        quitWatch_ = whenQuitAsked(app, [&handClose = handClose_] { handClose.terminating = true; });
        quitting_ = QObject::connect(app, &QCoreApplication::aboutToQuit, app,
            [&handClose = handClose_] { handClose.terminating = true; });
    }
    control::LeaseArrivalWatch::Arrived feed = [this](control::Arrival how, double) { arrived(how); };
    if (makeWatch) {
        arrivals_ = makeWatch(std::move(feed));
        return;
    }
    // The hands arrivals come from the clock's tap.
    HardwareInputClock::start();
    arrivals_ = control::LeaseArrivalWatch::start(std::move(feed), Clock::system());
}

std::optional<LeaseColdOpen::Backbone> LeaseColdOpen::backboneIn(const platform::Defaults& defaults)
{
    if (!defaults.boolValue("multi_device_lease"))
        return std::nullopt;
    const auto id = defaults.string("lease_backbone_host");
    if (!id || id->empty())
        return std::nullopt;
    return Backbone { *id, defaults.string("lease_backbone_name").value_or("Mac Studio") };
}

bool LeaseColdOpen::arrived(LeaseSeat::Arrival how)
{
    using LeaseSeat::Arrival;
    const auto host = backbone();
    if (!host || facts_.sessionWindowOpen(host->id) || handClose_.isClosed(host->id)
        || facts_.drivenRemotely())
        return false;
    const auto keyIdle = facts_.keyIdleSeconds();
    const bool keyboardIdle = !keyIdle || *keyIdle >= 60;
    if (!facts_.followHere() || facts_.secureEventInput())
        return false;
    switch (how) {
    case Arrival::key:
        return false;
    case Arrival::pointer:
        if (!keyboardIdle)
            return false;
        break;
    case Arrival::wake:
    case Arrival::unlock:
        if (facts_.viewersConnected())
            return false;
        break;
    }
    log_.log("lease: no seat to " + host->name + " on this computer; opening it cold on a "
        + LeaseSeat::arrivalWord(how) + " arrival (ruling 2)");
    // The id comes from settings; a link it does not form is not opened.
    const std::string link = "kovradesktop://focus?host=" + host->id;
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid())
        return false;
    facts_.openFocusLink(link);
    return true;
}

} // namespace kovra::viewer
