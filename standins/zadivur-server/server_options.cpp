#include "server_options.h"

#include "private_file.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <sstream>

namespace kovra::zadivur_server {

std::string usageText()
{
    return "usage: zadivur-server [options]\n"
           "\n"
           "The Parlane media server Kovra Desktop runs for its LAN leg, and the tests' relay.\n"
           "\n"
           "  --bind ADDR            address to listen on (default 127.0.0.1)\n"
           "  --node-ip ADDR         address given to peers in ICE candidates (default 127.0.0.1)\n"
           "  --port N               signalling and room-service port (default 7880)\n"
           "  --rtc.tcp_port N       also offer ICE over TCP on this port\n"
           "  --key-file PATH        owner-only file of `key: \"secret\"` lines (secrets of 32 bytes or "
           "more);\n"
           "                         without it the keys come from ZADIVUR_KEYS=\"key: secret\"\n"
           "  --config PATH          a YAML-like file of room settings (playout delay)\n"
           "  --tls-port N           add a wss listener on this port\n"
           "  --tls-cert PEM         its certificate (with --tls-key; default: a self-signed one made at "
           "start)\n"
           "  --tls-key PEM          its owner-only private key (with --tls-cert)\n"
           "  --tls-cert-out PATH    write the self-signed certificate here for clients to trust\n"
           "  --test-controls        enable \"/test/control\" for admin tokens (tests only)\n"
           "  --sim-media            signalling only: a simulated media backend that carries no media\n"
           "  --no-v1                refuse the single-connection \"/rtc/v1\" path\n"
           "  --resume-window S      seconds a dropped participant may resume (default 30)\n"
           "  --ping-interval S      seconds between signalling pings (default 5)\n"
           "  --ping-timeout S       seconds without a pong before a client is dropped (default 15)\n"
           "  --release-spacing S    seconds between memory trims after departures (default 5)\n"
           "  --server-version TEXT  version announced at join, digits and dots (default 1.8.0)\n"
           "  --help, -h             print this help and exit\n";
}

std::variant<ServerOptions, HelpRequested, OptionsError> parseCommandLine(const QStringList& args)
{
    ServerOptions o;
    auto intValue = [](const QString& v, int lo, int hi) -> std::optional<int> {
        bool ok = false;
        int n = v.toInt(&ok);
        if (!ok || n < lo || n > hi)
            return std::nullopt;
        return n;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        if (a == "--help" || a == "-h")
            return HelpRequested {};
        if (a == "--test-controls") {
            o.testControls = true;
            continue;
        }
        if (a == "--no-v1") {
            o.v1Enabled = false;
            continue;
        }
        if (a == "--sim-media") {
            o.simMedia = true;
            continue;
        }
        static const QStringList withValue { "--bind", "--node-ip", "--port", "--rtc.tcp_port", "--key-file",
            "--config", "--resume-window", "--ping-interval", "--ping-timeout", "--release-spacing",
            "--tls-port", "--tls-cert", "--tls-key", "--tls-cert-out", "--server-version" };
        if (!withValue.contains(a))
            return OptionsError { "unknown argument: " + a.toStdString() };
        if (i + 1 >= args.size() || args[i + 1].startsWith("--"))
            return OptionsError { "missing value for " + a.toStdString() };
        const QString v = args[++i];
        if (a == "--bind" || a == "--node-ip") {
            if (QHostAddress(v).isNull())
                return OptionsError { "not an IP address for " + a.toStdString() + ": " + v.toStdString() };
            (a == "--bind" ? o.bind : o.nodeIp) = v.toStdString();
        } else if (a == "--port" || a == "--rtc.tcp_port" || a == "--tls-port") {
            auto n = intValue(v, 1, 65535);
            if (!n)
                return OptionsError { "not a port for " + a.toStdString() + ": " + v.toStdString() };
            if (a == "--port")
                o.port = uint16_t(*n);
            else if (a == "--tls-port")
                o.tlsPort = uint16_t(*n);
            else
                o.rtcTcpPort = uint16_t(*n);
        } else if (a == "--tls-cert" || a == "--tls-key" || a == "--tls-cert-out") {
            (a == "--tls-cert" ? o.tlsCert : a == "--tls-key" ? o.tlsKey : o.tlsCertOut) = v.toStdString();
        } else if (a == "--key-file") {
            o.keyFile = v.toStdString();
        } else if (a == "--config") {
            o.configFile = v.toStdString();
        } else if (a == "--server-version") {
            // Digits and dots only: the text goes into every join response.
            static const QRegularExpression versionPattern(
                QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
            if (!versionPattern.match(v).hasMatch())
                return OptionsError { "not a version for --server-version: " + v.toStdString() };
            o.serverVersion = v.toStdString();
        } else {
            auto n = intValue(v, 0, 3600);
            if (!n)
                return OptionsError { "not a number of seconds for " + a.toStdString() + ": "
                    + v.toStdString() };
            (a == "--resume-window"          ? o.resumeWindowSeconds
                    : a == "--ping-interval" ? o.pingInterval
                    : a == "--ping-timeout"  ? o.pingTimeout
                                             : o.releaseSpacingSeconds)
                = *n;
        }
    }
    if (o.tlsCert.empty() != o.tlsKey.empty())
        return OptionsError { "--tls-cert and --tls-key go together" };
    if (!o.tlsPort && (!o.tlsCert.empty() || !o.tlsCertOut.empty()))
        return OptionsError { "TLS files given without --tls-port" };
    if (!o.tlsCert.empty() && !o.tlsCertOut.empty())
        return OptionsError { "--tls-cert-out is for a generated certificate, not with --tls-cert" };
    return o;
}

static std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

static std::string unquote(const std::string& s)
{
    if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
        return s.substr(1, s.size() - 2);
    return s;
}

std::variant<KeySet, OptionsError> parseKeyText(const std::string& text)
{
    KeySet keys;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t colon = t.find(':');
        if (colon == std::string::npos)
            return OptionsError { "keys: line " + std::to_string(number) + " is not `key: secret`" };
        std::string key = trim(t.substr(0, colon));
        std::string secret = unquote(trim(t.substr(colon + 1)));
        if (key.empty() || secret.empty())
            return OptionsError { "keys: line " + std::to_string(number) + " has an empty key or secret" };
        // HS256 tokens are only as strong as their secret; a short one can be guessed offline.
        if (secret.size() < kMinSecretBytes)
            return OptionsError { "keys: the secret of key \"" + key + "\" is shorter than "
                + std::to_string(kMinSecretBytes) + " bytes" };
        keys[key] = secret;
    }
    if (keys.empty())
        return OptionsError { "keys: no key given" };
    return keys;
}

std::variant<KeySet, OptionsError> loadKeyFile(const std::string& path)
{
    std::string error;
    auto text = readPrivateFile(path, "key file", error);
    if (!text)
        return OptionsError { error };
    return parseKeyText(*text);
}

std::variant<KeySet, OptionsError> loadKeys(const ServerOptions& options, const char* envValue)
{
    if (!options.keyFile.empty())
        return loadKeyFile(options.keyFile);
    if (envValue && *envValue)
        return parseKeyText(envValue);
    return OptionsError { "no API keys: pass --key-file or set ZADIVUR_KEYS" };
}

std::variant<ServerConfig, OptionsError> parseConfigText(const std::string& text)
{
    ServerConfig config;
    std::istringstream in(text);
    std::string line;
    std::vector<std::pair<size_t, std::string>> stack; // indentation, section name
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::string t = trim(line);
        if (t.empty())
            continue;
        size_t indent = line.find_first_not_of(" ");
        while (!stack.empty() && stack.back().first >= indent)
            stack.pop_back();
        size_t colon = t.find(':');
        if (colon == std::string::npos)
            return OptionsError { "config: cannot read line: " + t };
        std::string key = trim(t.substr(0, colon));
        std::string value = unquote(trim(t.substr(colon + 1)));
        if (value.empty()) {
            stack.emplace_back(indent, key);
            continue;
        }
        bool inPlayout = stack.size() == 2 && stack[0].second == "room" && stack[1].second == "playout_delay";
        if (!inPlayout)
            continue; // other settings are not used by this server
        if (!config.playoutDelay)
            config.playoutDelay.emplace();
        if (key == "enabled") {
            if (value != "true" && value != "false")
                return OptionsError { "config: playout_delay.enabled must be true or false" };
            config.playoutDelay->set_enabled(value == "true");
        } else if (key == "min" || key == "max") {
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || n < 0 || n > 100000)
                return OptionsError { "config: playout_delay." + key + " must be milliseconds" };
            if (key == "min")
                config.playoutDelay->set_min(uint32_t(n));
            else
                config.playoutDelay->set_max(uint32_t(n));
        }
    }
    return config;
}

std::variant<ServerConfig, OptionsError> loadConfigFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return OptionsError { "cannot read config file: " + path };
    return parseConfigText(f.readAll().toStdString());
}

} // namespace kovra::zadivur_server
