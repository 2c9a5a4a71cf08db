// The focus watcher over the desktop's caret feed: the feed's moves reach the watcher of the
// focused application as focus notices, one caret report follows a real move and none a move
// elsewhere, a click asks for a forced report, and a watcher that is gone hears nothing more.
#include "engine/control/caret_feed.h"
#include "engine/publisher/focus_watcher.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace kovra {
namespace {

/// A focused single-line field at (100, 200) 300x30 whose caret stands before the character at
/// `caretAt`; every character is 10 points wide.
class ScriptedField final : public platform::AccessibleElement {
public:
    std::atomic<int64_t> caretAt { 3 };
    platform::AxRead<std::string> role() override { return { std::string("AXTextField"), false }; }
    platform::AxRead<std::string> subrole() override { return {}; }
    platform::AxRead<std::pair<double, double>> position() override { return { std::pair { 100.0, 200.0 } }; }
    platform::AxRead<std::pair<double, double>> size() override { return { std::pair { 300.0, 30.0 } }; }
    platform::AxRead<std::pair<int64_t, int64_t>> selectedRange() override
    {
        return { std::pair<int64_t, int64_t> { caretAt.load(), 0 } };
    }
    platform::AxRead<CaretBox> boundsForRange(int64_t at, int64_t) override
    {
        return { CaretBox { 104.0 + 10.0 * static_cast<double>(at), 207, 10, 16 } };
    }
    bool isTextInput() override { return true; }
};

/// The desktop's reader as the feed sees it: `move()` is the bus's focus or caret event.
class ScriptedReader final : public platform::CaretReader, public platform::AccessibleApplication {
public:
    std::shared_ptr<ScriptedField> field = std::make_shared<ScriptedField>();
    std::string reason;
    std::atomic<int32_t> focused { 42 };
    std::atomic<int> reads { 0 };
    std::mutex lock;
    std::function<void()> moved;

    std::string unavailableReason() const override { return reason; }
    std::shared_ptr<platform::AccessibleApplication> application(int32_t pid) override
    {
        if (pid != 42)
            return nullptr;
        return std::shared_ptr<platform::AccessibleApplication>(this, [](auto*) {});
    }
    int32_t focusedProcess() override { return focused; }
    void setOnCaretMoved(std::function<void()> m) override
    {
        std::lock_guard guard(lock);
        moved = std::move(m);
    }
    platform::AxRead<std::shared_ptr<platform::AccessibleElement>> focusedElement() override
    {
        ++reads;
        return { std::shared_ptr<platform::AccessibleElement>(field) };
    }
    void move()
    {
        std::function<void()> m;
        {
            std::lock_guard guard(lock);
            m = moved;
        }
        if (m)
            m();
    }
};

struct FeedRig {
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
    std::shared_ptr<CaretFeed> feed = CaretFeed::create(reader);
    std::vector<double> carets; // the left edge of each caret reported
    int focusReports = 0;
    std::shared_ptr<FocusWatcher> watcher;

    std::shared_ptr<FocusWatcher> watch()
    {
        watcher = FocusWatcher::create(FocusWatcher::readerOver(feed));
        FocusWatcher::Hooks hooks;
        hooks.caretWanted = [] { return true; };
        hooks.onTextFocusChange = [this](bool, std::optional<FocusRect>, bool) { ++focusReports; };
        hooks.onCaret = [this](const FocusRect& c) { carets.push_back(c.x); };
        watcher->setHooks(hooks);
        return watcher;
    }
    /// Waits for `count` carets, then a little longer for any extra one.
    bool settle(size_t count)
    {
        const bool reached = test::pumpUntil([&] { return carets.size() >= count; }, 5s);
        test::pumpUntil([] { return false; }, 200ms);
        return reached;
    }
};

TEST(FocusFeed, TheFeedsMovesBecomeOneCaretReportOfTheWatchedApplication)
{
    FeedRig rig;
    auto watcher = rig.watch();
    watcher->appActivated(42);
    ASSERT_TRUE(rig.settle(1));
    ASSERT_EQ(rig.carets, std::vector<double> { 134 });
    EXPECT_EQ(rig.focusReports, 1);

    // The observation is made on the watcher's reader queue: wait until a move is heard.
    rig.reader->field->caretAt = 6;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            rig.reader->move();
            test::pumpUntil([] { return false; }, 100ms);
            return rig.carets.size() > 1;
        },
        5s));
    ASSERT_TRUE(rig.settle(2));
    EXPECT_EQ(rig.carets, (std::vector<double> { 134, 164 })) << "one report for the move";
    EXPECT_EQ(rig.focusReports, 1) << "the same field is no focus news";

    // A move in another application, or one that left the caret where it was: nothing.
    rig.reader->focused = 7;
    rig.reader->field->caretAt = 9;
    const int reads = rig.reader->reads.load();
    rig.reader->move();
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(rig.reader->reads.load(), reads) << "another application's move is not read";
    rig.reader->focused = 42;
    rig.reader->field->caretAt = 6;
    rig.reader->move();
    rig.settle(3);
    EXPECT_EQ(rig.carets.size(), 2u);

    // A click asks for a forced report: the unmoved caret goes out again.
    watcher->scheduleCaret(0.12, true);
    ASSERT_TRUE(rig.settle(3));
    EXPECT_EQ(rig.carets, (std::vector<double> { 134, 164, 164 }));

    // A watcher that is gone stops listening.
    rig.watcher.reset();
    watcher.reset();
    const int before = rig.reader->reads.load();
    rig.reader->field->caretAt = 1;
    rig.reader->move();
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(rig.reader->reads.load(), before);
}

TEST(FocusFeed, AnUnavailableReaderSaysWhyAndObservesNothing)
{
    FeedRig rig;
    rig.reader->reason = "no accessibility bus on this desktop";
    const auto reader = FocusWatcher::readerOver(rig.feed);
    EXPECT_EQ(reader.unavailableReason(), "no accessibility bus on this desktop");
    EXPECT_TRUE(reader.observe(42, [](std::string) {}) == nullptr);
}

} // namespace
} // namespace kovra
