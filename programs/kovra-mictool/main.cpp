// kovra-mictool: installs, removes or reports the Kovra Mic plug-in through kovra-privd. It does
// nothing privileged itself; the bundle it installs lies beside the installed program, in
// <prefix>/share/kovra-desktop.
#include "platform/xpc_connection.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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
    const char* override = std::getenv("KOVRA_PRIVD_SOCKET");
    const std::string socket = override && *override ? override : kSocket;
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
            std::cerr << "cannot reach the Kovra background helper: " << reply.error << "\n";
            // The socket is there but not ours to open: its group is not one of ours.
            if (::access(socket.c_str(), F_OK) == 0 && ::access(socket.c_str(), W_OK) != 0)
                std::cerr
                    << "Only root and the members of the group kovra may ask it: sudo usermod -aG kovra "
                       "$USER, then log in again"
                    << std::endl;
            else
                std::cerr << "If this computer has never enabled it: sudo systemctl enable --now "
                             "kovra-privd.socket"
                          << std::endl;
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
