// The leg's remote commands and tunnels on their real parts: the leg's outbox (addressed to the
// viewer that asked), its log and its active report to the host controller.
#include "engine/access/exec_responder.h"
#include "engine/access/tunnel_responder.h"
#include "engine/publisher/publisher.h"

namespace kovra {

std::shared_ptr<ExecResponder> Publisher::execResponder()
{
    std::lock_guard guard(remoteLock_);
    if (!exec_ && !stopped_) {
        const std::weak_ptr<Publisher> weak = weak_from_this();
        const std::weak_ptr<ControlOutbox> outbox = outbox_;
        ExecResponder::Options options;
        options.send
            = [outbox](QByteArray message, const std::string& to, std::shared_ptr<const void> holder) {
                  if (auto box = outbox.lock())
                      box->enqueueTo(std::move(message), { to }, std::move(holder));
              };
        options.log = [weak](const std::string& line) {
            if (auto leg = weak.lock())
                leg->plog(line);
        };
        options.onActiveChanged = [weak](bool active) {
            if (auto leg = weak.lock())
                leg->noteRemoteWorkActive(true, active);
        };
        exec_ = std::make_shared<ExecResponder>(std::move(options));
    }
    return exec_;
}

std::shared_ptr<TunnelResponder> Publisher::tunnelResponder()
{
    std::lock_guard guard(remoteLock_);
    if (!tunnels_ && !stopped_) {
        const std::weak_ptr<Publisher> weak = weak_from_this();
        const std::weak_ptr<ControlOutbox> outbox = outbox_;
        TunnelResponder::Options options;
        options.send = [outbox](QByteArray message, const std::string& to) {
            if (auto box = outbox.lock())
                box->enqueueTo(std::move(message), { to });
        };
        options.log = [weak](const std::string& line) {
            if (auto leg = weak.lock())
                leg->plog(line);
        };
        options.onActiveChanged = [weak](bool active) {
            if (auto leg = weak.lock())
                leg->noteRemoteWorkActive(false, active);
        };
        tunnels_ = std::make_shared<TunnelResponder>(std::move(options));
    }
    return tunnels_;
}

void Publisher::endRemoteWork(const std::string& why)
{
    std::shared_ptr<ExecResponder> exec;
    std::shared_ptr<TunnelResponder> tunnels;
    {
        std::lock_guard guard(remoteLock_);
        exec = exec_;
        tunnels = tunnels_;
    }
    if (exec && exec->running() > 0) {
        plog("exec: ending " + std::to_string(exec->running()) + " command(s): " + why);
        exec->terminateAll();
    }
    if (tunnels && tunnels->streams() > 0)
        tunnels->shutdown();
}

void Publisher::closeTunnels()
{
    std::shared_ptr<TunnelResponder> tunnels;
    {
        std::lock_guard guard(remoteLock_);
        tunnels = tunnels_;
    }
    if (tunnels && tunnels->streams() > 0)
        tunnels->shutdown();
}

} // namespace kovra
