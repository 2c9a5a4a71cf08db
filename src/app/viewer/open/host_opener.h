// Finds the way into a host's room for a native session: pairs by the code the host shows (the
// pairing service hands back a grant once the host approves), or uses a grant this install already
// holds, then walks the connect ladder with the host's LAN address and returns the room's
// credentials. Main thread; every wait is bounded.
#pragma once

#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_device.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::viewer::HostOpen {

/// What a person asks to open.
struct Target {
    /// The host's LAN addresses (IPv4 or IPv6 literals) or names, tried in order by the LAN rung
    /// once names are looked up.
    std::vector<std::string> addresses;
    /// The code the host shows; pairs first when given.
    std::optional<std::string> pairCode;
    /// A host this install paired with before (its grant is kept).
    std::optional<std::string> deviceId;
    bool operator==(const Target&) const = default;
};

/// True for a DNS host name ("mac-mini", "studio.local."): letters, digits and hyphens in dot
/// separated labels, the last one not all digits (so a mistyped IPv4 address is no name).
bool isHostName(const std::string& text);

/// Reads "--open <address[,address…]>" (IPv4, IPv6 with or without brackets, or host names) with "--pair-code
/// <code>" or "--device <id>"; an error text when the line does not name a host this way.
std::variant<Target, std::string> targetFromArguments(const QStringList& arguments);

struct Opened {
    ViewerDevice device;
    NativeSeatCreds creds;
    /// The usage journal's connection attempt (its outcome comes with the first picture).
    int usageToken = 0;
};

/// Looks up the names among the target's addresses, pairs (when a code is given; waiting up to
/// `approvalWait` for the host's answer) and walks the ladder. Either the room's credentials or why none
/// came. Told the host's name once a pairing request went out and the wait for its approval begins;
/// once `cancelled` says so, the request is withdrawn at the pairing service and the wait ends.
using OnAwaitingApproval = std::function<void(const std::string& hostName)>;

QCoro::Task<std::variant<Opened, std::string>> resolve(Target target,
    std::chrono::milliseconds approvalWait = std::chrono::minutes(2), OnAwaitingApproval onAwaiting = {},
    std::function<bool()> cancelled = {});

/// The text `resolve` ends with when the person withdrew the request.
inline constexpr const char* kPairingWithdrawn = "the pairing request was withdrawn";

/// Walks the ladder for a device this install knows (from the roster, its grant kept). The walk is
/// one connection attempt of the usage journal, ended here when no leg answers.
QCoro::Task<std::variant<Opened, std::string>> resolveDevice(ViewerDevice device);

} // namespace kovra::viewer::HostOpen
