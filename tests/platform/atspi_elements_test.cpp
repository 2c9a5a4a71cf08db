// The pure pieces of the accessibility bus's element backend: AT-SPI roles (with the states and
// the parent's role that change them) as element roles, enabled states, action names as element
// actions and back, and the tail of a text.
#include "platform/linux/atspi_bus.h"
#include "platform/linux/atspi_window_elements.h"

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

TEST(AtspiElementPieces, RolesAsTheElementVerbsNameThem)
{
    const uint64_t editable = uint64_t(1) << atspi::stateEditable;
    const uint64_t multiLine = uint64_t(1) << atspi::stateMultiLine;
    struct Case {
        uint32_t role;
        uint64_t states;
        std::optional<uint32_t> parent;
        const char* name;
    };
    const Case cases[] = {
        { 43, 0, std::nullopt, "AXButton" },
        { 62, 0, std::nullopt, "AXCheckBox" }, // a toggle button
        { atspi::roleComboBox, 0, std::nullopt, "AXPopUpButton" },
        { atspi::roleComboBox, editable, std::nullopt, "AXComboBox" },
        { atspi::roleText, 0, std::nullopt, "AXTextField" },
        { atspi::roleText, multiLine, std::nullopt, "AXTextArea" },
        { atspi::rolePasswordText, 0, std::nullopt, "AXTextField" },
        { atspi::roleTerminal, 0, std::nullopt, "AXTextArea" },
        { atspi::roleMenuItem, 0, atspi::roleMenuBar, "AXMenuBarItem" }, // Qt's menu bar items
        { atspi::roleMenu, 0, atspi::roleMenuBar, "AXMenuBarItem" }, // GTK's
        { atspi::roleMenu, 0, 41u, "AXMenuItem" }, // a submenu inside a menu
        { atspi::roleMenuItem, 0, 41u, "AXMenuItem" },
        { 41, 0, std::nullopt, "AXMenu" },
        { atspi::roleMenuBar, 0, std::nullopt, "AXMenuBar" },
        { 23, 0, std::nullopt, "AXWindow" },
        { 16, 0, std::nullopt, "AXWindow" }, // a dialog
        { 29, 0, std::nullopt, "AXStaticText" },
        { 37, 0, std::nullopt, "AXTab" },
        { 32, 0, std::nullopt, "AXRow" },
        { 20, 0, std::nullopt, "AXGroup" },
        { 1000, 0, std::nullopt, "AXUnknown" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(atspi::axRole(c.role, c.states, c.parent), c.name) << c.role;
    EXPECT_TRUE(atspi::nameIsValue(29)) << "a label's name is its text";
    EXPECT_FALSE(atspi::nameIsValue(43));

    // Qt sets only SENSITIVE, GTK both; neither is a disabled control.
    EXPECT_TRUE(atspi::enabledState(atspi::stateBits({ 1124075776u, 0u }))) << "a Qt push button";
    EXPECT_TRUE(atspi::enabledState(uint64_t(1) << atspi::stateEnabled));
    EXPECT_FALSE(atspi::enabledState(uint64_t(1) << atspi::stateShowing));
}

TEST(AtspiElementPieces, ActionNamesBecomeElementActionsAndBack)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(atspi::axActions({ "Press", "SetFocus" }), (Names { "AXPress", "SetFocus" })) << "Qt's button";
    EXPECT_EQ(atspi::axActions({ "click" }), (Names { "AXPress" })) << "GTK's button";
    EXPECT_EQ(atspi::axActions({ "Popup context menu" }), (Names { "AXShowMenu" })) << "VTE's terminal";
    EXPECT_EQ(atspi::axActions({ "SetFocus", "Increase", "Decrease" }),
        (Names { "SetFocus", "AXIncrement", "AXDecrement" }))
        << "Qt's slider";
    EXPECT_EQ(atspi::axActions({ "activate", "click", "" }), (Names { "AXPress" }))
        << "one press, no empty name";

    EXPECT_EQ(atspi::actionIndex({ "SetFocus", "Press" }, "AXPress"), std::optional(1));
    EXPECT_EQ(atspi::actionIndex({ "ShowMenu" }, "AXShowMenu"), std::optional(0));
    EXPECT_EQ(atspi::actionIndex({ "SetFocus", "Press" }, "setfocus"), std::optional(0))
        << "a program's own name";
    EXPECT_EQ(atspi::actionIndex({ "Popup context menu" }, "AXPress"), std::nullopt)
        << "a terminal is not pressed by its context menu";
    EXPECT_EQ(atspi::actionIndex({}, "AXPress"), std::nullopt);

    using Span = std::pair<int32_t, int32_t>;
    EXPECT_EQ(atspi::tailRange(10000, 4000), (Span { 6000, 10000 }));
    EXPECT_EQ(atspi::tailRange(38, 4000), (Span { 0, 38 }));
    EXPECT_EQ(atspi::tailRange(-1, 4000), (Span { 0, 0 }));
}

} // namespace
} // namespace kovra::platform
