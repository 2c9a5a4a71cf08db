// kovra-mictool: installs, removes or reports the Kovra Mic plug-in through kovra-privd. It does
// nothing privileged itself; the bundle it installs lies beside the installed program, in
// <prefix>/share/kovra-desktop.
#include "platform/root_path.h"
#include "platform/xpc_connection.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kSocket = "/run/kovra-privd/rail.sock";
constexpr int kWaitSeconds = 60;

// How long to wait for the helper's answer: kWaitSeconds unless KOVRA_PRIVD_WAIT_SECONDS names
// another whole number of seconds (tests set a short one).
int waitSeconds()
{
    const char* set = std::getenv("KOVRA_PRIVD_WAIT_SECONDS");
    if (!set || !*set)
        return kWaitSeconds;
    char* end = nullptr;
    const long seconds = std::strtol(set, &end, 10);
    return *end == '\0' && seconds > 0 && seconds <= 3600 ? static_cast<int>(seconds) : kWaitSeconds;
}

// The bundle beside the real program: <prefix>/bin/kovra-mictool -> <prefix>/share/kovra-desktop.
std::optional<std::string> bundledDriver(const char* argv0)
{
    std::error_code error;
    const auto self = std::filesystem::canonical(argv0, error);
    if (error)
        return std::nullopt;
    const auto bundle = self.parent_path().parent_path() / "share/kovra-desktop/KovraMicPlugin.driver";
    if (!std::filesystem::exists(bundle, error))
        return std::nullopt;
    return bundle.string();
}

// The helper's socket: the package's, or KOVRA_PRIVD_SOCKET (tests) when it is there and only root
// can change it.
// Anyone else's socket there would be a helper of theirs, its answers printed by this signed
// program wherever its output goes, a connection to the real helper included. Empty: refused.
std::string helperSocket()
{
    const char* override = std::getenv("KOVRA_PRIVD_SOCKET");
    if (!override || !*override)
        return kSocket;
    if (!kovra::platform::onlyRootChanges(override)) {
        std::cerr << "kovra-mictool: KOVRA_PRIVD_SOCKET names " << override
                  << ", which is not there or someone other than root may change; not asking it" << std::endl;
        return {};
    }
    return override;
}

// What to tell a person whose call reached no helper: what is missing and what to do, read from
// the socket itself (connect's error), not from the connection's wording.
std::string unreachedAdvice(const std::string& socket)
{
    struct stat info { };
    if (::stat(socket.c_str(), &info) != 0)
        return "The Kovra background helper is not set up: its socket " + socket
            + " is missing (kovra-privd.socket is not running).\nStart it: sudo systemctl enable --now "
              "kovra-privd.socket";
    if (::access(socket.c_str(), W_OK) != 0)
        return "Only root and the members of the group kovra may ask it: sudo usermod -aG kovra $USER, then "
               "log in again";
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool refused = probe >= 0
        && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    if (probe >= 0)
        ::close(probe);
    if (refused)
        return "Nothing listens on " + socket + " (kovra-privd.socket was stopped).\nStart it again: sudo "
                                                 "systemctl restart kovra-privd.socket";
    return "It closed the call: this copy of kovra-mictool is not the installed, signed one it serves, "
           "or it refused the caller (sudo journalctl -u kovra-privd says why)";
}

constexpr const char* kUsage = "usage: kovra-mictool [install|uninstall|status]";

void printHelp()
{
    std::cout << kUsage << "\n\n"
              << "Installs, removes or reports Kovra Mic, the microphone a viewer's voice reaches this\n"
              << "computer's programs through. The Kovra background helper (kovra-privd) does the work.\n\n"
              << "  install    put Kovra Mic in place from this copy of Kovra\n"
              << "  uninstall  remove it\n"
              << "  status     say whether it is installed (the default)\n"
              << "  --help     print this help\n\n"
              << "Exit status: 0 done, 1 the helper refused or failed, 2 a mistyped line or nothing to\n"
              << "install, 3 the helper could not be reached.\n";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "status";
    if (verb == "--help" || verb == "-h" || verb == "help") {
        printHelp();
        return 0;
    }
    QJsonObject request;
    if (verb == "install") {
        const auto driver = bundledDriver(argv[0]);
        if (!driver) {
            std::cout << "this copy of Kovra does not carry the audio device" << std::endl;
            return 2;
        }
        std::cout << "installing Kovra Mic from " << *driver << std::endl;
        request = { { "call", "audioDriverInstall" }, { "sourcePath", QString::fromStdString(*driver) } };
    } else if (verb == "uninstall") {
        std::cout << "removing Kovra Mic" << std::endl;
        request = { { "call", "audioDriverUninstall" } };
    } else if (verb == "status") {
        request = { { "call", "audioDriverStatus" } };
    } else {
        std::cerr << "kovra-mictool: unknown command " << verb << "\n" << kUsage << " (see --help)" << std::endl;
        return 2;
    }

    QCoreApplication app(argc, argv);
    const std::string socket = helperSocket();
    if (socket.empty())
        return 3;
    kovra::platform::XpcConnection connection(socket);
    // The call lives in its own object: the wait's end drops it, so no late answer is printed.
    auto* call = new QObject(&app);
    const int wait = waitSeconds();
    QTimer::singleShot(std::chrono::seconds(wait), &app, [call, wait] {
        delete call;
        std::cerr << "no answer from the Kovra background helper within " << wait << " seconds" << std::endl;
        QCoreApplication::exit(3);
    });
    connection.call(request, call, [verb, socket](kovra::platform::XpcReply reply) {
        if (!reply.message) {
            std::cerr << "cannot reach the Kovra background helper at " << socket << "\n"
                      << unreachedAdvice(socket) << std::endl;
            QCoreApplication::exit(3);
            return;
        }
        const bool ok = reply.message->value("ok").toBool();
        const std::string text = reply.message->value("text").toString().toStdString();
        if (verb == "status")
            std::cout << text << std::endl;
        else
            std::cout << (ok ? "OK: " : "FAILED: ") << text << std::endl;
        QCoreApplication::exit(ok ? 0 : 1);
    });
    return app.exec();
}
