// kovra-cloud: the project's stand-in for the maker's pairing and relay-token services.
//
//   kovra-cloud [--bind 127.0.0.1] [--port 8443] [--state FILE] [--relay-url ws://127.0.0.1:7880]
//               [--cert PEM --key PEM | --cert-out PEM] [--plain] [--viewer-page HTML]
//               [--approve-pairings] [--update-dir DIR] [--push-key PEM] [--assist-session CODE]
//
// Secrets come from the environment, never the command line: KOVRA_CLOUD_BEARER (the static
// bearer credential) and KOVRA_CLOUD_RELAY_SECRET (the relay server's "kovrakey" secret);
// KOVRA_CLOUD_SANDBOX_ID, when set, opens the development token server for that sandbox id;
// KOVRA_CLOUD_FEEDBACK_KEY is the ingest key feedback uploads must carry (unset: none is taken) and
// KOVRA_CLOUD_FEEDBACK_READ_KEY the key that reads a snapshot back (unset: none is read back).
// Without --cert a self-signed certificate for the bind address is made; --cert-out writes it so
// clients can trust it. --plain serves http/ws instead (tests and demos only). --viewer-page serves
// that HTML file as the web viewer's session page "/connect" (the relay leg's web seat).
// --approve-pairings answers every pairing request with yes at once (hand runs). --update-dir
// serves that folder's "appcast.json" as the update feed and its archives under "/updates/". A device's
// pairing code, derived from its id, is logged when the device first registers. --push-key names
// the public key (PEM) the push service "/3/device/<token>" checks provider tokens with;
// --assist-session opens one remote-help session of that code and logs its helper's token. SIGTERM and SIGINT
// end it cleanly, after the last state changes are written.
#include "cloud_server.h"
#include "server_log.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

using namespace kovra;

