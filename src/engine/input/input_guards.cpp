#include "engine/input/input_guards.h"

#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>

namespace kovra {

namespace {

struct YieldState {
    std::mutex lock;
    std::chrono::steady_clock::time_point cachedAt {};
    bool cached = false;
    GlideState cache;
    std::optional<std::string> reason;
    int readings = 0;
};

YieldState& yieldState()
{
    static YieldState s;
    return s;
}

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

} // namespace

GlideState PointerYield::readGlideFiles(
    const std::filesystem::path& home, std::filesystem::file_time_type now)
{
    for (const char* file : { "link-sender.json", "link-receiver.json" }) {
        const auto path = home / ".screenwimble" / file;
        std::error_code ec;
        const auto modified = std::filesystem::last_write_time(path, ec);
        if (ec || !(now - modified < std::chrono::seconds(30))) {
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            continue;
        }
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_object()) {
            continue;
        }
        const auto state = json.find("state");
        const auto holds = json.find("holds_pointer");
        if (state == json.end() || !state->is_string() || state->get<std::string>() != "alive") {
            continue;
        }
        if (holds == json.end() || !holds->is_boolean() || !holds->get<bool>()) {
            continue;
        }
        const bool sender = std::string(file).find("sender") != std::string::npos;
        return { true,
            std::string("ScreenWimble is ") + (sender ? "gliding away from" : "gliding to") + " this computer" };
    }
    return {};
}

GlideState PointerYield::glideHoldsPointer()
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(yieldState().lock);
        if (yieldState().cached && now - yieldState().cachedAt < std::chrono::seconds(1)) {
            return yieldState().cache;
        }
    }
    const GlideState answer
        = readGlideFiles(platform::Paths::home(), std::filesystem::file_time_type::clock::now());
    std::lock_guard lock(yieldState().lock);
    ++yieldState().readings;
    yieldState().cached = true;
    yieldState().cachedAt = now;
    yieldState().cache = answer;
    return answer;
}

bool PointerYield::shouldYieldPointer(const std::function<void(const std::string&)>& log)
{
    const GlideState state = glideHoldsPointer();
    std::string line;
    {
        std::lock_guard lock(yieldState().lock);
        auto& reason = yieldState().reason;
        if (!state.yielding) {
            if (reason) {
                reason.reset();
                line = "input: glide ended — pointer injection resumed";
            }
        } else if (!reason) {
            reason = state.why;
            line = "input: YIELDING pointer — " + state.why
                + " (REQ-20260819-049; resumes when the glide ends)";
        }
    }
    if (!line.empty()) {
        log(line);
    }
    return state.yielding;
}

std::optional<std::string> PointerYield::yieldReason()
{
    std::lock_guard lock(yieldState().lock);
    return yieldState().reason;
}

void PointerYield::resetForTest()
{
    std::lock_guard lock(yieldState().lock);
    yieldState().cached = false;
    yieldState().readings = 0;
}

int PointerYield::readingsForTest()
{
    std::lock_guard lock(yieldState().lock);
    return yieldState().readings;
}

std::optional<AppCatalogEntry> allowedApp(const std::string& name, const AppCatalog& catalog)
{
    const auto first = name.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos || !catalog) {
        return std::nullopt;
    }
    const auto last = name.find_last_not_of(" \t\r\n\v\f");
    const std::string q = lowered(name.substr(first, last - first + 1));
    for (const auto& entry : catalog()) {
        if (lowered(entry.name) == q || lowered(entry.path) == q) {
            return entry;
        }
    }
    return std::nullopt;
}

const std::set<std::string>& ConsentPrompt::ownerNames()
{
    static const std::set<std::string> names { "AuthorizationPromptService", "EscrowSecurityAlert",
        "UserNotificationCenter", "SecurityAgent", "coreautha", "universalAccessAuthWarn",
        "LocalAuthenticationRemoteService", "AuthenticationServicesAgent" };
    return names;
}

const std::set<std::string>& ConsentPrompt::bundleIDs()
{
    static const std::set<std::string> ids { "com.apple.tcc.AuthorizationPromptService",
        "com.apple.EscrowSecurityAlert", "com.apple.UserNotificationCenter", "com.apple.SecurityAgent",
        "com.apple.coreautha", "com.apple.LocalAuthentication.UIAgent",
        "com.apple.accessibility.universalAccessAuthWarn" };
    return ids;
}

const std::string& ConsentPrompt::message()
{
    static const std::string text
        = "This prompt takes only the keyboard: Return presses the highlighted "
          "button, Esc cancels, Tab moves between buttons.";
    return text;
}

bool ConsentPrompt::Latch::admit(int number, double now)
{
    if (last && last->first == number && now - last->second < quietSeconds) {
        return false;
    }
    last = std::make_pair(number, now);
    return true;
}

bool ConsentPrompt::isPromptOwner(const Window& w)
{
    return ownerNames().count(w.owner) || (w.bundle && bundleIDs().count(*w.bundle));
}

std::optional<ConsentPrompt::Window> ConsentPrompt::prompt(
    platform::DesktopPoint p, const std::vector<Window>& windows)
{
    for (const auto& w : windows) {
        const auto& b = w.bounds;
        if (!(b.width > 0) || !(b.height > 0)) {
            continue;
        }
        if (p.x < b.x || p.y < b.y || p.x >= b.x + b.width || p.y >= b.y + b.height) {
            continue;
        }
        if (isPromptOwner(w)) {
            return w;
        }
        if (w.layer >= 0 && w.layer <= clickTakingLayerCeiling) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace kovra
