// The usbmux client and watcher against the usbmuxd stand-in on a real Unix socket.
#include "fake_usbmuxd.h"
#include "platform/property_list.h"
#include "platform/usbmux.h"
#include "platform/usbmux_watcher.h"
#include "support/async_wait.h"
#include "support/debian_usbmuxd.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

namespace Usbmux = platform::Usbmux;
using standins::FakeUsbDevice;
using standins::FakeUsbmuxd;
using namespace std::chrono_literals;

QByteArray header(std::uint32_t length, int size = 16)
{
    QByteArray h(size, '\0');
    for (int i = 0; i < 4 && i < size; ++i)
        h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return h;
}

FakeUsbDevice ipad(std::int64_t id, const std::string& serial, bool paired = true)
{
    FakeUsbDevice d;
    d.id = id;
    d.serial = serial;
    d.paired = paired;
    d.lockdownValues = { { "DeviceName", "Test User's iPad Pro M4, 256GB" }, { "ProductType", "iPad16,5" },
        { "DeviceClass", "iPad" } };
    return d;
}

// Waits (bounded) for a condition polled from the test thread.
template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 5s)
{
    const auto until = std::chrono::steady_clock::now() + test::scaledWait(limit);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class UsbmuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = (dir.path() + "/usbmuxd").toStdString();
        Usbmux::setSocketPath(path);
        daemon = std::make_unique<FakeUsbmuxd>(path);
    }
    void TearDown() override
    {
        daemon.reset();
        Usbmux::setSocketPath(std::nullopt);
    }
    QTemporaryDir dir;
    std::string path;
    std::unique_ptr<FakeUsbmuxd> daemon;
};

TEST(UsbmuxFraming, RequestHeaderAndClientKeys)
{
    const auto bytes = Usbmux::frame({ { "MessageType", "ListDevices" } }, 1);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Usbmux::readU32(*bytes, 0, false), static_cast<std::uint32_t>(bytes->size()));
    EXPECT_EQ(bytes->mid(4, 12), QByteArray("\x01\0\0\0\x08\0\0\0\x01\0\0\0", 12));
    EXPECT_TRUE(bytes->mid(16).startsWith("<?xml"));
    const auto body = platform::decodePropertyList(bytes->mid(16));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->value("MessageType").toString(), "ListDevices");
    EXPECT_TRUE(body->contains("ClientVersionString"));
    EXPECT_TRUE(body->contains("ProgName"));
    EXPECT_EQ(body->value("kLibUSBMuxVersion").toLongLong(), 3);
    EXPECT_EQ(Usbmux::wirePort(62078), 32498u);
}

