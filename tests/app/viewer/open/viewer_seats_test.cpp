// Which session view takes a key the system key tap or the gesture tap captured: the seat whose
// window is the active one (none: the key is dropped), an owed up to its own seat even when that
// window is no longer active, and never a seat whose view is gone.
#include "app/viewer/bar/idle_session_closer.h"
#include "app/viewer/open/viewer_seats.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QDir>
#include <QStackedWidget>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace {

using kovra::viewer::ViewerSeats;

struct Delivered {
    std::string seat;
    std::int64_t code = 0;
    bool down = false;
    bool gesture = false;
    bool operator==(const Delivered&) const = default;
};

class ViewerSeatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seats.activeWindow = [this] { return active; };
        seats.log = nullptr;
        seats.keyUsed = nullptr;
    }
    void TearDown() override
    {
        for (auto* view : { &first, &second })
            seats.remove(view->get());
        seats.activeWindow = saved;
        seats.keyUsed = savedKeyUsed;
    }
    std::string add(QWidget* view, const std::string& name)
    {
        return seats.add(
            view, "native",
            [this, name](std::int64_t code, bool down, std::uint64_t) {
                got.push_back({ name, code, down, false });
            },
            [this, name](std::int64_t code, bool down, std::uint64_t) {
                got.push_back({ name, code, down, true });
            },
            [this, name](const std::string&) {
                got.push_back({ name, 0, false, false });
                return true;
            });
    }

    kovra::test::TempHome home;
    ViewerSeats& seats = ViewerSeats::shared();
    std::function<QWidget*()> saved = seats.activeWindow;
    std::function<void(QWidget*)> savedKeyUsed = seats.keyUsed;
    std::unique_ptr<QWidget> first = std::make_unique<QWidget>();
    std::unique_ptr<QWidget> second = std::make_unique<QWidget>();
    QWidget* active = nullptr;
    std::vector<Delivered> got;
};

TEST_F(ViewerSeatsTest, KeysGoToTheActiveWindowsSeatOnly)
{
    // A view inside a window counts by its window.
    auto* inner = new QWidget(second.get());
    const std::string a = add(first.get(), "first");
    const std::string b = add(inner, "second");
    ASSERT_NE(a, b);

    struct Case {
        QWidget* active;
        std::optional<std::string> seat;
    };
    const std::vector<Case> cases {
        { nullptr, std::nullopt }, { first.get(), a }, { second.get(), b },
        { inner, std::nullopt }, // only a top-level window is ever the active window
    };
    for (const Case& c : cases) {
        active = c.active;
        got.clear();
        EXPECT_EQ(seats.deliverKey(38, true, 0x100000), c.seat);
        if (c.seat)
            EXPECT_EQ(
                got, (std::vector<Delivered> { { *c.seat == a ? "first" : "second", 38, true, false } }));
        else
            EXPECT_TRUE(got.empty());
    }

    // Gestures and JSON reach the key seat through its gesture side.
    active = first.get();
    got.clear();
    ASSERT_NE(seats.keySeat(), nullptr);
    seats.keySeat()->deliverGesture(24, true, 0x100000);
    EXPECT_TRUE(seats.keySeat()->deliverJSON(R"({"t":"swipe3"})"));
    EXPECT_EQ(got, (std::vector<Delivered> { { "first", 24, true, true }, { "first", 0, false, false } }));
}

