// The AT-SPI caret reader's pure pieces on replies recorded from a Qt text field (role 61, the
// state words [1126177154, 0], extents answers), and a reader with no bus to find.
#include "platform/linux/atspi_caret_reader.h"

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

TEST(AtspiReplies, RolesStatesExtentsAndRangesReadAsTheCaretNeedsThem)
{
    const uint64_t lineEdit = atspi::stateBits({ 1126177154u, 0u }); // a focused, editable line field
    EXPECT_TRUE(atspi::hasState(lineEdit, atspi::stateFocused));
    EXPECT_TRUE(atspi::hasState(lineEdit, atspi::stateEditable));
    EXPECT_FALSE(atspi::hasState(lineEdit, atspi::stateMultiLine));
    EXPECT_TRUE(atspi::hasState(atspi::stateBits({ 0u, 1u }), 32)) << "the second word holds states 32-63";

    struct RoleCase {
        uint32_t role;
        uint64_t states;
        const char* name;
        bool textInput;
    };
    const uint64_t multiLine = uint64_t(1) << atspi::stateMultiLine;
    const uint64_t editable = uint64_t(1) << atspi::stateEditable;
    const RoleCase roles[] = {
        { atspi::roleText, lineEdit, "AXTextField", true },
        { atspi::roleText, multiLine, "AXTextArea", true },
        { atspi::roleEntry, 0, "AXTextField", true },
        { atspi::rolePasswordText, 0, "AXTextField", true },
        { atspi::roleComboBox, 0, "AXComboBox", true },
        { 43 /* push button */, 0, "", false },
        { 87 /* paragraph-like, editable */, editable, "", true },
    };
    for (const auto& c : roles) {
        EXPECT_EQ(atspi::roleName(c.role, c.states), c.name) << c.role;
        EXPECT_EQ(atspi::isTextInput(c.role, c.states), c.textInput) << c.role;
    }

    EXPECT_EQ(atspi::extentsBox(58, 60, 3, 14), (CaptureRect { 58, 60, 3, 14 }));
    EXPECT_EQ(atspi::extentsBox(0, 0, 0, 0), std::nullopt) << "an offset with no character";

    using Range = std::optional<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(atspi::selectionRange(3, std::nullopt), (Range { { 3, 0 } }));
    EXPECT_EQ(atspi::selectionRange(7, std::pair { 7, 2 }), (Range { { 2, 5 } })) << "selected backwards";
    EXPECT_EQ(atspi::selectionRange(4, std::pair { 4, 4 }), (Range { { 4, 0 } })) << "an empty selection";
    EXPECT_EQ(atspi::selectionRange(-1, std::nullopt), std::nullopt) << "no caret";

    // The characters read around a caret: 8 each side, within the text.
    using Span = std::pair<int32_t, int32_t>;
    EXPECT_EQ(atspi::aroundCaret(3, 11), (Span { 0, 11 }));
    EXPECT_EQ(atspi::aroundCaret(20, 40), (Span { 12, 28 }));
    EXPECT_EQ(atspi::aroundCaret(50, 40), (Span { 32, 40 })) << "a caret past the end stands at it";
    EXPECT_EQ(atspi::aroundCaret(-1, 0), (Span { 0, 0 }));
}

TEST(AtspiReplies, AReaderWithNoSessionBusSaysWhyAndReadsNothing)
{
    qunsetenv("AT_SPI_BUS_ADDRESS"); // the reader would go straight to that bus
    AtspiCaretReader reader("unix:path=/nonexistent/kovra-no-bus");
    EXPECT_NE(reader.unavailableReason().find("no session bus"), std::string::npos)
        << reader.unavailableReason();
    EXPECT_EQ(reader.focusedProcess(), 0);
    EXPECT_EQ(reader.application(1), nullptr);
}

} // namespace
} // namespace kovra::platform
