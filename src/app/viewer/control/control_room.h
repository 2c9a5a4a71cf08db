// The session room as the control channel uses it: this seat's identity, the connection state and
// one data publish on topic "control" to the host. The parlane room implements it; tests fake it.
#pragma once

#include "app/viewer/control/control_rules.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace parlane {
class Room;
} // namespace parlane

namespace kovra::viewer::control {

class ControlRoom {
public:
    virtual ~ControlRoom() = default;
    /// The local participant's identity; none before the first join.
    virtual std::optional<std::string> localIdentity() const = 0;
    virtual H265Rules::ConnState connectionState() const = 0;
    /// One data packet on topic "control" to the host legs in the room (never to other viewers);
    /// throws when no host is there or the room refuses it.
    virtual QCoro::Task<void> publish(QByteArray payload, bool reliable) = 0;

    /// The session's parlane room (held: whoever holds this holds the room).
    static std::shared_ptr<ControlRoom> of(std::shared_ptr<parlane::Room> room);
    static H265Rules::ConnState stateOf(int parlaneState);
};

} // namespace kovra::viewer::control
