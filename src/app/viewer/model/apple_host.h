// The address at which the desktop's VNC viewer can reach a host: its LAN host name (or the better
// path the path monitor knows) on the same network, else the private tunnel's host when a probe
// found that the host owning the room answers there; offered only once the host has answered on
// the VNC port with a VNC server's greeting. Never waits on the network.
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
/// None for a Windows PC, with the switch off, or while the address has not been seen serving VNC;
/// main thread.
std::optional<std::string> forDevice(const ViewerDevice& device);

/// Whether a host serves VNC: a connection to its VNC port that is greeted with "RFB " within
/// 1.5 s, per address, cached for 60 s.
namespace VncProbe {
/// The cached answer at once; a missing or stale one starts a probe (on the main thread) and the
/// old answer (none: not yet known) is returned meanwhile.
std::optional<bool> serves(const std::string& address);
/// Forgets every answer, times them on `clock` (none: the system clock) and probes `port`. Tests.
void reset(const Clock* clock = nullptr, uint16_t port = 5900);
} // namespace VncProbe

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