TEST(UsbmuxFraming, ReplyHeaderBounds)
{
    struct Case {
        QByteArray header;
        std::optional<std::uint32_t> body;
    } cases[] = {
        { header(16), 0u },
        { header(0xFFFFF), 0xFFFFFu - 16 },
        { header(15), std::nullopt },
        { header(0x100000), std::nullopt },
        { header(16, 15), std::nullopt },
        { header(16, 17), std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Usbmux::unframe(c.header), c.body) << c.header.toHex().constData();
}

TEST(UsbmuxFraming, PickPrefersTheCableAndIgnoresCase)
{
    const Usbmux::Device wifi { 1, "ABCD", false }, cable { 2, "ABCD", true }, other { 3, "EF", true };
    EXPECT_EQ(Usbmux::pick({ wifi, cable }, "abcd", true), cable);
    EXPECT_EQ(Usbmux::pick({ cable, wifi }, "ABCD", false), cable);
    EXPECT_EQ(Usbmux::pick({ wifi, other }, "ABCD", true), std::nullopt);
    EXPECT_EQ(Usbmux::pick({ wifi, other }, "abcd", false), wifi);
    EXPECT_EQ(Usbmux::pick({ other }, "ABC", false), std::nullopt);
}

TEST_F(UsbmuxTest, ListsConnectsAndReadsTheDevice)
{
    daemon->attach(ipad(7, "00008132-00TESTTEST001C"), false);
    daemon->attach(ipad(8, "UNPAIRED", false), false);
    FakeUsbDevice network = ipad(9, "NET");
    network.connectionType = "Network";
    daemon->attach(network, false);
    // Entries a listing skips: no serial, a text id; one without a connection type is kept.
    daemon->setExtraListEntries({ QVariantMap { { "Properties", QVariantMap { { "DeviceID", 20 } } } },
        QVariantMap { { "Properties", QVariantMap { { "DeviceID", "x" }, { "SerialNumber", "S" } } } },
        QVariantMap { { "Properties", QVariantMap { { "DeviceID", 21 }, { "SerialNumber", "BARE" } } } },
        QVariantMap { { "NoProperties", 1 } } });
    ASSERT_TRUE(daemon->start());

    const auto listed = Usbmux::listDevices();
    ASSERT_TRUE(listed);
    const std::vector<Usbmux::Device> want { { 7, "00008132-00TESTTEST001C", true }, { 8, "UNPAIRED", true },
        { 9, "NET", false }, { 21, "BARE", false } };
    EXPECT_EQ(*listed, want);

    const auto found = Usbmux::device("00008132-00testtest001c", true);
    ASSERT_TRUE(found);
    const auto values = Usbmux::publicValues(*found);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->value("DeviceName").toString(), "Test User's iPad Pro M4, 256GB");
    EXPECT_EQ(values->value("ProductType").toString(), "iPad16,5");
    EXPECT_EQ(values->value("DeviceClass").toString(), "iPad");
    bool sawConnect = false;
    for (const QVariantMap& r : daemon->requests())
        if (r.value("MessageType") == "Connect") {
            sawConnect = true;
            EXPECT_EQ(r.value("PortNumber").toLongLong(), 32498);
            EXPECT_EQ(r.value("DeviceID").toLongLong(), 7);
        }
    EXPECT_TRUE(sawConnect);

    EXPECT_EQ(Usbmux::hasPairRecord("00008132-00TESTTEST001C"), true);
    EXPECT_EQ(Usbmux::hasPairRecord("UNPAIRED"), false);
    daemon->queueRawReply(FakeUsbmuxd::message({}, 4));
    EXPECT_EQ(Usbmux::hasPairRecord("00008132-00TESTTEST001C"), false); // {} holds no record
    daemon->stop();
    EXPECT_EQ(Usbmux::hasPairRecord("00008132-00TESTTEST001C"), std::nullopt); // down is not "no"
    EXPECT_EQ(Usbmux::listDevices(), std::nullopt);
}

