// Moves a running leg to a fresh media-server connection without touching the shared capture:
// only the leg's room connection and the per-connection state of the old room are renewed; the
// leg's publish step puts the screen track up again on the next captured frame.
#pragma once

#include "parlane/types/connect_options.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace kovra {

class ControlHost;

struct RoomReconnect {
    /// The client's defaults except the leg's extra ICE servers and gather-once choice.
    static parlane::ConnectOptions options(
        std::vector<parlane::IceServerRef> extraIceServers, bool gatherOnce);
    /// Disconnects the leg's room, resets the leg's connection state, connects again. A connect
    /// failure is rethrown unchanged (the leg stays disconnected with its state reset). The leg
    /// is held for the whole call.
    static QCoro::Task<void> run(std::shared_ptr<ControlHost> leg, std::string url, std::string token);
};

} // namespace kovra
