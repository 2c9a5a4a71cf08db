#include "platform/window_system.h"

namespace kovra::platform {

void SimWindowSystem::grant(WindowId window, const std::function<void(WindowState&)>& edit)
{
    if (!grants)
        return;
    WindowState next = states_[window];
    edit(next);
    change(window, next);
}

void SimWindowSystem::setFullScreen(WindowId window, bool on)
{
    requests.push_back(on ? "fullscreen on" : "fullscreen off");
    grant(window, [on](WindowState& s) { s.fullScreen = on; });
}

void SimWindowSystem::minimize(WindowId window)
{
    requests.push_back("minimize");
    grant(window, [](WindowState& s) { s.minimized = true; });
    if (grants && active_ == window)
        active_.reset();
}

void SimWindowSystem::activate(WindowId window)
{
    requests.push_back("activate");
    grant(window, [](WindowState& s) { s.minimized = false; });
    if (grants)
        active_ = window;
}

void SimWindowSystem::setAbove(WindowId window, bool on)
{
    requests.push_back(on ? "above on" : "above off");
    grant(window, [on](WindowState& s) { s.above = on; });
}

void SimWindowSystem::setSticky(WindowId window, bool on)
{
    requests.push_back(on ? "sticky on" : "sticky off");
    grant(window, [on](WindowState& s) { s.sticky = on; });
}

std::optional<WindowState> SimWindowSystem::state(WindowId window)
{
    const auto it = states_.find(window);
    if (it == states_.end())
        return WindowState {};
    return it->second;
}

void SimWindowSystem::watch(WindowId window, StateHandler handler)
{
    handlers_[window] = std::move(handler);
}

void SimWindowSystem::forget(WindowId window)
{
    handlers_.erase(window);
}

void SimWindowSystem::change(WindowId window, WindowState next)
{
    const WindowState before = states_[window];
    states_[window] = next;
    if (before == next)
        return;
    const auto it = handlers_.find(window);
    if (it == handlers_.end())
        return;
    const StateHandler handler = it->second;
    handler(window, next);
}

void SimWindowSystem::switchDesktop(std::uint32_t desktop)
{
    if (desktop == desktop_)
        return;
    desktop_ = desktop;
    if (const auto handler = desktopHandler_)
        handler(desktop);
}

} // namespace kovra::platform