TEST_F(UsbmuxTest, MalformedRepliesEndTheReadWithoutAnAnswer)
{
    daemon->attach(ipad(7, "UDID"), false);
    ASSERT_TRUE(daemon->start());
    const QByteArray xml = *platform::propertyListXml({ { "DeviceList", QVariantList {} } });
    const QByteArray notDict = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    // A zero byte inside a text (libplist's copying reader used to abort the process on it).
    const QByteArray zeroInText = QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                             "<key>DeviceList</key><array><dict><key>Properties</key><dict>"
                                             "<key>DeviceID</key><integer>1</integer>"
                                             "<key>SerialNumber</key><string>00")
        + QByteArray(1, '\0') + "Z</string></dict></dict></array></dict></plist>";
    struct Case {
        const char* what;
        QByteArray reply;
    } replies[] = {
        { "length below the header", header(15) },
        { "length past the limit", header(0x100000) },
        { "length longer than what follows", header(16 + 400) + "<?xml" },
        { "body that is no property list", header(16 + 9) + "not plist" },
        { "body that is not a dictionary", header(16 + notDict.size()) + notDict },
        { "a text holding a zero byte", header(16 + zeroInText.size()) + zeroInText },
        { "a list that is not an array", FakeUsbmuxd::message({ { "DeviceList", "nope" } }, 1) },
        { "entries that are not dictionaries",
            FakeUsbmuxd::message({ { "DeviceList", QVariantList { 1 } } }, 1) },
    };
    for (const Case& c : replies) {
        daemon->queueRawReply(c.reply);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Usbmux::listDevices(), std::nullopt) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
    }
    // A binary reply reads as well as an XML one.
    daemon->queueRawReply(
        FakeUsbmuxd::message({ { "DeviceList",
                                 QVariantList { QVariantMap { { "Properties",
                                     QVariantMap { { "DeviceID", 5 }, { "SerialNumber", "B" },
                                         { "ConnectionType", "USB" } } } } } } },
            1, true));
    EXPECT_EQ(Usbmux::listDevices(), (std::vector<Usbmux::Device> { { 5, "B", true } }));
    (void)xml;

    const Usbmux::Device device { 7, "UDID", true };
    const QByteArray badPlist = "\x00\x00\x00\x05hello";
    struct Lockdown {
        const char* what;
        QByteArray raw;
    } lockdowns[] = {
        { "zero length", QByteArray("\0\0\0\0", 4) },
        { "length past the limit", QByteArray("\x00\x40\x00\x00", 4) },
        { "not a property list", QByteArray(badPlist.constData(), 9) },
        { "no Value dictionary",
            [] {
                const QByteArray b = *platform::propertyListXml({ { "Value", "text" } });
                QByteArray p(4, '\0');
                p[3] = static_cast<char>(b.size() & 0xFF);
                p[2] = static_cast<char>((b.size() >> 8) & 0xFF);
                return p + b;
            }() },
    };
    for (const Lockdown& c : lockdowns) {
        daemon->setLockdownRaw(c.raw);
        EXPECT_EQ(Usbmux::publicValues(device), std::nullopt) << c.what;
    }
    daemon->setLockdownRaw(std::nullopt);
    EXPECT_TRUE(Usbmux::publicValues(device));
    EXPECT_EQ(Usbmux::connect({ 99, "GONE", true }, 62078, 1), -1); // the daemon refuses
}

TEST(UsbmuxStream, ClosesOnceAndStopsWriting)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto stream = std::make_unique<Usbmux::DeviceStream>(pair[0]);
    EXPECT_TRUE(stream->write("x"));
    stream->close();
    stream->close();
    EXPECT_FALSE(stream->write("x"));
    EXPECT_EQ(stream->read(1), std::nullopt);
    // The peer sees the one close as end of stream after the single byte.
    char buf[4];
    EXPECT_EQ(::recv(pair[1], buf, sizeof(buf), 0), 1);
    EXPECT_EQ(::recv(pair[1], buf, sizeof(buf), 0), 0);
    stream.reset();
    ::close(pair[1]);
}

// The watcher's reports, collected from its thread.
struct Reports {
    std::mutex lock;
    std::vector<std::string> events; // "+udid", "-udid", "*udid"
    std::vector<std::string> lines;
    std::vector<unsigned> waits;
    std::vector<std::string> get()
    {
        std::lock_guard g(lock);
        return events;
    }
    std::vector<std::string> logged()
    {
        std::lock_guard g(lock);
        return lines;
    }
    // The newest line, or "" before the first: polled while the watcher's thread may not have
    // logged yet (back() of an empty list is undefined).
    std::string lastLogged()
    {
        std::lock_guard g(lock);
        return lines.empty() ? std::string() : lines.back();
    }
    std::vector<unsigned> waited()
    {
        std::lock_guard g(lock);
        return waits;
    }
    platform::UsbmuxWatcher::Callbacks callbacks(std::function<void(unsigned, std::size_t)> onWait = {})
    {
        platform::UsbmuxWatcher::Callbacks c;
        c.onAttach = [this](const std::string& u, auto) {
            std::lock_guard g(lock);
            events.push_back("+" + u);
        };
        c.onDetach = [this](const std::string& u) {
            std::lock_guard g(lock);
            events.push_back("-" + u);
        };
        c.onPaired = [this](const std::string& u) {
            std::lock_guard g(lock);
            events.push_back("*" + u);
        };
        c.log = [this](const std::string& l) {
            std::lock_guard g(lock);
            lines.push_back(l);
        };
        // A manual clock: waits are recorded and pass at once (a short real pause keeps a
        // reconnect loop from spinning).
        c.sleep = [this, onWait](unsigned s) {
            std::size_t n = 0;
            {
                std::lock_guard g(lock);
                waits.push_back(s);
                n = waits.size();
            }
            if (onWait)
                onWait(s, n);
            std::this_thread::sleep_for(20ms);
        };
        return c;
    }
};

