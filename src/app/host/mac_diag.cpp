#include "app/host/mac_diag.h"

#include "app/account/cloud_endpoints.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QSysInfo>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <regex>

namespace kovra {

namespace MacDiag {

namespace {

const char* const kRedacted = "[redacted]";

std::string diagYesNo(bool value)
{
    return value ? "yes" : "no";
}

} // namespace

std::vector<std::string> knownSecrets(const platform::Defaults& defaults, std::vector<std::string> extra)
{
    for (const char* key : { "lan_secret_v1", "install_key_v1", "cloud.bearer" })
        if (auto value = defaults.string(key))
            extra.push_back(*value);
    std::erase_if(extra, [](const std::string& s) { return s.empty(); });
    return extra;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets)
{
    // Longest first, so a secret that contains another is removed whole.
    std::vector<std::string> ordered = secrets;
    std::sort(
        ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& secret : ordered) {
        if (secret.empty())
            continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
            text.replace(at, secret.size(), kRedacted);
    }
    // Tokens the app does not hold itself: JWTs (a base64url JSON header) and bearer credentials.
    static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*(\.[A-Za-z0-9_-]*)?)");
    static const std::regex bearer(R"((Bearer|bearer)\s+[A-Za-z0-9._~+/=-]+)");
    text = std::regex_replace(text, jwt, kRedacted);
    text = std::regex_replace(text, bearer, "$1 [redacted]");
    return text;
}

std::string json(const MacDiagSnapshot& s, const std::string& reason, const std::string& note,
    const std::vector<std::string>& secrets)
{
    const auto clean = [&](const std::string& text) { return scrub(text, secrets); };
    nlohmann::json log = nlohmann::json::array();
    for (const std::string& line : s.ringLines)
        if (line.find("keytrace:") == std::string::npos) // the key trace would carry typed passwords
            log.push_back(clean(line));
    nlohmann::json paste = nlohmann::json::array();
    for (const std::string& line : s.pasteTrail)
        paste.push_back(clean(line));
    const QCoreApplication* app = QCoreApplication::instance();
    nlohmann::json bundle {
        { "schema", kSchemaVersion },
        { "created", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() },
        { "reason", clean(reason) },
        { "note", clean(note) },
        { "platform", { { "os", "linux" }, { "kernel", QSysInfo::kernelVersion().toStdString() } } },
        { "device", { { "model", MacDiagDevice::modelID() } } },
        { "app",
            { { "name", app ? app->applicationName().toStdString() : std::string() },
                { "version", app ? app->applicationVersion().toStdString() : std::string() } } },
        { "host",
            { { "publishing", s.publishing }, { "viewers", s.viewers }, { "status", clean(s.status) },
                { "mode", s.mode }, { "lanIP", s.lanIP }, { "tailscaleIP", s.tailscaleIP },
                { "nodeIP", s.nodeIP }, { "serverNodeIP", s.serverNodeIP }, { "screenOK", s.screenOK },
                { "axOK", s.axOK }, { "relayOn", s.relayOn } } },
        { "log", log },
        { "paste", paste },
    };
    return bundle.dump();
}

std::string text(const MacDiagSnapshot& s)
{
    std::string out = "Kovra Desktop diagnostics\n";
    out += "publishing: " + diagYesNo(s.publishing) + "\nviewers: " + std::to_string(s.viewers) + "\nstatus: "
        + s.status + "\nmode: " + s.mode + "\nLAN address: " + (s.lanIP.empty() ? "none" : s.lanIP)
        + "\ntunnel address: " + (s.tailscaleIP.empty() ? "none" : s.tailscaleIP) + "\nnode address: "
        + s.nodeIP + "\nserver node address: " + (s.serverNodeIP.empty() ? "none" : s.serverNodeIP)
        + "\nscreen capture allowed: " + diagYesNo(s.screenOK) + "\ninput allowed: " + diagYesNo(s.axOK)
        + "\nrelay: " + (s.relayOn ? "on" : "off") + "\nmodel: " + MacDiagDevice::modelID() + "\n";
    // The paste trail names lengths, shapes and digests, never clipboard text.
    out += "paste trail:" + std::string(s.pasteTrail.empty() ? " none\n" : "\n");
    for (const std::string& line : s.pasteTrail)
        out += "  " + line + "\n";
    return out;
}

} // namespace MacDiag

namespace MacDiagDevice {

namespace {

std::string dmiFirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool dmiVirtualMachine(const std::string& product)
{
    for (const char* name : { "KVM", "QEMU", "VirtualBox", "VMware", "Virtual Machine", "Bochs", "HVM domU" })
        if (product.find(name) != std::string::npos)
            return true;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    for (int i = 0; i < 64 && std::getline(cpuinfo, line); ++i)
        if (line.rfind("flags", 0) == 0)
            return line.find(" hypervisor") != std::string::npos;
    return false;
}

} // namespace

std::string modelID()
{
    std::string product = dmiFirstLine("/sys/class/dmi/id/product_name");
    if (product.empty())
        product = "unknown";
    return dmiVirtualMachine(product) ? "VirtualMac " + product : product;
}

} // namespace MacDiagDevice

namespace MacDiagUpload {

namespace {

QCoro::Task<> uploadDiagBundle(
    std::string json, std::string reason, std::function<void(std::optional<std::string>)> done)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    std::optional<std::string> code;
    if (const auto url = endpoints.pairingUrl("/diagnostics")) {
        QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::seconds(20));
        const QCoreApplication* app = QCoreApplication::instance();
        request.setRawHeader("x-fb-device", QByteArray::fromStdString(deviceCredentialsSource()().deviceId));
        request.setRawHeader("x-fb-app", app ? app->applicationName().toUtf8() : QByteArray("kovra-desktop"));
        request.setRawHeader("x-fb-version", app ? app->applicationVersion().toUtf8() : QByteArray());
        request.setRawHeader("x-fb-platform", "linux");
        request.setRawHeader("x-fb-reason", QByteArray::fromStdString(reason));
        const CloudReply reply = co_await sendCloudRequest(request, QByteArray::fromStdString(json));
        if (reply.status == 200) {
            const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
            if (answer.is_object())
                if (const auto found = answer.find("code"); found != answer.end() && found->is_string())
                    code = found->get<std::string>();
        }
    }
    done(code);
}

} // namespace

void sendBundle(const std::string& json, const std::string& reason,
    std::function<void(std::optional<std::string>)> completion)
{
    auto task = uploadDiagBundle(json, reason, std::move(completion));
    (void)task;
}

} // namespace MacDiagUpload

} // namespace kovra
