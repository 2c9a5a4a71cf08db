#include "app/services/capture_gate.h"

#include "app/shell/launch_switches.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "platform/system_info.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <unistd.h>

namespace kovra::CaptureGate {

namespace {

// A presence tool that never ends is a refusal, not a launch that hangs for good.
constexpr std::chrono::seconds kPresenceLimit { 300 };

std::set<std::string> listSetting(const char* key)
{
    std::set<std::string> out;
    const std::string text = platform::Defaults::standard().string(key).value_or("");
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, end - at);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty())
            out.insert(item);
        at = end + 1;
    }
    return out;
}

std::filesystem::path presenceTool()
{
    return platform::Paths::home() / ".local/bin/hands-off-check";
}

} // namespace

CaptureVerdict check()
{
    static const std::string variable = kRunVariable;
    const char* run = std::getenv(kRunVariable);
    if (!run || !*run)
        return { false,
            "this process was not started by the capture harness (" + variable
                + " is not set); start a run with: kovra-capture run kovra-desktop <job>" };
    if (!isRig())
        return { false, "this computer is not the Rig; capture runs only there" };
    if (!liveRun(run))
        return { false, variable + " names no live capture run on this computer" };
    return unattended();
}

bool isRig()
{
    const platform::SystemInfo system;
    // The model as the machine reports it (its DMI product name, "Linux" when it has none).
    if (!listSetting(kRigModelsKey).contains(system.modelIdentifier()))
        return false;
    const auto uuid = system.machineId();
    const auto uuids = listSetting(kRigUUIDsKey);
    return uuid && uuids.contains(*uuid);
}

std::filesystem::path runDir(const std::string& run)
{
    return platform::Paths::home() / ".kovra-capture/runs" / run;
}

bool liveRun(const std::string& run)
{
    static const std::regex name(R"(^[\w.-]+$)");
    // "." and ".." would name the runs folder or its parent, not a run.
    if (!std::regex_match(run, name) || run == "." || run == "..")
        return false;
    const auto folder = runDir(run);
    std::error_code error;
    return std::filesystem::exists(folder / "request.json", error)
        && !std::filesystem::exists(folder / "result.json", error);
}

CaptureVerdict unattended()
{
    const auto tool = presenceTool();
    std::error_code error;
    if (!std::filesystem::is_regular_file(tool, error) || ::access(tool.c_str(), X_OK) != 0)
        return { false, "hands-off-check is not installed, so presence cannot be read" };
    platform::ProcessSpec job { .program = tool.string() };
    job.environment = platform::currentEnvironment();
    (*job.environment)["HANDS_OFF_GRACE"] = "30";
    job.standardOutput = platform::ChildOutput::discard;
    job.standardError = platform::ChildOutput::discard;
    platform::ProcessResult result;
    try {
        result = platform::runProcess(job, kPresenceLimit, 0);
    } catch (const platform::ProcessError& failure) {
        return { false, std::string("hands-off-check failed (") + failure.what() + ")" };
    }
    if (result.timedOut)
        return { false, "hands-off-check failed (it did not end within 300 seconds)" };
    if (!result.status.succeeded()) {
        const int code = result.status.exited ? result.status.code : 128 + result.status.signal;
        return { false, "someone is at this computer (hands-off-check exit " + std::to_string(code) + ")" };
    }
    if (screenSharingWatching())
        return { false,
            "a VNC session is watching this computer, or the TCP connection table could not be read" };
    return { true, {} };
}

std::optional<std::string> netstatText(const std::optional<std::vector<platform::TcpSocketRow>>& rows)
{
    if (!rows)
        return std::nullopt;
    std::string text = "Active Internet connections (servers and established)\n"
                       "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n";
    for (const auto& row : *rows) {
        char line[256];
        std::snprintf(line, sizeof line, "tcp        0      0 %-23s %-23s %s\n", row.local.c_str(),
            row.foreign.c_str(), row.state.c_str());
        text += line;
    }
    return text;
}

bool screenSharingWatching()
{
    // The kernel's TCP table read directly; a table that cannot be read counts as watching.
    const auto text = netstatText(platform::ProcessTable::tcpSockets());
    return screenSharingVerdict(text ? 0 : 1, true, text.value_or(std::string()));
}

bool screenSharingVerdict(int status, bool normalExit, const std::string& text)
{
    if (status != 0 || !normalExit)
        return true;
    if (text.find("Active Internet connections") == std::string::npos
        || text.find("Foreign Address") == std::string::npos)
        return true;
    // VNC servers listen on 5900 plus their display number.
    static const std::regex watched(R"([.:]59[0-9][0-9][ \t]+\S+[ \t]+ESTABLISHED)");
    return std::regex_search(text, watched);
}

int guarded(const QStringList& arguments, const QString& name, const std::function<int(const QString&)>& job)
{
    const CaptureVerdict verdict = check();
    if (!verdict.ok) {
        std::fprintf(stderr, "capture refused: %s\n", verdict.why.c_str());
        return 9;
    }
    const auto folder = LaunchSwitches::valueAfter(arguments, name);
    if (!folder || folder->startsWith(QLatin1String("--"))) {
        std::fprintf(stderr, "usage: %s <dir>\n", qUtf8Printable(name));
        return 2;
    }
    return job(*folder);
}

} // namespace kovra::CaptureGate
