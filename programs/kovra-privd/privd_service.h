// kovra-privd's methods on its socket: {"call": method[, "sourcePath": path]} answered once with
// {"ok", "text"} ({"text"} for "railStatus"), for peers that pass the peer check only. Each call
// takes exactly the fields of its row in the call table, is authorised as its polkit action, and
// names nothing the daemon would run: the one path a caller gives (the plug-in bundle) must be the
// installed copy's.
#pragma once

#include "peer_check.h"
#include "plugin_install.h"
#include "privd_runner.h"
#include "tunnel_ops.h"

#include <QJsonObject>

#include <functional>
#include <memory>

namespace kovra::privd {

/// One row of the call table.
struct CallRule {
    const char* call;
    const char* action; ///< the polkit action that authorises it
    bool takesSourcePath;
};

/// The call's row; null for no call of ours.
const CallRule* ruleFor(const QString& call);
/// Empty when the request holds exactly its call's fields, each of the right type, else why not.
std::string refuseFields(const QJsonObject& request);

struct ServiceSetup {
    PeerPolicy peers;
    RunnerSetup runner;
    PluginSetup plugin;
    /// The one bundle audioDriverInstall takes: <prefix>/share/kovra-desktop/KovraMicPlugin.driver.
    std::filesystem::path bundle;
    std::filesystem::path sysNet = "/sys/class/net";
    /// wg0's configuration (empty: wg-quick is named the tunnel and no file is read).
    std::filesystem::path tunnelConfig = kTunnelConfig;
    /// How the tunnel's tools run; none: runTool with `runner` (a stand-in gives its own).
    Run run;
};

/// Asks whether the caller may do a polkit action: empty when it may, else why not.
using Authorize = std::function<std::string(const char* action)>;

class PrivdService {
public:
    explicit PrivdService(ServiceSetup setup);
    /// Answers one request (blocking: polkit and the tools run in it). Safe from several threads.
    QJsonObject answer(const QJsonObject& request, const Authorize& authorize);
    const ServiceSetup& setup() const { return setup_; }

private:
    ServiceSetup setup_;
    TunnelOps tunnel_;
    PluginInstaller plugin_;
};

} // namespace kovra::privd
