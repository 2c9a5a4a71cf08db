// BannerHold against the stand-in notification server on a private D-Bus bus, and GNOME's banner
// setting in a key file under a schema compiled for the test: each desktop's means is chosen,
// held, and put back as it was; what a run that died left changed is put back at the next start.
#include "kovra_build_paths.h"
#include "platform/banner_hold.h"
#include "platform/desktop_settings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;
using Means = BannerHold::Means;

bool readUntil(QProcess& p, QByteArray& into, const QByteArray& want)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (into.contains(want))
            return true;
        p.waitForReadyRead(100);
        into += p.readAll();
    }
    return into.contains(want);
}

class BannerHoldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        bus_.start("dbus-daemon", { "--session", "--nofork", "--print-address" });
        QByteArray address;
        if (!bus_.waitForStarted(5000) || !readUntil(bus_, address, "\n"))
            GTEST_SKIP() << "dbus-daemon did not start";
        address_ = address.trimmed().toStdString();
    }
    void TearDown() override
    {
        for (auto* p : { &server_, &bus_ }) {
            p->kill();
            p->waitForFinished(3000);
        }
    }

    void startServer(const QStringList& kind)
    {
        server_.start(
            KOVRA_FAKE_NOTIFICATIONS_PATH, QStringList { "--bus", QString::fromStdString(address_) } + kind);
        ASSERT_TRUE(server_.waitForStarted(5000) && readUntil(server_, out_, "ready")) << out_.toStdString();
    }
    bool serverSaid(const QByteArray& line) { return readUntil(server_, out_, line + "\n"); }

    // GNOME's notification schema, compiled into the test's own folder, over a key file.
    std::shared_ptr<DesktopSettings> gnomeSettings(const char* keyFileText = "")
    {
        const auto schemas = std::filesystem::path(dir_.path().toStdString()) / "schemas";
        std::filesystem::create_directories(schemas);
        std::ofstream(schemas / "org.gnome.desktop.notifications.gschema.xml")
            << "<schemalist><schema id='org.gnome.desktop.notifications' "
               "path='/org/gnome/desktop/notifications/'>"
               "<key name='show-banners' type='b'><default>true</default></key></schema></schemalist>";
        if (QProcess::execute("glib-compile-schemas", { QString::fromStdString(schemas.string()) }) != 0)
            return nullptr;
        const auto keyFile = std::filesystem::path(dir_.path().toStdString()) / "keyfile";
        std::ofstream(keyFile) << keyFileText;
        return std::make_shared<DesktopSettings>(
            DesktopSettings::Where { schemas.string(), keyFile.string() });
    }

    std::optional<bool> dunstPausedOnBus()
    {
        auto bus = QDBusConnection::connectToBus(
            QString::fromStdString(address_), QString::fromStdString("probe " + address_));
        auto get = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
            "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.dunstproject.cmd0") << QStringLiteral("paused");
        const auto reply = bus.call(get, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return std::nullopt;
        return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }

    void setDunstPausedOnBus(bool paused)
    {
        auto bus = QDBusConnection::connectToBus(
            QString::fromStdString(address_), QString::fromStdString("probe " + address_));
        auto set = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
            "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties", "Set");
        set << QStringLiteral("org.dunstproject.cmd0") << QStringLiteral("paused")
            << QVariant::fromValue(QDBusVariant(paused));
        bus.call(set, QDBus::Block, 2000);
    }

    std::filesystem::path stateFile() const
    {
        return std::filesystem::path(dir_.path().toStdString()) / "banner-hold.json";
    }

    // What a run that died while holding leaves: its state file, and the desktop still changed.
    void leaveAsADeadRunWould(BannerHold& hold, const std::function<void()>& changeAgain)
    {
        std::string error;
        ASSERT_TRUE(hold.hold(error)) << error;
        ASSERT_TRUE(std::filesystem::exists(stateFile()));
        const auto kept = stateFile().string() + ".kept";
        std::filesystem::copy_file(stateFile(), kept);
        hold.release();
        EXPECT_FALSE(std::filesystem::exists(stateFile())) << "a release forgets what it put back";
        changeAgain();
        std::filesystem::rename(kept, stateFile());
    }

    QTemporaryDir dir_;
    QProcess bus_;
    QProcess server_;
    QByteArray out_;
    std::string address_;
};

TEST_F(BannerHoldTest, PlasmaIsInhibitedThroughTheServerAndLetGo)
{
    startServer({ "--kind", "plasma" });
    BannerHold hold(stateFile(), address_);
    EXPECT_EQ(hold.offer().means, Means::serverInhibit);
    std::string error;
    ASSERT_TRUE(hold.hold(error)) << error;
    EXPECT_TRUE(serverSaid("Inhibit kovra-desktop"));
    EXPECT_TRUE(serverSaid("inhibited 1"));
    EXPECT_TRUE(hold.hold(error)) << "a second hold is the same hold";
    hold.release();
    EXPECT_TRUE(serverSaid("UnInhibit 1"));
    EXPECT_TRUE(serverSaid("inhibited 0"));
    EXPECT_FALSE(out_.contains("Inhibit kovra-desktop\ninhibited 1\nInhibit")) << out_.toStdString();
    EXPECT_FALSE(std::filesystem::exists(stateFile())) << "the server drops an inhibition by itself";
}

