// The element tree of this app's own windows, read from its Qt widgets on the main thread: each
// visible top-level widget is an AXWindow, its visible child widgets follow in order, with roles
// from their kind, the title from their text, the identifier from their object name (the
// "kovra.access.…" names), frames in desktop coordinates; a window's menu bar is the app's
// AXMenuBar. Other processes' trees come from `others` (the accessibility bus's backend). Presses
// go to buttons, actions and menus; PersonOnlyButton answers that the action is unsupported.
#pragma once

#include "platform/window_elements.h"

#include <QPointer>

#include <map>
#include <memory>

class QObject;

namespace kovra {

class OwnElements final : public platform::WindowElements {
public:
    OwnElements(int32_t ownPid, std::shared_ptr<platform::WindowElements> others);

    std::optional<platform::UIElement> hitTest(int32_t pid, double x, double y, int& error) override;
    std::optional<platform::UIElement> element(uint64_t id) override;
    int press(uint64_t id) override;
    bool trusted(int32_t pid) override;
    std::optional<uint64_t> application(int32_t pid) override;
    int read(uint64_t id, platform::ElementReading& out) override;
    std::optional<uint64_t> related(uint64_t id, const std::string& attribute) override;
    int perform(uint64_t id, const std::string& action) override;
    int setText(uint64_t id, const std::string& attribute, const std::string& text) override;
    int setFlag(uint64_t id, const std::string& attribute, bool value) override;
    std::optional<std::pair<int32_t, platform::UIElement>> elementAt(double x, double y) override;
    int setApplicationFlag(int32_t pid, const std::string& attribute, bool value) override;
    std::string refusal(int32_t pid) override;
    std::optional<std::string> windowText(int32_t pid) override;

private:
    static constexpr uint64_t kOwnBit = 0x4000'0000'0000'0000ULL;
    bool own(uint64_t id) const { return id == appId() || (id & kOwnBit) == kOwnBit; }
    uint64_t appId() const { return 0xB000'0000'0000'0000ULL; }
    uint64_t idOf(QObject* object);
    QObject* objectOf(uint64_t id) const;
    std::vector<QObject*> childrenOf(QObject* object) const;
    platform::UIElement describe(QObject* object, uint64_t id);

    int32_t ownPid_;
    std::shared_ptr<platform::WindowElements> others_;
    std::map<uint64_t, QPointer<QObject>> objects_;
    std::map<QObject*, uint64_t> ids_;
    uint64_t next_ = 1;
};

} // namespace kovra