TEST_F(UsbmuxTest, WatcherBacksOffUntilTheDaemonAnswers)
{
    Reports reports;
    platform::UsbmuxWatcher watcher(reports.callbacks([this](unsigned, std::size_t n) {
        if (n == 7) {
            EXPECT_TRUE(daemon->start());
        }
    }));
    watcher.start();
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 1; }));
    EXPECT_EQ(reports.waited(), (std::vector<unsigned> { 1, 2, 4, 8, 16, 30, 30 }));
    ASSERT_TRUE(eventually([&] { return reports.logged().size() >= 8; }));
    const auto lines = reports.logged();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "plug-in screen: usbmuxd did not list the devices on the cable; trying again in 1 s");
    EXPECT_EQ(
        lines[6], "plug-in screen: usbmuxd did not list the devices on the cable; trying again in 30 s");
    EXPECT_EQ(lines[7], "plug-in screen: watching the USB cable, 0 device(s) already on it");
    watcher.stop();
    EXPECT_EQ(reports.lastLogged(), "plug-in screen: stopped watching the USB cable");
}

TEST_F(UsbmuxTest, WatcherReportsArrivalsDeparturesAndPairing)
{
    daemon->attach(ipad(1, "ONE"), false);
    daemon->attach(ipad(2, "TWO"), false);
    ASSERT_TRUE(daemon->start());
    Reports reports;
    platform::UsbmuxWatcher watcher(reports.callbacks());
    watcher.start();
    watcher.start(); // one thread, one subscription
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 1; }));
    // The line follows the subscription on the watcher's thread: wait for it, not for the count.
    EXPECT_TRUE(eventually([&] {
        return reports.lastLogged() == "plug-in screen: watching the USB cable, 2 device(s) already on it";
    }));

    daemon->sendEvent({ { "MessageType", "Attached" },
        { "Properties",
            QVariantMap { { "DeviceID", 1 }, { "SerialNumber", "ONE" }, { "ConnectionType", "USB" } } } });
    daemon->detach(2); // present at the start, now gone
    daemon->attach(ipad(2, "TWO")); // plugged back in
    daemon->sendEvent({ { "MessageType", "Detached" }, { "DeviceID", 77 } }); // never seen
    daemon->sendEvent({ { "MessageType", "Paired" }, { "DeviceID", 78 } }); // never seen
    FakeUsbDevice wifi = ipad(3, "WIFI");
    wifi.connectionType = "Network";
    daemon->attach(wifi);
    daemon->detach(3);
    daemon->sendEvent({}); // empty: ignored
    daemon->sendEvent({ { "MessageType", "Attached" }, { "Properties", "x" } });
    daemon->sendEvent({ { "MessageType", 5 } });
    daemon->pair(2);
    daemon->attach(ipad(4, "FOUR"));
    ASSERT_TRUE(eventually([&] { return reports.get().size() >= 4; }));
    EXPECT_EQ(reports.get(), (std::vector<std::string> { "-TWO", "+TWO", "*TWO", "+FOUR" }));
    EXPECT_TRUE(reports.waited().empty());

    // stop() wakes the blocked read; a new start treats the cable's devices as present again.
    watcher.stop();
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 0; }));
    watcher.start();
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 1; }));
    EXPECT_TRUE(eventually([&] {
        return reports.lastLogged() == "plug-in screen: watching the USB cable, 3 device(s) already on it";
    })) << reports.lastLogged();
}

