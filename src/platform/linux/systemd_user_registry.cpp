#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "platform/service_registry.h"

#include <cctype>
#include <filesystem>

namespace kovra::platform {

namespace {

// A unit name is one path component of safe characters: it goes into a path and a command line.
bool usableName(const std::string& unit)
{
    if (unit.empty() || unit.size() > 200 || unit.find(".service") == std::string::npos)
        return false;
    for (char c : unit) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@'))
            return false;
    }
    return unit.front() != '.';
}

ProcessResult systemctl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "--user");
    return runProcess({ "systemctl", std::move(arguments) }, std::chrono::seconds(10), 1 << 16);
}

std::string said(const ProcessResult& r)
{
    std::string text = r.standardError.empty() ? r.standardOutput : r.standardError;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "systemctl exited with " + std::to_string(r.status.code) : text;
}

class SystemdUserRegistry final : public ServiceRegistry {
public:
    ServiceStatus status(const std::string& unit) override
    {
        if (!usableName(unit))
            return ServiceStatus::notFound;
        try {
            const auto r = systemctl({ "is-enabled", unit });
            std::string word = r.standardOutput.substr(0, r.standardOutput.find('\n'));
            if (word == "enabled" || word == "enabled-runtime" || word == "linked")
                return ServiceStatus::enabled;
            if (word == "disabled" || word == "not-found" || word.empty())
                return ServiceStatus::notRegistered;
            if (word == "masked" || word == "masked-runtime")
                return ServiceStatus::requiresApproval; // the user turned it off on purpose
            return ServiceStatus::unknown;
        } catch (const ProcessError&) {
            return ServiceStatus::unknown;
        }
    }

    bool registerUnit(const std::string& unit, const std::string& text, std::string* error) override
    {
        if (!usableName(unit)) {
            *error = "not a unit name: " + unit;
            return false;
        }
        const auto folder = Paths::config().parent_path() / "systemd" / "user";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (!writeFileAtomically(folder / unit, text)) {
            *error = "could not write " + (folder / unit).string();
            return false;
        }
        try {
            systemctl({ "daemon-reload" });
            const auto r = systemctl({ "enable", "--now", unit });
            if (!r.status.succeeded()) {
                *error = said(r);
                return false;
            }
            return true;
        } catch (const ProcessError& e) {
            *error = e.what();
            return false;
        }
    }

    bool unregisterUnit(const std::string& unit, std::string* error) override
    {
        if (!usableName(unit)) {
            *error = "not a unit name: " + unit;
            return false;
        }
        try {
            const auto r = systemctl({ "disable", "--now", unit });
            if (!r.status.succeeded()) {
                *error = said(r);
                return false;
            }
            return true;
        } catch (const ProcessError& e) {
            *error = e.what();
            return false;
        }
    }
};

} // namespace

std::unique_ptr<ServiceRegistry> createSystemdUserRegistry()
{
    return std::make_unique<SystemdUserRegistry>();
}

} // namespace kovra::platform
