// The text caret read for real: a private session bus starts the accessibility bus and its
// registry, a Qt text field exposes itself there, the reader finds its focus and caret, and a
// focus watcher over the desktop's feed reports that caret.
#include "engine/control/caret_feed.h"
#include "engine/publisher/focus_watcher.h"
#include "platform/accessibility.h"
#include "platform/process_runner.h"
#include "support/xvfb_test_main.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

bool pumpCaretUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

/// A private session bus (which starts the accessibility bus on demand) and a text field on it,
/// both started by fork and exec (QProcess's vfork-style start hides this thread's locks from
/// ThreadSanitizer). Destroying the children stops them.
struct AccessibleDesktop {
    QTemporaryDir home;
    std::unique_ptr<platform::ChildProcess> bus;
    std::unique_ptr<platform::ChildProcess> field;
    std::string address;

    bool start(int caretAt)
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !QFile::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")))
            return false;
        auto env = platform::currentEnvironment();
        env["HOME"] = home.path().toStdString(); // the bus launcher keeps its socket there
        env.erase("AT_SPI_BUS_ADDRESS");
        // The daemon prints its address (the line with its guid) into a file, shared with its
        // error output; a line counts once it is whole.
        const std::string printed = home.filePath(QStringLiteral("bus-address")).toStdString();
        platform::ProcessSpec busJob;
        busJob.program = daemon.toStdString();
        busJob.arguments = { "--session", "--nofork", "--print-address=1" };
        busJob.environment = env;
        busJob.outputFile = printed;
        bus = platform::ChildProcess::start(busJob);
        for (int i = 0; i < 100 && address.empty(); ++i) {
            std::ifstream in(printed);
            for (std::string line; std::getline(in, line) && !in.eof();) {
                if (line.find("guid=") != std::string::npos) {
                    address = line;
                    break;
                }
            }
            if (address.empty())
                std::this_thread::sleep_for(100ms);
        }
        if (address.empty())
            return false;
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        env["QT_QPA_PLATFORM"] = "xcb";
        platform::ProcessSpec fieldJob;
        fieldJob.program = KOVRA_TEST_TEXT_FIELD;
        fieldJob.arguments = { std::to_string(caretAt) };
        fieldJob.environment = env;
        field = platform::ChildProcess::start(fieldJob);
        return true;
    }
};

TEST(CaretReaderX11, ReadsTheFocusedFieldAndItsCaretOverTheAccessibilityBus)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb";
    AccessibleDesktop desktop;
    if (!desktop.start(3))
        GTEST_SKIP() << "no dbus-daemon or AT-SPI bus launcher";
    qunsetenv("AT_SPI_BUS_ADDRESS");
    auto reader = platform::openCaretReader(desktop.address);
    ASSERT_EQ(reader->unavailableReason(), "");
    const auto pid = static_cast<int32_t>(desktop.field->pid());
    ASSERT_TRUE(pumpCaretUntil([&] { return reader->focusedProcess() == pid; }, 20s))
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
    ASSERT_TRUE(pumpCaretUntil([&] { return !carets.empty(); }, 10s));
    const auto caret = carets.front();
    EXPECT_EQ(caret.x, fourth->x) << "the caret stands before the character after it";
    EXPECT_EQ(caret.width, 2);
    EXPECT_GT(caret.x, field->x);
    EXPECT_LT(caret.x, field->x + field->width);
}

} // namespace
} // namespace kovra