TEST_F(UsbmuxTest, WatcherResubscribesAfterABrokenStream)
{
    ASSERT_TRUE(daemon->start());
    Reports reports;
    platform::UsbmuxWatcher watcher(reports.callbacks());
    watcher.start();
    const QByteArray notDict = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    // A zero byte inside a text (libplist's copying reader used to abort the process on it).
    const QByteArray zeroInText(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceList</key>"
        "<array><dict><key>Properties</key><dict><key>DeviceID</key><integer>1</integer>"
        "<key>SerialNumber</key><string>00\0Z</string></dict></dict></array></dict></plist>",
        170);
    const QByteArray events[] = {
        header(0x100000),
        header(12),
        header(16 + 9) + "not plist",
        header(16 + notDict.size()) + notDict,
    };
    std::size_t subscriptions = 1;
    for (const QByteArray& bad : events) {
        ASSERT_TRUE(eventually([&] {
            return daemon->subscribers() == 1 && reports.logged().size() == subscriptions;
        })) << bad.left(16).toHex().constData();
        daemon->sendRawEvent(bad);
        ++subscriptions;
    }
    ASSERT_TRUE(eventually([&] { return reports.logged().size() == subscriptions; }));
    // Each accepted subscription that broke is followed by a 1-second wait.
    EXPECT_EQ(reports.waited(), (std::vector<unsigned>(std::size(events), 1)));

    // The daemon restarting: the same recovery.
    daemon->stop();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 1; }));
    watcher.stop();
}

TEST_F(UsbmuxTest, WatcherRetriesARefusedSubscriptionQuietly)
{
    daemon->setListenNumber(1);
    ASSERT_TRUE(daemon->start());
    Reports reports;
    platform::UsbmuxWatcher watcher(reports.callbacks([this](unsigned, std::size_t n) {
        if (n == 2)
            daemon->setListenNumber(0);
    }));
    watcher.start();
    // The line follows the accepted subscription on the watcher's thread: wait for both.
    ASSERT_TRUE(eventually([&] { return daemon->subscribers() == 1 && !reports.logged().empty(); }));
    EXPECT_EQ(reports.waited(), (std::vector<unsigned> { 1, 2 }));
    EXPECT_EQ(reports.logged(),
        (std::vector<std::string> { "plug-in screen: watching the USB cable, 0 device(s) already on it" }));
}

// Debian's usbmuxd: the listing and the event stream against the real daemon (it lists the
// devices on this machine's USB, none where there is no USB).
TEST(UsbmuxSystemDaemon, AnswersAListingAndASubscription)
{
    test::DebianUsbmuxd daemon;
    if (!daemon.ok())
        GTEST_SKIP() << daemon.reason();
    std::printf("[ where    ] %s on %s\n", daemon.where().c_str(), daemon.path().c_str());
    Usbmux::setSocketPath(daemon.path());
    const auto listed = Usbmux::listDevices();
    ASSERT_TRUE(listed) << "usbmuxd has a socket but gave no listing";
    for (const Usbmux::Device& d : *listed)
        EXPECT_FALSE(d.serial.empty());

    Reports reports;
    platform::UsbmuxWatcher watcher(reports.callbacks());
    watcher.start();
    EXPECT_TRUE(eventually([&] { return !reports.logged().empty(); }));
    watcher.stop();
    Usbmux::setSocketPath(std::nullopt);
    const auto logged = reports.logged();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(),
        "plug-in screen: watching the USB cable, " + std::to_string(listed->size())
            + " device(s) already on it");
    EXPECT_TRUE(reports.get().empty()) << "devices present at subscription stay silent";
}

} // namespace
} // namespace kovra
