// The text caret read for real: a private session bus starts the accessibility bus and its
// registry, a Qt text field exposes itself there, the reader finds its focus and caret, and a
// focus watcher over the desktop's feed reports that caret.
#include "engine/control/caret_feed.h"
#include "engine/publisher/focus_watcher.h"
#include "platform/accessibility.h"
#include "platform/process_runner.h"
#include "support/xvfb_test_main.h"
#include "xvfb/support/accessible_desktop.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(CaretReaderX11, ReadsTheFocusedFieldAndItsCaretOverTheAccessibilityBus)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb";
    test::AccessibleDesktop desktop;
    if (!desktop.start())
        GTEST_SKIP() << "no dbus-daemon or AT-SPI bus launcher";
    const auto& program = desktop.launch(KOVRA_TEST_TEXT_FIELD, { "3" });
    qunsetenv("AT_SPI_BUS_ADDRESS");
    auto reader = platform::openCaretReader(desktop.address);
    ASSERT_EQ(reader->unavailableReason(), "");
    const auto pid = static_cast<int32_t>(program.pid());
    ASSERT_TRUE(test::pumpDesktopUntil([&] { return reader->focusedProcess() == pid; }, 20s))
        << "the field never showed up focused on the accessibility bus";

    // The focused field as the key-landing check reads it: length, caret, the characters around it.
    const auto read = std::dynamic_pointer_cast<platform::Accessibility>(reader)->readFocusedField();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reading.length, std::optional<int64_t>(11));
    EXPECT_EQ(read->reading.selection, (std::optional<std::pair<int64_t, int64_t>> { { 3, 0 } }));
    EXPECT_EQ(read->reading.around, std::optional<std::string>("hello caret"));
    EXPECT_EQ(read->reading.text, std::nullopt) << "the whole text is never read";
    EXPECT_EQ(read->app, "kovra-test-text") << "the process's short name";
    EXPECT_EQ(std::dynamic_pointer_cast<platform::Accessibility>(reader)->readFocusedField()->element,
        read->element);

    auto app = reader->application(pid);
    ASSERT_NE(app, nullptr);
    const auto focused = app->focusedElement();
    ASSERT_TRUE(focused.value && *focused.value);
    auto& element = **focused.value;
    EXPECT_TRUE(element.isTextInput());
    EXPECT_EQ(element.role().value, std::optional<std::string>("AXTextField"));
    EXPECT_EQ(element.subrole().value, std::nullopt) << "not a password field";
    EXPECT_EQ(element.selectedRange().value, (std::optional<std::pair<int64_t, int64_t>> { { 3, 0 } }));
    const auto field = CaretGeometry::frame(element);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->width, 300);
    const auto fourth = element.boundsForRange(3, 1).value;
    ASSERT_TRUE(fourth);

    // The leg's focus watcher over the feed, following the field's application.
    auto watcher = FocusWatcher::create(FocusWatcher::readerOver(CaretFeed::create(reader)));
    std::vector<FocusRect> carets;
    FocusWatcher::Hooks hooks;
    hooks.caretWanted = [] { return true; };
    hooks.onCaret = [&carets](const FocusRect& caret) { carets.push_back(caret); };
    watcher->setHooks(hooks);
    watcher->appActivated(pid);
    ASSERT_TRUE(test::pumpDesktopUntil([&] { return !carets.empty(); }, 10s));
    const auto caret = carets.front();
    EXPECT_EQ(caret.x, fourth->x) << "the caret stands before the character after it";
    EXPECT_EQ(caret.width, 2);
    EXPECT_GT(caret.x, field->x);
    EXPECT_LT(caret.x, field->x + field->width);
}

} // namespace
} // namespace kovra
