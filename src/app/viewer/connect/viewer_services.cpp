#include "app/viewer/connect/viewer_services.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/prefs_sync_links.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "parlane/support/continuation.h"
#include "platform/crypto.h"
#include "platform/defaults.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSysInfo>
#include <QVariantMap>

#include <chrono>
#include <cstdio>

namespace kovra {
namespace {

std::string pathDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::string describeChoice(const PeerPathChoice& choice)
{
    return choice.pathName + " · " + pathDecimal(choice.rttMs) + " ms";
}

ViewerConnectServices defaultViewerConnectServices()
{
    ViewerConnectServices s;
    s.bestNow = [](std::string host, uint16_t port, double timeout) {
        return PeerPathMonitor::shared().bestNow(std::move(host), port, timeout);
    };
    s.probe = PeerPath::probeOnceRaw;
    s.decideLeg = [](const std::string& signature, const std::string& room, const std::string& alternative,
                      double now) {
        const auto decision = LegVerdicts::decide(signature, room, alternative, now);
        return LegDecision { decision.declineLAN, decision.reason };
    };
    s.noteSession = [](const ViewerDevice& device, LegHome home, const std::optional<std::string>& peerHost,
                        const std::string& via, const std::string& pageUrl) {
        LegFailover::shared().noteSession(device, home, peerHost, via, pageUrl);
    };
    s.recordTransport = [](const std::string& room, const std::string& word, const std::string& detail,
                            TransportTone tone) {
        SessionTransport::record(room, word, detail,
            tone == TransportTone::best       ? SessionTransport::Tone::best
                : tone == TransportTone::good ? SessionTransport::Tone::good
                                              : SessionTransport::Tone::far);
    };
    s.legChosen = [](const std::string& room, const std::string& word) {
        UsageStore::shared().legChosen(room, word);
    };
    s.accountToken = []() -> std::optional<std::string> { return std::nullopt; };
    s.thisMacName = [] { return QSysInfo::machineHostName().toStdString(); };
    return s;
}

ViewerConnectServices& viewerConnectServices()
{
    static ViewerConnectServices services = [] {
        // The preference sync reads its token here and hands the account's parts to the stores.
        installPrefsSyncLinks();
        return defaultViewerConnectServices();
    }();
    return services;
}

std::optional<std::string> currentRailAddress()
{
    return PeerPath::railAddress(viewerConnectServices().interfaces());
}

std::string pictureFitWord()
{
    const auto mode = platform::Defaults::standard().string("kovra.pictureFit");
    if (mode == "fill" || mode == "actual")
        return *mode;
    return "fit";
}

bool pointerAfterimageShows()
{
    return viewer::PointerAfterimage::shared().show();
}

} // namespace kovra
