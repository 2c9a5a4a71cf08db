// kovra-fake-privd: a stand-in for kovra-privd's socket for tests. It answers "railUp",
// "railDown" and "railAddHomeRoute" as kovra-privd does, but instead of WireGuard it puts the
// tunnel's address on a veth pair named like the tunnel: run it only inside a network namespace
// the test made. Modes: "normal"; "no-address" (answers success, brings nothing up); "silent"
// (never answers); "fail" (answers failure). Each call is appended to the --record file.
#include "platform/process_runner.h"
#include "platform/xpc_connection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <fstream>
#include <iostream>
#include <unistd.h>

namespace {

using kovra::platform::runProcess;

struct Tool {
    bool ok;
    std::string output;
};

Tool ip(const std::vector<std::string>& arguments)
{
    try {
        const auto result = runProcess({ .program = "ip", .arguments = arguments }, std::chrono::seconds(10));
        return { result.status.succeeded(), result.standardOutput + result.standardError };
    } catch (const std::exception& e) {
        return { false, std::string("cannot exec ip: ") + e.what() };
    }
}

bool interfaceExists(const std::string& name)
{
    return ip({ "link", "show", "dev", name }).ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        { "socket", "The socket path.", "path" },
        { "interface", "The tunnel's interface name.", "name", "wg0" },
        { "address", "The tunnel's address with its prefix.", "cidr", "10.77.0.3/24" },
        { "mode", "normal, no-address, silent or fail.", "mode", "normal" },
        { "record", "A file each call's name is appended to.", "file" },
    });
    parser.process(app);
    const std::string socket = parser.value("socket").toStdString();
    const std::string name = parser.value("interface").toStdString();
    const std::string address = parser.value("address").toStdString();
    const std::string mode = parser.value("mode").toStdString();
    const std::string record = parser.value("record").toStdString();
    const uid_t self = ::getuid();

    kovra::platform::XpcListener listener([&](const QJsonObject& request,
                                              const kovra::platform::XpcPeer& peer,
                                              std::function<void(const QJsonObject&)> respond) {
        const std::string call = request.value("call").toString().toStdString();
        if (!record.empty())
            std::ofstream(record, std::ios::app) << call << "\n";
        std::cout << "fake-privd: " << call << " from pid " << peer.pid << std::endl;
        // As kovra-privd checks its peer: only callers of this user.
        if (peer.uid != self) {
            respond({ { "ok", false }, { "text", "caller not allowed" } });
            return;
        }
        auto reply = [&](bool ok, const std::string& text) {
            respond({ { "ok", ok }, { "text", QString::fromStdString(text) } });
        };
        if (mode == "silent")
            return;
        if (mode == "fail") {
            reply(false, "wg-quick: `" + name + "' failed: Line unrecognized");
            return;
        }
        if (call == "railUp") {
            if (mode == "no-address") {
                reply(true, "");
                return;
            }
            if (interfaceExists(name)) {
                reply(true, "already up");
                return;
            }
            const std::string peerName = name + "p";
            for (const auto& step : std::vector<std::vector<std::string>> {
                     { "link", "add", name, "type", "veth", "peer", "name", peerName },
                     { "addr", "add", address, "dev", name }, { "link", "set", peerName, "up" },
                     { "link", "set", name, "up" } }) {
                const Tool tool = ip(step);
                if (!tool.ok) {
                    reply(false, tool.output);
                    return;
                }
            }
            reply(true, "[#] ip link add " + name + "\n[#] ip -4 address add " + address + " dev " + name);
        } else if (call == "railDown") {
            if (!interfaceExists(name)) {
                reply(true, "already down");
                return;
            }
            const Tool tool = ip({ "link", "del", name });
            reply(tool.ok, tool.ok ? "[#] ip link delete dev " + name : tool.output);
        } else if (call == "railAddHomeRoute") {
            const Tool tool = ip({ "route", "replace", "192.168.1.0/24", "dev", name });
            reply(tool.ok, tool.ok ? "home route via " + name : tool.output);
        } else {
            reply(false, "unknown call");
        }
    });
    if (const auto error = listener.listen(socket)) {
        std::cerr << "fake-privd: cannot listen at " << socket << ": " << *error << std::endl;
        return 1;
    }
    std::cout << "fake-privd: listening at " << socket << " (" << mode << ")" << std::endl;
    return app.exec();
}
