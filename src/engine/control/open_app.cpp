#include "engine/control/open_app.h"

#include "engine/control/front_window.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>

namespace kovra {
namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
            [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

QCoro::Task<void> OpenAppResponder::openAppAndFollow(Hooks hooks, std::string name)
{
    const auto& link = hooks.link;
    std::optional<std::filesystem::path> target;
    if (auto entry = hooks.allowedApp ? hooks.allowedApp(name) : std::nullopt) {
        target = entry->path;
    } else {
        for (const auto& app : hooks.workspace->runningApplications()) {
            if (!app.name || !sameIgnoringCase(*app.name, name))
                continue;
            if (app.bundlePath) {
                link.plog(
                    "openApp '" + name + "' — not in the catalog, but running; using its own bundle URL");
                target = app.bundlePath;
            }
            break;
        }
    }
    if (!target) {
        link.plog("openApp '" + name + "' REFUSED (not in this host's app catalog and not running)");
        co_return;
    }
    if (auto failure = hooks.workspace->open(*target)) {
        link.plog("openApp '" + name + "' failed: " + *failure);
        co_return;
    }
    link.plog("openApp '" + name + "' — launching + following its display");
    try {
        co_await parlane::taskSleep(hooks.followDelaySeconds);
    } catch (const std::exception&) {
        // a cancelled wait goes on all the same
    }
    auto display = FrontWindow::displayOfFrontWindow(*hooks.workspace, name);
    const uint32_t captured = hooks.capturedDisplayID ? hooks.capturedDisplayID() : 0;
    if (!display) {
        link.plog("openApp follow: no window found for " + name + " (staying on display "
            + std::to_string(captured) + ")");
        co_return;
    }
    if (*display == captured)
        co_return;
    try {
        co_await hooks.switchDisplay(*display);
    } catch (const std::exception& e) {
        link.plog(std::string("openApp follow: display switch failed: ") + e.what());
        co_return;
    }
    if (hooks.clearFocusOverride)
        hooks.clearFocusOverride();
    if (hooks.sendDisplays)
        co_await hooks.sendDisplays("update");
    link.plog("openApp follow: switched capture to display " + std::to_string(*display) + " for " + name);
}

} // namespace kovra
