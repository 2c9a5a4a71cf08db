#include "support/temp_home.h"

#include "platform/defaults.h"
#include "platform/paths.h"
#include "support/free_port.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kovra::test {

namespace {
// The XDG folders lie apart from the places a program falls back to under HOME (~/.config and the
// others), so a program that ignores one of them writes where no test reads and its test fails.
const std::pair<const char*, const char*> kVariables[] = {
    { "HOME", "" },
    { "XDG_CONFIG_HOME", "xdg-config" },
    { "XDG_DATA_HOME", "xdg-data" },
    { "XDG_STATE_HOME", "xdg-state" },
    { "XDG_CACHE_HOME", "xdg-cache" },
    { "XDG_RUNTIME_DIR", "xdg-run" },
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
// The app's listeners whose ports are fixed by default: a program a case starts in this home
// takes ports of its own, so cases running side by side never meet on one (a second copy on a
// taken port would log "not ours" or judge the other's media server). A case that needs a port
// of its choosing sets it over these.
const char* const kPortSettings[]
    = { "host.serverPort", "host.gatewayPort", "cable.serverPort", "cable.rtcTcpPort" };

// The sets of ports of the homes alive now are apart; a home's set goes back for the next home
// when it ends (the cases of one program run one after another), so a program with many homes
// holds only the claims of the most it had at once.
std::vector<uint16_t> takePortSet(std::vector<std::vector<uint16_t>>& spare)
{
    if (!spare.empty()) {
        std::vector<uint16_t> set = std::move(spare.back());
        spare.pop_back();
        return set;
    }
    std::vector<uint16_t> set(std::size(kPortSettings) + 1);
    for (uint16_t& port : set)
        port = freeLoopbackPort();
    return set;
}

std::mutex portLock;
std::vector<std::vector<uint16_t>> sparePortSets;

std::vector<uint16_t> pinListenerPorts()
{
    std::vector<uint16_t> ports;
    {
        const std::lock_guard hold(portLock);
        ports = takePortSet(sparePortSets);
    }
    const platform::Defaults settings = platform::Defaults::standard();
    for (std::size_t i = 0; i < std::size(kPortSettings); ++i) {
        if (!settings.setInteger(kPortSettings[i], ports[i]))
            throw std::runtime_error("cannot write the temporary home's settings");
    }
    // The agent interface's hook port is read from the shared folder's "agentwatch.json".
    const auto shared = platform::Paths::sharedConfig();
    if (!platform::Paths::ensurePrivateFolder(shared))
        throw std::runtime_error("cannot create the temporary home's shared settings folder");
    std::ofstream(shared / "agentwatch.json") << nlohmann::json { { "port", ports.back() } }.dump();
    return ports;
}

// Carries what a person's session keeps in its runtime folder (the session bus, the sound
// servers) to the programs whose runtime folder moved, where the session names it by place alone.
void keepSessionServicesOf(const QString& runtime)
{
    const QDir was(runtime);
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") && was.exists(QStringLiteral("bus")))
        qputenv(
            "DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + was.filePath(QStringLiteral("bus"))).toLocal8Bit());
    if (!qEnvironmentVariableIsSet("PULSE_SERVER") && was.exists(QStringLiteral("pulse/native")))
        qputenv("PULSE_SERVER", ("unix:" + was.filePath(QStringLiteral("pulse/native"))).toLocal8Bit());
    if (!qEnvironmentVariableIsSet("PIPEWIRE_RUNTIME_DIR") && was.exists(QStringLiteral("pipewire-0")))
        qputenv("PIPEWIRE_RUNTIME_DIR", runtime.toLocal8Bit());
}
} // namespace

void useTemporaryHomeForTheProcess()
{
    // Removed with the static objects at exit, and everything the tests wrote with it.
    static QTemporaryDir home(QDir::temp().filePath(QStringLiteral("kovra-test-home-XXXXXX")));
    if (!home.isValid())
        throw std::runtime_error("cannot create the test program's temporary home folder");
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        keepSessionServicesOf(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    for (const auto& [name, sub] : kVariables) {
        const QString folder = QDir(home.path()).filePath(QString::fromLatin1(sub));
        QDir().mkpath(folder);
        // The runtime folder (the app's instance lock and sockets) is the process's own too, and
        // private, as the XDG rules require.
        if (std::string_view(name) == "XDG_RUNTIME_DIR")
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QDir::cleanPath(folder).toLocal8Bit());
    }
    if (!qEnvironmentVariableIsSet("GST_REGISTRY"))
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_TEST_GST_REGISTRY));
    static const std::vector<uint16_t> ports = pinListenerPorts(); // for the whole process
    (void)ports;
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
    ports_ = pinListenerPorts();
}

void TempHome::useProductPorts() const
{
    const platform::Defaults settings = platform::Defaults::standard();
    for (const char* key : kPortSettings)
        settings.remove(key);
}

TempHome::~TempHome()
{
    {
        const std::lock_guard hold(portLock);
        sparePortSets.push_back(std::move(ports_));
    }
    for (const auto& [key, value] : saved_) {
        if (value)
            qputenv(key.constData(), *value);
        else
            qunsetenv(key.constData());
    }
}

} // namespace kovra::test
