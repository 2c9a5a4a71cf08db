// Other programs' controls over AT-SPI, the desktop's accessibility bus: each program that exposes
// its widgets there (Qt, GTK, VTE terminals, Chromium and Electron once asked) is an application
// element whose children are its windows and its menu bar; roles, states, names, extents, actions,
// editable text and values are read and set through the Accessible, Component, Action, Text,
// EditableText and Value interfaces. The pure pieces (roles, states, action names) are apart so
// they can be checked without a bus.
#pragma once

#include "platform/window_elements.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

namespace atspi {
class Bus;
/// The element role ("AXButton", "AXMenuBarItem", …) of an AT-SPI role, its states and, for menus
/// and their items, the role of its parent (an item of a menu bar is a menu bar item).
std::string axRole(uint32_t role, uint64_t states, std::optional<uint32_t> parentRole);
/// Whether the role's name is the element's value rather than its title (labels, static text).
bool nameIsValue(uint32_t role);
/// Enabled: the ENABLED or the SENSITIVE state (toolkits set one or both).
bool enabledState(uint64_t states);
/// The element actions of AT-SPI action names, in order and without repeats: a press ("press",
/// "click", "activate", "toggle", "jump") is "AXPress", a menu ("showmenu", "show menu", "menu",
/// "popup context menu") "AXShowMenu", "increase"/"decrease" "AXIncrement"/"AXDecrement"; other
/// names stay as the program gives them.
std::vector<std::string> axActions(const std::vector<std::string>& names);
/// The index of the AT-SPI action that runs an element action (or a program's own action name,
/// matched without regard to case); none when the element has none.
std::optional<int> actionIndex(const std::vector<std::string>& names, const std::string& action);
/// [start, count): the last `keep` characters of a text of `count` characters.
std::pair<int32_t, int32_t> tailRange(int32_t count, int32_t keep);
} // namespace atspi

class AtspiWindowElements final : public WindowElements {
public:
    struct Options {
        /// The session bus to find the accessibility bus through (empty: the process's own).
        std::string sessionBusAddress;
        /// The process owning what is on top at a desktop point (for point lookups); without it
        /// the programs' windows are asked in turn.
        std::function<std::optional<int32_t>(double x, double y)> processAt;
        /// The top-level window of a process at a desktop point (the hit element's window).
        std::function<std::optional<uint32_t>(int32_t pid, double x, double y)> windowAt;
        /// Where the desktop's earlier accessibility switch is kept while this process has it on.
        std::string switchStateFile;
        /// Time limit of each call to a program, in milliseconds.
        int timeoutMs = 1500;
    };

    /// Needs a QCoreApplication. A switch state file left by an earlier run is put back at once.
    explicit AtspiWindowElements(Options options);
    ~AtspiWindowElements() override;

    std::optional<UIElement> hitTest(int32_t pid, double x, double y, int& error) override;
    std::optional<UIElement> element(uint64_t id) override;
    int press(uint64_t id) override;
    bool trusted(int32_t pid) override;
    std::optional<uint64_t> application(int32_t pid) override;
    int read(uint64_t id, ElementReading& out) override;
    std::optional<uint64_t> related(uint64_t id, const std::string& attribute) override;
    int perform(uint64_t id, const std::string& action) override;
    int setText(uint64_t id, const std::string& attribute, const std::string& text) override;
    int setFlag(uint64_t id, const std::string& attribute, bool value) override;
    std::optional<std::pair<int32_t, UIElement>> elementAt(double x, double y) override;
    /// "AXManualAccessibility" true turns the desktop's accessibility switch (org.a11y.Status
    /// IsEnabled) on, after noting its earlier value in the state file.
    int setApplicationFlag(int32_t pid, const std::string& attribute, bool value) override;
    std::string refusal(int32_t pid) override;
    std::optional<std::string> windowText(int32_t pid) override;

    /// Puts the desktop's accessibility switch back as it was before this process turned it on.
    void restoreSwitch();

private:
    struct Ref {
        QString bus;
        QString path;
    };
    std::shared_ptr<atspi::Bus> bus();
    uint64_t intern(const QString& bus, const QString& path);
    std::optional<Ref> refOf(uint64_t id) const;
    std::optional<uint64_t> menuBarOf(const atspi::Bus& bus, const QString& app);
    std::vector<uint64_t> windowsOf(const atspi::Bus& bus, const QString& app, int* error);
    int readRef(const atspi::Bus& bus, uint64_t id, const Ref& ref, ElementReading& out);
    std::optional<uint64_t> activeWindow(const atspi::Bus& bus, const QString& app);

    Options options_;
    mutable std::mutex lock_;
    std::shared_ptr<atspi::Bus> bus_;
    std::chrono::steady_clock::time_point busCheckedAt_ {};
    bool busAnswers_ = false;
    std::string busReason_;
    std::map<std::pair<QString, QString>, uint64_t> ids_;
    std::map<uint64_t, Ref> refs_;
    uint64_t next_ = 1;
    std::map<int32_t, QString> appBus_; // process → its connection on the bus
    std::map<QString, std::pair<std::chrono::steady_clock::time_point, std::optional<uint64_t>>> menuBars_;
    std::mutex switchLock_;
};

} // namespace kovra::platform
