// The address at which the desktop's own screen-sharing viewer can reach a Mac: its LAN host name
// (or the better path the path monitor knows) on the same network, else the private tunnel's host
// when a probe found that the Mac owning the room answers there. Never waits on the network.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace kovra::viewer {
class Clock;
}

namespace kovra::viewer::AppleHost {

/// "viewer_offer_apple_engine" (absent: on).
bool offerAppleEngine();
/// None for a Windows PC or with the switch off; main thread.
std::optional<std::string> forDevice(const ViewerDevice& device);

/// The private-tunnel probe, per room, cached for 60 s. Any thread.
namespace RailProbe {
/// The room's cached address at once; a missing or stale entry starts one probe in the background
/// (on the main thread) and its old answer (or none) is returned meanwhile.
std::optional<std::string> cachedAddress(const std::string& room);
/// One GET of the tunnel host's "/rail-token?room=" within 2.5 s; 200 records the tunnel host.
QCoro::Task<void> probe(std::string room);
/// Forgets every entry and times entries on `clock` (none: the system clock). Tests.
void reset(const Clock* clock = nullptr);
/// How many probes have started, and whether one runs for the room (tests).
int probesStarted();
bool running(const std::string& room);
} // namespace RailProbe

} // namespace kovra::viewer::AppleHost
