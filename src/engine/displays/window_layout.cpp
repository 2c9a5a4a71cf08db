#include "engine/displays/window_layout.h"

#include "parlane/support/continuation.h"
#include "parlane/support/serial_queue.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kovra {

namespace {

parlane::SerialQueue& layoutQueue()
{
    static parlane::SerialQueue queue("kovra.windowlayout");
    return queue;
}

// Each ordinary application's on-screen windows in a stable order (the server's creation order),
// so an index means the same window from snapshot to restore while nothing opened or closed.
std::map<int32_t, std::vector<platform::WindowInfo>> windowsByApp(platform::Workspace& workspace)
{
    std::set<int32_t> regular;
    for (const auto& app : workspace.runningApplications()) {
        if (app.regular)
            regular.insert(app.processId);
    }
    std::map<int32_t, std::vector<platform::WindowInfo>> byApp;
    for (const auto& w : workspace.onScreenWindows()) {
        if (!w.owningApplication || w.windowLayer != 0 || !regular.count(w.owningApplication->processId))
            continue;
        byApp[w.owningApplication->processId].push_back(w);
    }
    for (auto& [pid, windows] : byApp)
        std::sort(windows.begin(), windows.end(),
            [](const auto& a, const auto& b) { return a.windowId < b.windowId; });
    return byApp;
}

} // namespace

std::vector<WindowLayout::Saved> WindowLayout::snapshotBlocking(platform::Workspace& workspace)
{
    std::vector<Saved> out;
    for (const auto& [pid, windows] : windowsByApp(workspace)) {
        for (size_t i = 0; i < windows.size(); ++i)
            out.push_back({ pid, int(i), windows[i].title.value_or(""), windows[i].frame });
    }
    return out;
}

std::optional<platform::CaptureRect> WindowLayout::placeOnto(
    const platform::CaptureRect& frame, const platform::CaptureRect& from, const platform::CaptureRect& to)
{
    const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
    if (cx < from.x || cy < from.y || cx >= from.x + from.width || cy >= from.y + from.height)
        return std::nullopt;
    platform::CaptureRect out;
    out.width = std::min(frame.width, to.width);
    out.height = std::min(frame.height, to.height);
    out.x = to.x + std::clamp(frame.x - from.x, 0.0, to.width - out.width);
    out.y = to.y + std::clamp(frame.y - from.y, 0.0, to.height - out.height);
    return out;
}

int WindowLayout::moveOntoBlocking(
    platform::Workspace& workspace, const platform::CaptureRect& from, const platform::CaptureRect& to)
{
    int moved = 0;
    for (const auto& [pid, windows] : windowsByApp(workspace)) {
        for (const auto& w : windows) {
            if (const auto frame = placeOnto(w.frame, from, to);
                frame && workspace.moveResizeWindow(w.windowId, *frame))
                ++moved;
        }
    }
    return moved;
}

std::vector<std::optional<size_t>> WindowLayout::match(
    const std::vector<Saved>& saved, const std::vector<std::string>& titles)
{
    std::vector<bool> taken(titles.size(), false);
    std::vector<std::optional<size_t>> out;
    for (const auto& s : saved) {
        std::optional<size_t> pick;
        if (!s.title.empty()) {
            for (size_t i = 0; i < titles.size(); ++i) {
                if (!taken[i] && titles[i] == s.title) {
                    pick = i;
                    break;
                }
            }
        }
        if (!pick && s.index >= 0 && size_t(s.index) < titles.size() && !taken[size_t(s.index)])
            pick = size_t(s.index);
        if (pick)
            taken[*pick] = true;
        out.push_back(pick);
    }
    return out;
}

bool WindowLayout::inPlace(const platform::CaptureRect& now, const platform::CaptureRect& saved)
{
    return std::fabs(now.x - saved.x) < 2 && std::fabs(now.y - saved.y) < 2
        && std::fabs(now.width - saved.width) < 2 && std::fabs(now.height - saved.height) < 2;
}

WindowLayout::Restored WindowLayout::restoreBlocking(
    platform::Workspace& workspace, const std::vector<Saved>& saved)
{
    Restored result;
    if (saved.empty())
        return result;
    std::map<int32_t, std::vector<Saved>> groups;
    for (const auto& s : saved)
        groups[s.pid].push_back(s);
    auto current = windowsByApp(workspace);
    for (const auto& [pid, records] : groups) {
        const auto it = current.find(pid);
        if (it == current.end()) {
            result.missing += int(records.size());
            continue;
        }
        const auto& windows = it->second;
        std::vector<std::string> titles;
        for (const auto& w : windows)
            titles.push_back(w.title.value_or(""));
        const auto matches = match(records, titles);
        for (size_t i = 0; i < records.size(); ++i) {
            if (!matches[i]) {
                ++result.missing;
                continue;
            }
            const auto& window = windows[*matches[i]];
            if (inPlace(window.frame, records[i].frame))
                continue;
            workspace.moveResizeWindow(window.windowId, records[i].frame);
            ++result.moved;
        }
    }
    return result;
}

QCoro::Task<WindowLayout::Restored> WindowLayout::restore(
    std::shared_ptr<platform::Workspace> workspace, std::vector<Saved> saved)
{
    if (!workspace) {
        const Restored none { 0, int(saved.size()) };
        co_return none;
    }
    const auto start = [workspace, saved](parlane::Continuation<Restored> done) {
        layoutQueue().async([workspace, saved, done] { done.resume(restoreBlocking(*workspace, saved)); });
    };
    auto result = co_await parlane::withContinuation<Restored>(start);
    co_return result;
}

} // namespace kovra
