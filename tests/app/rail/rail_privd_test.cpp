// The helper engine against the real kovra-privd: kovra-desktop, copied to a temporary prefix,
// owned by root and signed with a key of the test's own, brings the rail up at launch through the
// daemon under systemd-socket-activate, whose peer check it passes. wg-quick and wg are scripts
// that make "wg0" a veth pair (the kernel here may offer no WireGuard). Runs as root in a network
// namespace of its own; skipped where either is not allowed.
#include "kovra_build_paths.h"
#include "netns_case.h"
#include "platform/defaults.h"
#include "platform/process_runner.h"
#include "support/fake_polkit.h"
#include "support/root_only_dir.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kovra::rail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeScript(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

std::string sh(const std::string& command)
{
    const auto r = platform::runProcess({ .program = "sh", .arguments = { "-c", command } }, 30s);
    return r.status.succeeded() ? r.standardOutput : std::string();
}

TEST(RailRealDaemon, KovraDesktopBringsTheRailUpThroughKovraPrivd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "kovra-privd serves root-owned clients only: run as root";
    if (!fs::exists("/usr/bin/systemd-socket-activate"))
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    RAIL_IN_NAMESPACE();
    platform::runProcess({ .program = "ip", .arguments = { "link", "set", "lo", "up" } }, 5s);

    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::permissions(root, fs::perms(0755));
    const fs::path prefix = root / "usr";
    test::RootOnlyDir sockets; // the app follows "rail.helperSocket" only to a folder only root writes
    const fs::path socket = sockets.path() / "rail.sock";
    const fs::path sysNet = root / "net";
    fs::create_directories(sysNet);

    // The client: an installed-looking copy, signed with the test's key.
    const fs::path client = prefix / "bin/kovra-desktop";
    fs::create_directories(client.parent_path());
    fs::copy_file(KOVRA_DESKTOP_PATH, client);
    fs::permissions(client, fs::perms(0755));
    const fs::path key = root / "key.pem";
    ASSERT_FALSE(sh("openssl genpkey -algorithm ed25519 -out '" + key.string() + "' && echo ok").empty())
        << "openssl cannot make an Ed25519 key";
    const fs::path signer
        = fs::path(KOVRA_SOURCE_SHARE_DIR).parent_path().parent_path() / "scripts/sign-file";
    ASSERT_FALSE(
        sh("'" + signer.string() + "' '" + key.string() + "' '" + client.string() + "' && echo ok").empty());
    std::string publicKey = sh("openssl pkey -in '" + key.string()
        + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    ASSERT_EQ(publicKey.size(), 64u) << publicKey;

    // wg-quick and wg for "wg0" over a veth pair; the daemon reads the link's kind from sysNet.
    const fs::path tools = root / "tools";
    const std::string mark = (sysNet / "wg0").string();
    writeScript(tools / "wg-quick",
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "up) if ip link show dev wg0 >/dev/null 2>&1; then echo \"wg-quick: \\`wg0' already exists\"; exit "
        "1; fi\n"
        "    ip link add wg0 type veth peer name wg0p && ip addr add 10.77.0.3/24 dev wg0 && ip link set "
        "wg0p up"
        " && ip link set wg0 up || exit 1\n"
        "    mkdir -p '"
            + mark + "' && echo DEVTYPE=wireguard > '" + mark
            + "/uevent'; echo '[#] ip link add wg0 type wireguard';;\n"
              "down) ip link show dev wg0 >/dev/null 2>&1 || { echo \"wg-quick: \\`wg0' is not a WireGuard "
              "interface\"; exit 1; }\n"
              "    ip link del wg0 && rm -rf '"
            + mark
            + "' && echo '[#] ip link delete dev wg0';;\n"
              "esac\n");
    writeScript(tools / "wg",
        "#!/bin/sh\n"
        "ip link show dev wg0 >/dev/null 2>&1 || { echo 'Unable to access interface: No such device'; exit "
        "1; }\n"
        "[ \"$1 $3\" = \"show peers\" ] && echo aHViIGtleQ==\nexit 0\n");

    // wg0's configuration, root's alone; polkit's stand-in authorises every call.
    const fs::path config = root / "etc/wireguard/wg0.conf";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[Interface]\nAddress = 10.77.0.3/24\n";
    fs::permissions(config, fs::perms(0600));
    test::FakePolkit polkit(KOVRA_FAKE_POLKIT, root);
    ASSERT_TRUE(polkit.ready()) << "dbus-daemon or the polkit stand-in did not start";

    auto daemon = platform::ChildProcess::start({ .program = "/usr/bin/systemd-socket-activate",
        .arguments = { "-l", socket.string(), KOVRA_PRIVD_PATH, "--prefix", prefix.string(), "--key",
            publicKey, "--tool-path", tools.string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "--sys-net",
            sysNet.string(), "--wg-config", config.string(), "--polkit-bus", polkit.address() },
        .outputFile = root / "privd.log",
        .newProcessGroup = true });
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));

    test::TempHome home;
    auto settings = platform::Defaults::standard();
    settings.setBool("autostart2", false);
    settings.setString("anywhereEngine", "helper"); // never the machine's own NetworkManager
    settings.setString("rail.helperSocket", socket.string()); // the intent is on when none is stored
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KOVRA_LOGIN_GATE_ANY_COPY", "1"); // a temporary prefix is no install prefix
    QProcess desktop;
    desktop.setProcessEnvironment(env);
    desktop.start(QString::fromStdString(client.string()), {});
    QString err;
    QElapsedTimer clock;
    clock.start();
    const QString up = QStringLiteral("anywhere: rail UP at 10.77.0.3 (engine=helper, [#] ip link add wg0");
    while (clock.elapsed() < 30000 && !err.contains(up) && desktop.state() != QProcess::NotRunning) {
        desktop.waitForReadyRead(100);
        err += QString::fromUtf8(desktop.readAllStandardError());
    }
    desktop.kill();
    desktop.waitForFinished(5000);
    std::ifstream log(root / "privd.log");
    const std::string said((std::istreambuf_iterator<char>(log)), {});
    EXPECT_TRUE(err.contains(up)) << err.toStdString() << "\nkovra-privd: " << said;
    EXPECT_EQ(said.find("closed a connection"), std::string::npos) << said;
    EXPECT_NE(polkit.questions().find("com.ostrel.kovradesktop.privd.rail pid="), std::string::npos);
}

} // namespace
} // namespace kovra::rail
