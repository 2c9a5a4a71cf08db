#include "support/temp_home.h"

#include "platform/defaults.h"

#include <QDir>
#include <QFile>

#include <stdexcept>
#include <string_view>

namespace kovra::test {

namespace {
const std::pair<const char*, const char*> kVariables[] = {
    { "HOME", "" },
    { "XDG_CONFIG_HOME", ".config" },
    { "XDG_DATA_HOME", ".local/share" },
    { "XDG_STATE_HOME", ".local/state" },
    { "XDG_CACHE_HOME", ".cache" },
    { "XDG_RUNTIME_DIR", "run" },
};

// The cloud services' built-in addresses are outside this machine: a test that reaches them by
// accident (a session window's background calls, a roster listing) would look the names up and
// send to them. Port 1 on loopback refuses at once. A test that needs a cloud sets its own.
const std::pair<const char*, const char*> kCloudSettings[] = {
    { "cloud.pairingBase", "https://127.0.0.1:1" },
    { "cloud.pairingSocketOrigin", "wss://127.0.0.1:1" },
    { "cloud.defaultRelayUrl", "wss://127.0.0.1:1" },
    { "cloud.webViewerOrigin", "https://127.0.0.1:1" },
    { "cloud.accountBase", "https://127.0.0.1:1" },
};
} // namespace

void useTemporaryHomeForTheProcess()
{
    // Removed with the static objects at exit, and everything the tests wrote with it.
    static QTemporaryDir home(QDir::temp().filePath(QStringLiteral("kovra-test-home-XXXXXX")));
    if (!home.isValid())
        throw std::runtime_error("cannot create the test program's temporary home folder");
    for (const auto& [name, sub] : kVariables) {
        if (std::string_view(name) == "XDG_RUNTIME_DIR")
            continue; // a runtime folder, not the home's: the test mains see to it
        const QString folder = QDir(home.path()).filePath(QString::fromLatin1(sub));
        QDir().mkpath(folder);
        qputenv(name, QDir::cleanPath(folder).toLocal8Bit());
    }
    if (!qEnvironmentVariableIsSet("GST_REGISTRY"))
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_TEST_GST_REGISTRY));
}

TempHome::TempHome()
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary home folder");
    for (const auto& [name, sub] : kVariables) {
        const QByteArray key(name);
        saved_[key] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        const QString folder = QDir(dir_.path()).filePath(QString::fromLatin1(sub));
        QDir().mkpath(folder);
        // The runtime folder must be private, as the XDG rules require.
        if (key == "XDG_RUNTIME_DIR")
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QDir::cleanPath(folder).toLocal8Bit());
    }
    const platform::Defaults settings = platform::Defaults::standard();
    for (const auto& [key, value] : kCloudSettings) {
        if (!settings.setString(key, value))
            throw std::runtime_error("cannot write the temporary home's settings");
    }
}

TempHome::~TempHome()
{
    for (const auto& [key, value] : saved_) {
        if (value)
            qputenv(key.constData(), *value);
        else
            qunsetenv(key.constData());
    }
}

} // namespace kovra::test
