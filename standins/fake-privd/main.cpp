// kovra-fake-privd: a stand-in for kovra-privd's socket for tests. Its tunnel calls ("railUp",
// "railDown", "railStatus", "railAddHomeRoute") are answered by the daemon's own service and
// answer rules; only the tools under them differ: wg-quick and wg are emulated with a veth pair
// named "wg0" (no WireGuard needed), ip is the real one. Run it only inside a network namespace
// the test made. Modes: "normal"; "no-address" (wg-quick succeeds and brings nothing up);
// "silent" (never answers); "fail" (wg-quick fails). Each call is appended to the --record file.
#include "platform/process_runner.h"
#include "platform/xpc_connection.h"
#include "privd_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kovra::privd::ToolResult;

const std::string kHub = "aHViIGtleSBvZiB0aGUgdGVzdCdzIHR1bm5lbCBodWI=";

ToolResult ip(const std::vector<std::string>& arguments)
{
    try {
        const auto result = kovra::platform::runProcess(
            { .program = "ip", .arguments = arguments, .combineOutput = true }, std::chrono::seconds(10));
        return { result.status.exited ? result.status.code : 128 + result.status.signal,
            result.standardOutput };
    } catch (const std::exception& e) {
        return { 127, std::string("cannot exec ip: ") + e.what() };
    }
}

// wg-quick and wg as they answer for "wg0", over a veth pair; the daemon reads the link's kind
// from `sysNet`, which this keeps as the kernel would for a WireGuard link.
class EmulatedTools {
public:
    EmulatedTools(std::string mode, std::string address, fs::path sysNet)
        : mode_(std::move(mode))
        , address_(std::move(address))
        , sysNet_(std::move(sysNet))
    {
    }

    ToolResult operator()(const std::string& program, const std::vector<std::string>& arguments)
    {
        if (program == "ip")
            return ip(arguments);
        if (program == "wg-quick" && arguments.size() == 2)
            return arguments[0] == "up" ? up() : down();
        if (program == "wg" && arguments.size() >= 2 && arguments[0] == "show") {
            if (!present())
                return { 1, "Unable to access interface: No such device\n" };
            if (arguments.size() == 3 && arguments[2] == "peers")
                return { 0, kHub + "\n" };
            return { 0,
                "interface: wg0\n  listening port: 51820\n\npeer: " + kHub
                    + "\n  allowed ips: 10.77.0.0/24\n" };
        }
        if (program == "wg" && !arguments.empty() && arguments[0] == "set")
            return present() ? ToolResult { 0, "" }
                             : ToolResult { 1, "Unable to access interface: No such device\n" };
        return { 127, "cannot exec " + program + ": not emulated" };
    }

private:
    bool present() const { return ip({ "link", "show", "dev", "wg0" }).status == 0; }

    void mark(bool up) const
    {
        std::error_code error;
        if (!up) {
            fs::remove_all(sysNet_ / "wg0", error);
            return;
        }
        fs::create_directories(sysNet_ / "wg0", error);
        std::ofstream(sysNet_ / "wg0/uevent") << "DEVTYPE=wireguard\nINTERFACE=wg0\n";
    }

    ToolResult up()
    {
        if (mode_ == "fail")
            return { 1, "wg-quick: `wg0' failed: Line unrecognized" };
        if (mode_ == "no-address")
            return { 0, "" };
        if (present())
            return { 1, "wg-quick: `wg0' already exists\n" };
        for (const auto& step : std::vector<std::vector<std::string>> {
                 { "link", "add", "wg0", "type", "veth", "peer", "name", "wg0p" },
                 { "addr", "add", address_, "dev", "wg0" }, { "link", "set", "wg0p", "up" },
                 { "link", "set", "wg0", "up" } }) {
            if (ToolResult tool = ip(step); tool.status != 0)
                return tool;
        }
        mark(true);
        return { 0, "[#] ip link add wg0 type wireguard\n[#] ip -4 address add " + address_ + " dev wg0\n" };
    }

    ToolResult down()
    {
        if (mode_ == "fail")
            return { 1, "wg-quick: `wg0' failed: Line unrecognized" };
        if (!present())
            return { 1, "wg-quick: `wg0' is not a WireGuard interface\n" };
        ToolResult tool = ip({ "link", "del", "wg0" });
        if (tool.status == 0) {
            mark(false);
            tool.output = "[#] ip link delete dev wg0\n";
        }
        return tool;
    }

    std::string mode_;
    std::string address_;
    fs::path sysNet_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        { "socket", "The socket path.", "path" },
        { "address", "The tunnel's address with its prefix.", "cidr", "10.77.0.3/24" },
        { "mode", "normal, no-address, silent or fail.", "mode", "normal" },
        { "record", "A file each call's name is appended to.", "file" },
    });
    parser.process(app);
    const std::string socket = parser.value("socket").toStdString();
    const std::string mode = parser.value("mode").toStdString();
    const std::string record = parser.value("record").toStdString();
    const uid_t self = ::getuid();

    QTemporaryDir sysNet;
    kovra::privd::ServiceSetup setup;
    setup.sysNet = sysNet.path().toStdString();
    setup.tunnelConfig.clear(); // its emulated wg-quick reads no configuration
    setup.run = EmulatedTools(mode, parser.value("address").toStdString(), setup.sysNet);
    kovra::privd::PrivdService service(setup);

    kovra::platform::XpcListener listener(
        [&](const QJsonObject& request, const kovra::platform::XpcPeer& peer,
            std::function<void(const QJsonObject&)> respond) {
            const QString call = request.value("call").toString();
            if (!record.empty())
                std::ofstream(record, std::ios::app) << call.toStdString() << "\n";
            std::cout << "fake-privd: " << call.toStdString() << " from pid " << peer.pid << std::endl;
            // Stands in for the daemon's peer check: only callers of this user.
            if (peer.uid != self) {
                respond({ { "ok", false }, { "text", "caller not allowed" } });
                return;
            }
            if (mode == "silent")
                return;
            if (!call.startsWith(QLatin1String("rail"))) {
                respond({ { "ok", false }, { "text", "fake-privd answers the tunnel's calls only" } });
                return;
            }
            // The caller check above stands in for polkit's answer too.
            respond(service.answer(request, [](const char*) { return std::string(); }));
        });
    if (const auto error = listener.listen(socket)) {
        std::cerr << "fake-privd: cannot listen at " << socket << ": " << *error << std::endl;
        return 1;
    }
    std::cout << "fake-privd: listening at " << socket << " (" << mode << ")" << std::endl;
    return app.exec();
}
