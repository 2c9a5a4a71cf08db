// zadivur-server: the project's stand-in Parlane-protocol media server.
#include "server_log.h"
#include "server_options.h"
#include "signal_server.h"
#include "sim_media_backend.h"
#include "tls_identity.h"
#include "webrtc_media_backend.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kovra::zadivur_server;

namespace {

int signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // GLib's slice allocator (GLib 2.74, under GStreamer's buffers, events and structures) keeps
    // what a closed connection freed in caches of its own for a while, out of reach of the trims
    // after departures: 8-16 MB more heap in use and resident memory after the same departures,
    // varying with the load. GLib reads G_SLICE before main runs, so the server starts itself
    // again with it set; a G_SLICE already set stays.
    // The program's own path, not /proc/self/exe: the kernel names a process after the file it
    // was started from, and the host and the tests find their server by the name "zadivur-server".
    if (!std::getenv("G_SLICE") && ::setenv("G_SLICE", "always-malloc", 1) == 0) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            ::execv(self, argv); // returns only when it failed: the server runs as it is
        }
    }
    // Each connection of the media stack runs threads of its own, and glibc gives allocating
    // threads arenas of their own (up to eight a core), each keeping its share of what was freed:
    // with participants coming and going the slack of a hundred arenas grows round after round.
    // Two serve a room's few participants; MALLOC_ARENA_MAX still wins when set.
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    auto parsed = parseCommandLine(args);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (auto* err = std::get_if<OptionsError>(&parsed)) {
        std::fprintf(stderr, "zadivur-server: %s\n%s", err->message.c_str(), usageText().c_str());
        return 2;
    }
    const ServerOptions options = std::get<ServerOptions>(parsed);
    auto keys = loadKeys(options, std::getenv("ZADIVUR_KEYS"));
    if (auto* err = std::get_if<OptionsError>(&keys)) {
        std::fprintf(stderr, "zadivur-server: %s\n", err->message.c_str());
        return 2;
    }
    ServerSettings settings;
    settings.v1Enabled = options.v1Enabled;
    settings.version = options.serverVersion;
    settings.pingInterval = options.pingInterval;
    settings.pingTimeout = options.pingTimeout;
    settings.resumeWindow = std::chrono::seconds(options.resumeWindowSeconds);
    settings.testControls = options.testControls;
    if (!options.configFile.empty()) {
        auto config = loadConfigFile(options.configFile);
        if (auto* err = std::get_if<OptionsError>(&config)) {
            std::fprintf(stderr, "zadivur-server: %s\n", err->message.c_str());
            return 2;
        }
        settings.playoutDelay = std::get<ServerConfig>(config).playoutDelay;
    }

    std::unique_ptr<MediaBackend> backend;
    if (!options.simMedia) {
        try {
            backend = std::make_unique<WebRtcMediaBackend>();
        } catch (const std::exception& e) {
            logLine(std::string("media stack unavailable (") + e.what() + "); serving signalling only");
        }
    }
    if (!backend)
        backend = std::make_unique<SimMediaBackend>(&app);
    MediaSettings media;
    media.nodeIp = options.nodeIp;
    media.tcpPort = options.rtcTcpPort;
    media.playoutDelay = settings.playoutDelay;
    media.quietReleaseSpacing = std::chrono::seconds(options.releaseSpacingSeconds);
    backend->applySettings(media);

    SignalServer server(settings, std::get<KeySet>(keys), *backend);
    if (!server.listen(QHostAddress(QString::fromStdString(options.bind)), options.port)) {
        std::fprintf(stderr, "zadivur-server: cannot listen on %s:%u: %s\n", options.bind.c_str(),
            options.port, server.errorString().toLocal8Bit().constData());
        return 1;
    }

    if (options.tlsPort) {
        auto identity = options.tlsCert.empty()
            ? makeSelfSignedIdentity({ "127.0.0.1", "localhost", "::1", options.nodeIp, options.bind })
            : loadTlsIdentity(options.tlsCert, options.tlsKey);
        if (auto* err = std::get_if<TlsError>(&identity)) {
            std::fprintf(stderr, "zadivur-server: %s\n", err->message.c_str());
            return 2;
        }
        const auto& tls = std::get<TlsIdentity>(identity);
        if (!options.tlsCertOut.empty()) {
            QFile out(QString::fromStdString(options.tlsCertOut));
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(tls.certificatePem) < 0) {
                std::fprintf(stderr, "zadivur-server: cannot write %s\n", options.tlsCertOut.c_str());
                return 2;
            }
        }
        if (!server.listenTls(QHostAddress(QString::fromStdString(options.bind)), *options.tlsPort, tls)) {
            std::fprintf(stderr, "zadivur-server: cannot listen for wss on %s:%u: %s\n", options.bind.c_str(),
                *options.tlsPort, server.tlsErrorString().toLocal8Bit().constData());
            return 1;
        }
        logLine("wss listening on " + options.bind + ":" + std::to_string(server.tlsPort())
            + (options.tlsCert.empty() ? " (self-signed certificate)"
                                       : " (certificate " + options.tlsCert + ")"));
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        notifier.setEnabled(false);
        logLine("shutting down");
        server.shutdown();
        // Let the leave frames reach the clients, then exit.
        QTimer::singleShot(150, &app, [] { QCoreApplication::exit(0); });
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    logLine("zadivur-server listening on " + options.bind + ":" + std::to_string(server.port()) + " node-ip "
        + options.nodeIp + (options.keyFile.empty() ? " (keys from environment)" : " (keys from key file)")
        + (settings.playoutDelay
                ? " playout delay min " + std::to_string(settings.playoutDelay->min()) + " ms"
                : ""));
    return app.exec();
}
