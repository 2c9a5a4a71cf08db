#include "platform/window_server.h"

#include <algorithm>
#include <cmath>

namespace kovra::platform {

std::optional<std::vector<ServerWindow>> SimWindowServer::windows()
{
    std::lock_guard guard(lock_);
    if (unreadable_)
        return std::nullopt;
    return windows_;
}

std::optional<ServerWindow> SimWindowServer::window(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    for (const auto& w : windows_) {
        if (w.windowId == windowId)
            return w;
    }
    return std::nullopt;
}

std::optional<uint32_t> SimWindowServer::focusedWindow()
{
    std::lock_guard guard(lock_);
    return focused_;
}

std::optional<int32_t> SimWindowServer::processAt(double x, double y)
{
    std::lock_guard guard(lock_);
    for (const auto& w : windows_) {
        if (w.isOnScreen() && x >= w.frame.x && y >= w.frame.y && x < w.frame.x + w.frame.width
            && y < w.frame.y + w.frame.height)
            return w.processId;
    }
    return std::nullopt;
}

bool SimWindowServer::activate(uint32_t windowId)
{
    {
        std::lock_guard guard(lock_);
        requests_.push_back("activate " + std::to_string(windowId));
        auto it = std::find_if(
            windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
        if (it == windows_.end())
            return false;
        if (!activationGranted_)
            return true;
        ServerWindow w = *it;
        w.minimized = false;
        w.mapped = true;
        windows_.erase(it);
        windows_.insert(windows_.begin(), w);
        focused_ = windowId;
    }
    changed();
    return true;
}

bool SimWindowServer::moveResize(uint32_t windowId, const CaptureRect& frame)
{
    {
        std::lock_guard guard(lock_);
        requests_.push_back("moveResize " + std::to_string(windowId) + " " + std::to_string(int64_t(frame.x))
            + "," + std::to_string(int64_t(frame.y)) + " " + std::to_string(int64_t(frame.width)) + "x"
            + std::to_string(int64_t(frame.height)));
        auto it = std::find_if(
            windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
        if (it == windows_.end())
            return false;
        it->frame = frame;
        if (it->minimumSize) {
            it->frame.width = std::max(it->frame.width, double(it->minimumSize->first));
            it->frame.height = std::max(it->frame.height, double(it->minimumSize->second));
        }
    }
    changed();
    return true;
}

bool SimWindowServer::minimize(uint32_t windowId)
{
    {
        std::lock_guard guard(lock_);
        requests_.push_back("minimize " + std::to_string(windowId));
        auto it = std::find_if(
            windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
        if (it == windows_.end())
            return false;
        it->minimized = true;
        if (focused_ == windowId)
            focused_.reset();
    }
    changed();
    return true;
}

bool SimWindowServer::close(uint32_t windowId)
{
    {
        std::lock_guard guard(lock_);
        requests_.push_back("close " + std::to_string(windowId));
        auto it = std::find_if(
            windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
        if (it == windows_.end())
            return false;
        windows_.erase(it);
        if (focused_ == windowId)
            focused_.reset();
    }
    changed();
    return true;
}

bool SimWindowServer::toggleMaximized(uint32_t windowId)
{
    std::lock_guard guard(lock_);
    requests_.push_back("maximize " + std::to_string(windowId));
    return std::any_of(
        windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
}

bool SimWindowServer::sendPointer(uint32_t windowId, int type, double x, double y, int button)
{
    std::lock_guard guard(lock_);
    requests_.push_back("pointer " + std::to_string(windowId) + " " + std::to_string(type) + " "
        + std::to_string(int64_t(x)) + "," + std::to_string(int64_t(y)) + " " + std::to_string(button));
    return std::any_of(
        windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
}

bool SimWindowServer::sendKey(uint32_t windowId, uint8_t keycode, uint16_t state, bool press)
{
    std::lock_guard guard(lock_);
    requests_.push_back("key " + std::to_string(windowId) + " " + std::to_string(keycode) + " "
        + std::to_string(state) + (press ? " press" : " release"));
    return std::any_of(
        windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == windowId; });
}

void SimWindowServer::setChangeHandler(std::function<void()> handler)
{
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

void SimWindowServer::place(const ServerWindow& window)
{
    {
        std::lock_guard guard(lock_);
        auto it = std::find_if(
            windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowId == window.windowId; });
        if (it != windows_.end())
            *it = window;
        else
            windows_.insert(windows_.begin(), window);
    }
    changed();
}

void SimWindowServer::remove(uint32_t windowId)
{
    {
        std::lock_guard guard(lock_);
        std::erase_if(windows_, [&](const auto& w) { return w.windowId == windowId; });
    }
    changed();
}

void SimWindowServer::setActivationGranted(bool granted)
{
    std::lock_guard guard(lock_);
    activationGranted_ = granted;
}

void SimWindowServer::setUnreadable(bool unreadable)
{
    std::lock_guard guard(lock_);
    unreadable_ = unreadable;
}

std::vector<std::string> SimWindowServer::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

void SimWindowServer::changed()
{
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
    }
    if (handler)
        handler();
}

} // namespace kovra::platform