namespace {

int signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

constexpr const char* kUsage
    = "usage: kovra-cloud [--bind ADDR] [--port N] [--state FILE] [--relay-url URL]\n"
      "                   [--cert PEM --key PEM | --cert-out PEM] [--plain] [--viewer-page HTML]\n"
      "                   [--approve-pairings] [--update-dir DIR] [--push-key PEM]\n"
      "                   [--assist-session CODE]\n"
      "environment: KOVRA_CLOUD_BEARER, KOVRA_CLOUD_RELAY_SECRET, KOVRA_CLOUD_FEEDBACK_KEY,\n"
      "             KOVRA_CLOUD_FEEDBACK_READ_KEY\n";

int usage(const char* problem)
{
    std::fprintf(stderr, "kovra-cloud: %s\n%s", problem, kUsage);
    return 2;
}

// What --help prints: the usage and what each switch does.
int help()
{
    std::printf(
        "kovra-cloud: a stand-in for the pairing and relay-token services, for tests and demos.\n%s\n"
        "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
        "  --port N            port to listen on (default 8443)\n"
        "  --state FILE        where devices, pairings and grants are kept across runs\n"
        "  --relay-url URL     the relay media server named in relay tokens (default ws://127.0.0.1:7880)\n"
        "  --cert PEM --key PEM  TLS certificate and key; without them a self-signed one is made\n"
        "  --cert-out PEM      write the self-signed certificate there, for clients to trust\n"
        "  --plain             serve http/ws instead of https/wss (tests and demos only)\n"
        "  --viewer-page HTML  serve that file as the web viewer's session page \"/connect\"\n"
        "  --approve-pairings  approve every pairing request at once, as the host's person would\n"
        "  --update-dir DIR    serve DIR/appcast.json as the update feed and DIR's archives at /updates/\n"
        "  --push-key PEM      check the push service's provider tokens with this public key\n"
        "  --assist-session CODE  open a remote-help session of that code (30 minutes) and log the\n"
        "                      helper's token for its room\n"
        "  --help              this text\n"
        "KOVRA_CLOUD_BEARER is the bearer credential clients send; KOVRA_CLOUD_RELAY_SECRET the relay\n"
        "server's signing secret; KOVRA_CLOUD_SANDBOX_ID opens the development token server for that\n"
        "sandbox; KOVRA_CLOUD_FEEDBACK_KEY is the ingest key feedback uploads must carry (unset:\n"
        "the feedback routes take nothing) and KOVRA_CLOUD_FEEDBACK_READ_KEY the key that reads a\n"
        "snapshot back (unset: none is given back). A device's pairing code is logged when it first\n"
        "registers. SIGTERM or\n"
        "SIGINT ends it after the last changes are written.\n",
        kUsage);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    QString bind = QStringLiteral("127.0.0.1"), state, relayUrl = QStringLiteral("ws://127.0.0.1:7880");
    QString cert, key, certOut, viewerPage, updateDir, pushKey, assistCode;
    int port = 8443;
    bool plain = false, approvePairings = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto next = [&](QString& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        QString portText;
        if (a == "--help" || a == "-h")
            return help();
        if (a == "--plain")
            plain = true;
        else if (a == "--approve-pairings")
            approvePairings = true;
        else if (a == "--bind"            ? !next(bind)
                : a == "--state"          ? !next(state)
                : a == "--relay-url"      ? !next(relayUrl)
                : a == "--cert"           ? !next(cert)
                : a == "--key"            ? !next(key)
                : a == "--cert-out"       ? !next(certOut)
                : a == "--viewer-page"    ? !next(viewerPage)
                : a == "--update-dir"     ? !next(updateDir)
                : a == "--push-key"       ? !next(pushKey)
                : a == "--assist-session" ? !next(assistCode)
                : a == "--port"           ? !next(portText)
                                          : true)
            return usage(("bad or incomplete option " + a.toStdString()).c_str());
        if (!portText.isEmpty()) {
            bool ok = false;
            port = portText.toInt(&ok);
            if (!ok || port < 0 || port > 65535)
                return usage("bad port");
        }
    }
    cloud::CloudSettings settings;
    const char* bearer = std::getenv("KOVRA_CLOUD_BEARER");
    const char* relaySecret = std::getenv("KOVRA_CLOUD_RELAY_SECRET");
    if (!bearer || !*bearer || !relaySecret || !*relaySecret)
        return usage("KOVRA_CLOUD_BEARER and KOVRA_CLOUD_RELAY_SECRET must be set");
    settings.bearer = bearer;
    settings.relaySecret = relaySecret;
    settings.relayUrl = relayUrl.toStdString();
    settings.webViewerPage = viewerPage.toStdString();
    settings.approvePairings = approvePairings;
    if (const char* sandbox = std::getenv("KOVRA_CLOUD_SANDBOX_ID"))
        settings.sandboxId = sandbox;

    cloud::CloudServer server(settings, state.toStdString());
    server.updateFolder = updateDir.toStdString();
    if (const char* ingest = std::getenv("KOVRA_CLOUD_FEEDBACK_KEY"))
        server.feedbackIngestKey = ingest;
    if (const char* read = std::getenv("KOVRA_CLOUD_FEEDBACK_READ_KEY"))
        server.feedbackReadKey = read;
    if (!pushKey.isEmpty()) {
        QFile pem(pushKey);
        if (!pem.open(QIODevice::ReadOnly))
            return usage("cannot read --push-key");
        server.pushPublicKeyPem = pem.readAll().toStdString();
    }
    if (!assistCode.isEmpty()) {
        const std::string code = assistCode.toUpper().toStdString();
        const std::string room = server.openAssistSession(code, "Helper", 1800);
        zadivur_server::logLine("assist session " + code + " in room " + room + "; the helper joins with "
            + server.assistHelperToken(code).value_or(""));
    }
    const QHostAddress address(bind);
    bool listening = false;
    if (plain) {
        listening = server.listenPlain(address, quint16(port));
    } else {
        zadivur_server::TlsIdentity identity;
        if (!cert.isEmpty()) {
            auto loaded = zadivur_server::loadTlsIdentity(cert.toStdString(), key.toStdString());
            if (auto* err = std::get_if<zadivur_server::TlsError>(&loaded))
                return usage(err->message.c_str());
            identity = std::get<zadivur_server::TlsIdentity>(loaded);
        } else {
            auto made = zadivur_server::makeSelfSignedIdentity({ bind.toStdString(), "localhost" });
            if (auto* err = std::get_if<zadivur_server::TlsError>(&made))
                return usage(err->message.c_str());
            identity = std::get<zadivur_server::TlsIdentity>(made);
            if (!certOut.isEmpty()) {
                QFile out(certOut);
                if (!out.open(QIODevice::WriteOnly) || out.write(identity.certificatePem) < 0)
                    return usage("cannot write --cert-out");
            }
        }
        listening = server.listenTls(address, quint16(port), identity);
    }
    if (!listening)
        return usage("cannot listen on the given address and port");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        notifier.setEnabled(false);
        zadivur_server::logLine("shutting down");
        QCoreApplication::exit(0);
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    zadivur_server::logLine(std::string("kovra-cloud listening on ") + bind.toStdString() + ":"
        + std::to_string(server.port()) + (plain ? " (plain http/ws)" : " (https/wss)"));
    return app.exec();
}