// Keys the system key tap takes never reach the session window, so typing alone must still count
// as use of the session: a person who only types is not closed for idling.
TEST_F(ViewerSeatsTest, KeysHandedToASeatKeepItsSessionWindowFromClosingIdle)
{
    kovra::IdleSessionCloser::Dependencies deps;
    deps.defaults = kovra::platform::Defaults(QDir(home.path()).filePath("idle.ini").toStdString());
    double clock = 1000;
    deps.now = [&] { return clock; };
    deps.log = [](const std::string&) {};
    deps.closed = [](const std::string&, const std::optional<std::string>&) {};
    deps.timer = false;
    kovra::IdleSessionCloser closer(std::move(deps));
    seats.keyUsed = [&](QWidget* view) { closer.touch(view); };

    second->setWindowTitle("Studio");
    second->show();
    auto* picture = new QWidget(second.get());
    add(picture, "studio");
    closer.watch(second.get(), "kovra-studio", "Studio");
    active = second.get();

    clock += 19 * 60 + 30;
    closer.tick();
    ASSERT_TRUE(second->windowTitle().contains("Idle: closing in 30 seconds"));
    EXPECT_TRUE(seats.deliverKey(4, true, 0)); // typed, with the grab holding the keyboard
    EXPECT_EQ(second->windowTitle(), "Studio") << "the countdown ends at the key";
    EXPECT_TRUE(seats.deliverKey(4, false, 0));
    clock += 19 * 60 + 55;
    closer.tick();
    EXPECT_TRUE(second->isVisible()) << "twenty minutes have not passed since the key";
    clock += 10;
    closer.tick();
    EXPECT_FALSE(second->isVisible()) << "a key's release alone is no use of the session";
}

TEST_F(ViewerSeatsTest, OwedUpsReachTheirSeatAndGoneViewsTakeNothing)
{
    const std::string a = add(first.get(), "first");
    add(second.get(), "second");
    active = second.get();
    seats.deliverKeyTo(a, 38, false, 0);
    EXPECT_EQ(got, (std::vector<Delivered> { { "first", 38, false, false } }));

    // The first window goes: its seat is pruned, nothing reaches it, and a re-added view replaces
    // its old seat instead of doubling it.
    first.reset();
    got.clear();
    seats.deliverKeyTo(a, 38, false, 0);
    EXPECT_EQ(seats.seat(a), nullptr);
    active = second.get();
    add(second.get(), "second");
    EXPECT_TRUE(seats.deliverKey(12, true, 0).has_value());
    EXPECT_EQ(got, (std::vector<Delivered> { { "second", 12, true, false } }));
}

TEST_F(ViewerSeatsTest, TheKeyTraceIsOffUnlessSwitchedOnAndReadOncePerProcess)
{
    std::vector<std::string> lines;
    seats.log = [&](const std::string& line) { lines.push_back(line); };
    seats.forgetTraceSwitch();
    seats.deliverKey(38, true, 0);
    add(first.get(), "first");
    add(first.get(), "first"); // a view registering again replaces its seat
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "viewerseats: registered 'native' (1 live)", "viewerseats: registered 'native' (1 live)" }));

    const auto defaults = kovra::platform::Defaults::standard();
    defaults.setBool("viewer_key_trace", true);
    EXPECT_FALSE(seats.traceOn()); // read once: a change waits for the next launch
    seats.forgetTraceSwitch();
    lines.clear();
    active = nullptr;
    seats.deliverKey(38, true, 0x100000);
    active = first.get();
    seats.deliverKey(60, true, 0x120108);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("WARNING the key trace"), std::string::npos);
    EXPECT_EQ(lines[1], "keytrace: key code=38 down flags=0x100000 -> NO KEY SEAT (dropped)");
    EXPECT_EQ(lines[2], "keytrace: key shiftR(60) down flags=0x120108 -> remote seat 'native'");
    EXPECT_NE(seats.gateDetail().find("seats=[native@"), std::string::npos);
    seats.forgetTraceSwitch();
    defaults.remove("viewer_key_trace");
}

} // namespace

// Tabs of one host window share it: the seat of the tab in front takes the keys.
TEST_F(ViewerSeatsTest, OfTabsSharingAWindowTheTabInFrontTakesTheKeys)
{
    auto* stack = new QStackedWidget(first.get());
    auto* tabA = new QWidget;
    auto* tabB = new QWidget;
    stack->addWidget(tabA);
    stack->addWidget(tabB);
    add(tabA, "a");
    add(tabB, "b");
    QWidget* host = first.get();
    seats.activeWindow = [host] { return host; };
    for (const auto& [tab, name] : { std::pair { tabB, "b" }, std::pair { tabA, "a" } }) {
        stack->setCurrentWidget(tab);
        got.clear();
        seats.deliverKey(38, true, 0x100000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seat, name);
    }
    seats.remove(tabA);
    seats.remove(tabB);
}
