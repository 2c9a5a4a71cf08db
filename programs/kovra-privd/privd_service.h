// kovra-privd's methods on its socket: {"call": method[, "sourcePath": path]} answered once with
// {"ok", "text"} ({"text"} for "railStatus"), for peers that pass the peer check only.
#pragma once

#include "peer_check.h"
#include "plugin_install.h"
#include "privd_runner.h"
#include "tunnel_ops.h"

#include <QJsonObject>

#include <memory>

namespace kovra::privd {

struct ServiceSetup {
    PeerPolicy peers;
    RunnerSetup runner;
    PluginSetup plugin;
    std::filesystem::path sysNet = "/sys/class/net";
    /// How the tunnel's tools run; none: runTool with `runner` (a stand-in gives its own).
    Run run;
};

class PrivdService {
public:
    explicit PrivdService(ServiceSetup setup);
    /// Answers one request (blocking: the tools run in it). Safe from several threads.
    QJsonObject answer(const QJsonObject& request);
    const ServiceSetup& setup() const { return setup_; }

private:
    ServiceSetup setup_;
    TunnelOps tunnel_;
    PluginInstaller plugin_;
};

} // namespace kovra::privd
