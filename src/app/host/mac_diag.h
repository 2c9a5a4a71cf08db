// The diagnostics report: a JSON bundle for the feedback service and a text for the clipboard,
// built from a snapshot of the host's state and the diagnostics ring, with every secret the app
// knows (LAN secret, install key, service credential, PINs) and every token-shaped text removed.
#pragma once

#include "platform/defaults.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct MacDiagSnapshot {
    bool publishing = false;
    int viewers = 0;
    std::string status;
    std::string mode; ///< "Home" or "Rozeruva"
    std::string lanIP;
    std::string tailscaleIP;
    std::string nodeIP;
    std::string serverNodeIP;
    bool screenOK = false;
    bool axOK = false;
    bool relayOn = false;
    std::vector<std::string> ringLines; ///< the diagnostics ring, oldest first
    std::vector<std::string> pasteTrail; ///< the last 40 paste-fidelity events, oldest first
};

namespace MacDiag {

inline constexpr int kSchemaVersion = 1;

/// The secret values held in `defaults` ("lan_secret_v1", "install_key_v1", "cloud.bearer") plus
/// `extra` (the gateway PIN, say); empty values left out.
std::vector<std::string> knownSecrets(
    const platform::Defaults& defaults, std::vector<std::string> extra = {});

/// `text` with each of `secrets` and every token-shaped run (a JWT, a "Bearer " credential)
/// replaced by "[redacted]".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

/// The bundle: {"schema", "created", "reason", "note", "platform", "device", "app", "host",
/// "log", "paste"}, every text scrubbed of `secrets`.
std::string json(const MacDiagSnapshot& snapshot, const std::string& reason, const std::string& note,
    const std::vector<std::string>& secrets);

/// The human-readable report: the host's facts and the paste trail (no ring lines).
std::string text(const MacDiagSnapshot& snapshot);

} // namespace MacDiag

namespace MacDiagDevice {
/// The machine's model: the firmware's product name, prefixed "VirtualMac " on a virtual machine
/// (so such uploads are told apart as lab probes).
std::string modelID();
} // namespace MacDiagDevice

namespace MacDiagUpload {
/// POSTs the bundle to the feedback service's "/diagnostics" with the device, app, version,
/// platform and reason headers; `completion` runs once (on the main thread) with the answer's
/// "code", or none when the request failed or the answer had no code.
void sendBundle(const std::string& json, const std::string& reason,
    std::function<void(std::optional<std::string>)> completion);
} // namespace MacDiagUpload

} // namespace kovra
