// Sim event poster: records what it is given and answers desktop facts the test sets.
#pragma once

#include "platform/event_poster.h"

#include <map>
#include <mutex>

namespace kovra::platform {

class SimEventPoster final : public EventPoster {
public:
    struct Posted {
        InputEvent event;
        int64_t marker = 0;
    };

    SimEventPoster();

    bool post(const InputEvent& event, int64_t marker) override;
    bool trusted() override;
    std::optional<DesktopPoint> pointerLocation() override;
    uint32_t mainDisplay() override;
    std::optional<DesktopRect> displayBounds(uint32_t display) override;
    uint64_t heldFlags() override;
    std::optional<Keystroke> keystrokeFor(char32_t c) override;
    void renewKeySource() override;
    FrontApplication frontmostApplication() override;
    std::vector<DesktopWindow> windowsAt(DesktopPoint point) override;
    std::optional<Workspaces> workspaces() override;
    bool showWorkspace(int index) override;

    // Scripting and reading back.
    std::vector<Posted> posted();
    void clearPosted();
    void setTrusted(bool trusted);
    void setDisplay(uint32_t display, DesktopRect bounds, bool main = false);
    void setHeldFlags(uint64_t flags);
    void setFrontmost(FrontApplication front);
    void setWindows(std::vector<DesktopWindow> windows);
    int renewedKeySources();
    /// Workspaces offered (nullopt: none, the default); a granted switch changes the current one.
    void setWorkspaces(std::optional<Workspaces> workspaces);

private:
    std::mutex mutex_;
    std::vector<Posted> posted_;
    bool trusted_ = true;
    std::map<uint32_t, DesktopRect> displays_;
    uint32_t main_ = 1;
    DesktopPoint pointer_ {};
    uint64_t heldFlags_ = 0;
    FrontApplication front_ {};
    std::vector<DesktopWindow> windows_;
    int renewed_ = 0;
    std::optional<Workspaces> workspaces_;
};

} // namespace kovra::platform
