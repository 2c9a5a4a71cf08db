// kovra-privd: the root helper of Kovra Desktop, started by systemd on its socket
// (kovra-privd.socket, open to root and the "kovra" group). It serves only installed, signed
// kovra-desktop and kovra-mictool processes of root or the group's members, closing any other peer
// without a reply, and each call only as polkit allows it; each request runs on a thread of its own.
#include "platform/code_signature.h"
#include "platform/peer_process.h"
#include "platform/thread_handover.h"
#include "platform/xpc_connection.h"
#include "polkit_authority.h"
#include "privd_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <grp.h>
#include <iostream>
#include <sys/resource.h>
#include <thread>

#ifndef KOVRA_INSTALL_PREFIX
#define KOVRA_INSTALL_PREFIX "/usr/local"
#endif

using namespace kovra;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    // The options come from the unit file, which only root writes; clients never reach them.
    parser.addOptions({
        { "prefix", "The install prefix the clients and the plug-in folder lie under.", "folder",
            KOVRA_INSTALL_PREFIX },
        { "key", "The signing key (64 hex digits) instead of the build's.", "hex" },
        { "tool-path", "PATH for the tools.", "list",
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" },
        { "tool-limit", "Seconds a tool may run.", "seconds", "120" },
        { "sound-config", "The sound server's snippet for Kovra Mic.", "file",
            "/etc/pipewire/pipewire-pulse.conf.d/kovra-mic.conf" },
        { "sys-net", "The network links folder.", "folder", "/sys/class/net" },
        { "group", "The group whose members may call (besides root).", "name", "kovra" },
        { "wg-config", "wg0's WireGuard configuration.", "file", privd::kTunnelConfig },
        { "polkit-bus", "The D-Bus address polkit is on instead of the system bus.", "address" },
        { "polkit-wait", "Seconds one polkit question may go unanswered.", "seconds", "180" },
    });
    parser.process(app);
    privd::ServiceSetup setup;
    setup.peers.prefix = parser.value("prefix").toStdString();
    setup.peers.key = platform::CodeSignature::buildKey(parser.value("key").toStdString());
    setup.runner.path = parser.value("tool-path").toStdString();
    setup.runner.limit = std::chrono::seconds(std::max(1, parser.value("tool-limit").toInt()));
    setup.plugin = { setup.peers.prefix / "lib/kovra-desktop/HAL", parser.value("sound-config").toStdString(),
        setup.peers.key };
    setup.sysNet = parser.value("sys-net").toStdString();
    setup.tunnelConfig = parser.value("wg-config").toStdString();
    setup.bundle = setup.peers.prefix / "share/kovra-desktop" / privd::kBundleName;
    setup.peers.groupName = parser.value("group").toStdString();
    if (const group* found = ::getgrnam(setup.peers.groupName.c_str()))
        setup.peers.group = found->gr_gid;
    else
        std::cerr << "kovra-privd: there is no group " << setup.peers.groupName << ", so it serves root only"
                  << std::endl;
    if (setup.peers.key.empty())
        std::cerr << "kovra-privd: this build has no signing key, so it serves no one" << std::endl;
    auto polkit = std::make_shared<privd::PolkitAuthority>(parser.value("polkit-bus").toStdString(),
        std::chrono::seconds(std::max(1, parser.value("polkit-wait").toInt())));

    auto service = std::make_shared<privd::PrivdService>(setup);
    platform::XpcListener listener([service, polkit, &listener](const QJsonObject& request,
                                       const platform::XpcPeer& peer,
                                       std::function<void(const QJsonObject&)> respond) {
        // The listener lives as long as the process; the reply is written on its thread.
        platform::XpcListener* back = &listener;
        std::thread([service, polkit, request, respond, back, peer] {
            const QJsonObject reply = service->answer(request, [&](const char* action) {
                const std::string why = polkit->check(action, peer.pid, peer.process->startTime(), peer.uid);
                if (!why.empty())
                    std::cerr << "kovra-privd: refused " << action << " to pid " << peer.pid << ": " << why
                              << std::endl;
                return why;
            });
            QMetaObject::invokeMethod(
                back, platform::handedOver([respond, reply] { respond(reply); }), Qt::QueuedConnection);
        }).detach();
    });
    listener.setPeerCheck(
        [policy = setup.peers](const platform::XpcPeer& peer) { return privd::refusePeer(peer, policy); });
    // However many connections callers keep open, some of the descriptors stay root's.
    rlimit descriptors {};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    listener.setLimits(platform::xpcLimitsFor(descriptors.rlim_cur == RLIM_INFINITY
            ? 1024 * 1024
            : static_cast<std::size_t>(descriptors.rlim_cur)));
    listener.setRefusalReport([](const platform::XpcPeer& peer, const std::string& why) {
        std::cerr << "kovra-privd: closed a connection from pid " << peer.pid << " (uid " << peer.uid
                  << "): " << why << std::endl;
    });
    const auto handed = platform::XpcListener::systemdSocket();
    if (!handed) {
        std::cerr << "kovra-privd: no socket from systemd (start it through kovra-privd.socket)" << std::endl;
        return 1;
    }
    if (const auto error = listener.adopt(*handed)) {
        std::cerr << "kovra-privd: cannot serve the socket: " << *error << std::endl;
        return 1;
    }
    return app.exec();
}
