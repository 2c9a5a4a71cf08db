// Command line, API keys and configuration file of zadivur-server.
#pragma once

#include "access_token.h"
#include "zadivur_models.pb.h"

#include <QStringList>

#include <optional>
#include <string>
#include <variant>

namespace kovra::zadivur_server {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::string nodeIp = "127.0.0.1";
    uint16_t port = 7880;
    std::optional<uint16_t> rtcTcpPort;
    /// "wss" listener (tests of relay-shaped URLs): off unless a port is given. Certificate and key
    /// from PEM files (both or neither), else a self-signed pair made at start, written to
    /// `tlsCertOut` when given so that clients can trust it.
    std::optional<uint16_t> tlsPort;
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCertOut;
    std::string keyFile;
    std::string configFile;
    bool testControls = false; // enables "/test/control" for admin tokens
    bool v1Enabled = true;
    /// The version announced at join (tests of older servers give another one).
    std::string serverVersion = "1.8.0";
    bool simMedia = false; // signalling only: simulated media backend
    int resumeWindowSeconds = 30;
    int pingInterval = 5;
    int pingTimeout = 15;
    int releaseSpacingSeconds = 5;
};

struct HelpRequested { };
struct OptionsError {
    std::string message;
};

/// Reads the arguments after the program name. Unknown or malformed arguments are errors.
std::variant<ServerOptions, HelpRequested, OptionsError> parseCommandLine(const QStringList& args);
std::string usageText();

/// Secrets shorter than this are refused.
inline constexpr size_t kMinSecretBytes = 32;

/// `key: "secret"` lines (quotes optional); comments and blank lines ignored.
std::variant<KeySet, OptionsError> parseKeyText(const std::string& text);

/// Key file refused unless owned by the server's user and readable by it alone (mode & 077 == 0).
std::variant<KeySet, OptionsError> loadKeyFile(const std::string& path);

/// Keys from the key file when given, else ZADIVUR_KEYS ("key: secret").
std::variant<KeySet, OptionsError> loadKeys(const ServerOptions& options, const char* envValue);

struct ServerConfig {
    std::optional<zadivur::PlayoutDelay> playoutDelay;
};

/// The YAML subset the host writes: room: / playout_delay: / enabled, min, max.
std::variant<ServerConfig, OptionsError> parseConfigText(const std::string& text);
std::variant<ServerConfig, OptionsError> loadConfigFile(const std::string& path);

} // namespace kovra::zadivur_server
