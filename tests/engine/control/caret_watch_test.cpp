// The leg's caret report over a scripted accessibility reader: a click asks for a forced report,
// a caret move for one that is dropped when it barely moved, and the caret goes to the viewers
// in fractions of the captured display, or not at all when it lies outside it.
#include "engine/control/caret_watch.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// A focused single-line field at (100, 200) 300x30 whose caret stands before the character at
/// `caretAt`; every character is 10 points wide. Read from the pool's threads.
class ScriptedField final : public platform::AccessibleElement {
public:
    std::atomic<int64_t> caretAt { 0 };
    platform::AxRead<std::string> role() override { return { std::string("AXTextField"), false }; }
    platform::AxRead<std::string> subrole() override { return {}; }
    platform::AxRead<std::pair<double, double>> position() override
    {
        return { std::pair { 100.0, 200.0 }, false };
    }
    platform::AxRead<std::pair<double, double>> size() override
    {
        return { std::pair { 300.0, 30.0 }, false };
    }
    platform::AxRead<std::pair<int64_t, int64_t>> selectedRange() override
    {
        return { std::pair<int64_t, int64_t> { caretAt.load(), 0 }, false };
    }
    platform::AxRead<CaretBox> boundsForRange(int64_t at, int64_t) override
    {
        return { CaretBox { 104.0 + 10.0 * static_cast<double>(at), 207, 10, 16 }, false };
    }
    bool isTextInput() override { return true; }
};

class ScriptedReader final : public platform::CaretReader, public platform::AccessibleApplication {
public:
    std::shared_ptr<ScriptedField> field = std::make_shared<ScriptedField>();
    std::string reason;
    std::string unavailableReason() const override { return reason; }
    std::shared_ptr<platform::AccessibleApplication> application(int32_t) override
    {
        return std::shared_ptr<platform::AccessibleApplication>(this, [](auto*) {});
    }
    int32_t focusedProcess() override { return 42; }
    void setOnCaretMoved(std::function<void()>) override { }
    platform::AxRead<std::shared_ptr<platform::AccessibleElement>> focusedElement() override
    {
        return { std::shared_ptr<platform::AccessibleElement>(field), false };
    }
};

struct CaretRig {
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
    std::vector<nlohmann::json> outbox;
    std::vector<std::string> lines;
    bool someoneAtTheMachine = false;
    platform::CaptureRect display { 0, 0, 1000, 500 };

    std::shared_ptr<CaretWatch> watch()
    {
        CaretWatch::Hooks h;
        h.link.legName = "lan";
        h.link.log = [this](const std::string& line) { lines.push_back(line); };
        h.link.enqueueControl = [this](const nlohmann::json& m) { outbox.push_back(m); };
        h.reader = reader;
        h.hasViewers = [] { return true; };
        h.physicalUserActive = [this](double) { return someoneAtTheMachine; };
        h.capturedDisplayBounds = [this] { return std::optional(display); };
        return CaretWatch::create(std::move(h));
    }
};

TEST(CaretWatch, ReportsTheCaretAsFractionsOfTheCapturedDisplay)
{
    CaretRig rig;
    auto watch = rig.watch();
    rig.reader->field->caretAt = 3;
    watch->refreshSoon();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.outbox.size() == 1; }, 5s));
    EXPECT_EQ(rig.outbox[0]["t"], "caret");
    EXPECT_DOUBLE_EQ(rig.outbox[0]["x"].get<double>(), 0.134); // 134 of 1000 points
    EXPECT_DOUBLE_EQ(rig.outbox[0]["y"].get<double>(), 0.414); // 207 of 500
    EXPECT_DOUBLE_EQ(rig.outbox[0]["h"].get<double>(), 0.032); // 16 of 500
    EXPECT_EQ(rig.lines.back(), "[lan] caret: sent (0.134,0.414) h=0.032");

    // A move of a fraction of a character is not news; a click always is.
    watch->moved();
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(rig.outbox.size(), 1u);
    watch->refreshSoon();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.outbox.size() == 2; }, 5s));
    rig.reader->field->caretAt = 6;
    watch->moved();
    ASSERT_TRUE(test::pumpUntil([&] { return rig.outbox.size() == 3; }, 5s));
    EXPECT_DOUBLE_EQ(rig.outbox[2]["x"].get<double>(), 0.164);

    // Someone typing at the machine itself, or a caret off the captured display: nothing is sent.
    rig.someoneAtTheMachine = true;
    watch->refreshSoon();
    rig.someoneAtTheMachine = false;
    rig.display = { 1000, 0, 1000, 500 };
    watch->refreshSoon();
    test::pumpUntil([] { return false; }, 400ms);
    EXPECT_EQ(rig.outbox.size(), 3u);
}

TEST(CaretWatch, WithoutAReaderTheLegSaysWhyOnce)
{
    CaretRig rig;
    rig.reader->reason = "no accessibility bus on this desktop";
    auto watch = rig.watch();
    watch->refreshSoon();
    watch->refreshSoon();
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(rig.outbox.empty());
    EXPECT_EQ(rig.lines,
        std::vector<std::string> { "[lan] caret: unavailable on this desktop (no accessibility bus "
                                   "on this desktop); viewers get no caret notices" });
}

} // namespace
} // namespace kovra