TEST_F(BannerHoldTest, DunstIsPausedAndUnpausedAndALeftPauseIsUndoneAtTheNextStart)
{
    startServer({ "--kind", "dunst" });
    {
        BannerHold hold(stateFile(), address_);
        EXPECT_EQ(hold.offer().means, Means::dunstPause);
        std::string error;
        ASSERT_TRUE(hold.hold(error)) << error;
        EXPECT_EQ(dunstPausedOnBus(), true);
        hold.release();
        EXPECT_EQ(dunstPausedOnBus(), false);
        leaveAsADeadRunWould(hold, [&] { setDunstPausedOnBus(true); });
    }
    EXPECT_EQ(dunstPausedOnBus(), true);
    BannerHold next(stateFile(), address_);
    EXPECT_EQ(next.restoreLeftover(),
        std::optional<std::string>("banners: an earlier run left dunst paused; unpaused"));
    EXPECT_EQ(dunstPausedOnBus(), false);
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(next.restoreLeftover(), std::nullopt) << "once only";
}

TEST_F(BannerHoldTest, APauseThePersonMadeIsLeftAsItIs)
{
    startServer({ "--kind", "dunst", "--paused" });
    BannerHold hold(stateFile(), address_);
    std::string error;
    ASSERT_TRUE(hold.hold(error)) << error;
    EXPECT_FALSE(std::filesystem::exists(stateFile())) << "nothing was changed";
    hold.release();
    EXPECT_EQ(dunstPausedOnBus(), true);
    EXPECT_FALSE(out_.contains("paused false"));
}

TEST_F(BannerHoldTest, GnomeBannersGoOffAndBackToTheirDefault)
{
    startServer({ "--kind", "gnome" });
    auto settings = gnomeSettings();
    ASSERT_TRUE(settings) << "glib-compile-schemas";
    BannerHold hold(stateFile(), address_, settings);
    EXPECT_EQ(hold.offer().means, Means::gnomeShowBanners);
    std::string error;
    ASSERT_TRUE(hold.hold(error)) << error;
    EXPECT_EQ(settings->boolValue("org.gnome.desktop.notifications", "show-banners"), false);
    hold.release();
    EXPECT_EQ(settings->boolValue("org.gnome.desktop.notifications", "show-banners"), true);
    EXPECT_EQ(settings->isSet("org.gnome.desktop.notifications", "show-banners"), false)
        << "a default stays a default";
}

TEST_F(BannerHoldTest, GnomeBannersADeadRunLeftOffComeBackAsTheyWere)
{
    startServer({ "--kind", "gnome" });
    struct Case {
        const char* keyFile;
        bool setAfter;
        const char* line;
    };
    const Case cases[] = {
        { "", false, "banners: an earlier run left GNOME's banners off; put back (its default)" },
        { "[org/gnome/desktop/notifications]\nshow-banners=true\n", true,
            "banners: an earlier run left GNOME's banners off; put back (on)" },
    };
    for (const auto& c : cases) {
        auto settings = gnomeSettings(c.keyFile);
        ASSERT_TRUE(settings);
        {
            BannerHold hold(stateFile(), address_, settings);
            leaveAsADeadRunWould(
                hold, [&] { settings->setBool("org.gnome.desktop.notifications", "show-banners", false); });
        }
        EXPECT_EQ(settings->boolValue("org.gnome.desktop.notifications", "show-banners"), false);
        BannerHold next(stateFile(), address_, settings);
        EXPECT_EQ(next.restoreLeftover(), std::optional<std::string>(c.line));
        EXPECT_EQ(settings->boolValue("org.gnome.desktop.notifications", "show-banners"), true);
        EXPECT_EQ(settings->isSet("org.gnome.desktop.notifications", "show-banners"), c.setAfter);
    }
    // Turned back on by the person since: left as it is.
    auto settings = gnomeSettings();
    std::ofstream(stateFile()) << R"({"means":"gnome-show-banners","before":"default"})";
    settings->setBool("org.gnome.desktop.notifications", "show-banners", true);
    BannerHold next(stateFile(), address_, settings);
    EXPECT_EQ(next.restoreLeftover(),
        std::optional<std::string>(
            "banners: an earlier run held GNOME's banners; the setting was changed since, left as it is"));
    EXPECT_EQ(settings->isSet("org.gnome.desktop.notifications", "show-banners"), true);
}

TEST_F(BannerHoldTest, WhereNothingHoldsBannersTheReasonIsSaid)
{
    {
        BannerHold hold(stateFile(), address_);
        const auto offer = hold.offer();
        EXPECT_EQ(offer.means, Means::none);
        EXPECT_EQ(offer.reason, "no notification server is running");
    }
    startServer({ "--kind", "plain" });
    BannerHold hold(stateFile(), address_);
    EXPECT_EQ(hold.offer().reason, "the notification server (Plain Notifier) offers no way to hold them");
    std::string error;
    EXPECT_FALSE(hold.hold(error));
    EXPECT_EQ(error, "the notification server (Plain Notifier) offers no way to hold them");
    EXPECT_FALSE(hold.holding());
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

} // namespace
} // namespace kovra::platform
