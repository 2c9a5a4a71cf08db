// The Debian package as a person installs it: scripts/package builds it in a clean build folder,
// dpkg installs it into a throwaway root the test makes, the installed kovra-desktop hosts on Xvfb
// with the media server the package put in its libexec folder, a scripted viewer watches its
// screen, and purging the package leaves nothing behind but dpkg's own records. Slow (a build of
// the package's programs, mostly compiler-cache hits, and CPack stripping them): label "package", which scripts/test leaves out unless KOVRA_PACKAGE=1.
#include "host_role_fixture.h"
#include "support/fake_polkit.h"
#include "support/root_only_dir.h"

#include <QDirIterator>

#include <filesystem>
#include <fstream>

namespace host_role {
namespace {

// A program run to its end (bounded by `limit`); its exit code, -1 when it did not finish.
int run(const QString& program, const QStringList& arguments, std::string* output,
    std::chrono::milliseconds limit = 300s, const QString& folder = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(int(limit.count()));
    if (output)
        *output += process.readAll().toStdString();
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class PackageInstallTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        work_ = new QTemporaryDir;
        root_ = work_->path().toStdString() + "/root";
        std::filesystem::create_directories(root_ / "var/lib/dpkg/info");
        std::filesystem::create_directories(root_ / "var/lib/dpkg/updates");
        std::ofstream(root_ / "var/lib/dpkg/status").flush();
        // The package as scripts/package makes it on a fresh clone: from an empty build folder of
        // its own, so a program the install rules name but the script does not build fails here.
        // Beside build/ in the source tree, so the compiler cache's relative paths still hit.
        const QString build = QStringLiteral(KOVRA_SOURCE_DIR "/build-package-test");
        QDir(build).removeRecursively();
        packaged_ = run(QStringLiteral("env"),
                        { "BUILD_DIR=" + build, "JOBS=4", QStringLiteral("bash"),
                            QStringLiteral(KOVRA_SOURCE_DIR "/scripts/package") },
                        &log_, 800s)
            == 0;
        QDirIterator found(build + "/package", { QStringLiteral("kovra-desktop_*.deb") }, QDir::Files);
        if (packaged_ && found.hasNext())
            deb_ = found.next().toStdString();
        // Its dependencies are this machine's libraries, not the empty root's: not checked there.
        installed_ = !deb_.empty()
            && run(QStringLiteral("dpkg"),
                   { QString::fromStdString("--root=" + root_.string()), "--force-depends",
                       "--force-script-chrootless", "-i", QString::fromStdString(deb_) },
                   &log_)
                == 0;
        if (installed_)
            hostProgram_ = QString::fromStdString((root_ / "usr/bin/kovra-desktop").string());
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        delete work_;
        QDir(QStringLiteral(KOVRA_SOURCE_DIR "/build-package-test")).removeRecursively();
    }

    inline static QTemporaryDir* work_ = nullptr;
    inline static std::filesystem::path root_;
    inline static std::string deb_;
    inline static std::string log_;
    inline static bool packaged_ = false;
    inline static bool installed_ = false;
};

TEST_F(PackageInstallTest, TheInstalledCopyHostsAViewerAndPurgingLeavesNothingBehind)
{
    ASSERT_TRUE(packaged_ && !deb_.empty()) << log_;
    ASSERT_TRUE(installed_) << log_;

    // What the running program needs, where it looks for it.
    const std::filesystem::path server = root_ / "usr/libexec/kovra-desktop/zadivur-server";
    for (const char* part : { "usr/bin/kovra-sentinel", "usr/libexec/kovra-desktop/zadivur-server",
             "usr/share/kovra-desktop/viewer.html", "usr/share/kovra-desktop/pam/kovra-lock",
             "usr/share/icons/hicolor/scalable/apps/kovra-desktop.svg",
             "usr/share/applications/kovra-desktop.desktop", "usr/lib/systemd/user/kovra-sentinel.service" })
        EXPECT_TRUE(std::filesystem::exists(root_ / part)) << part;
    EXPECT_NE(fileText(root_ / "usr/share/applications/kovra-desktop.desktop").find("\nIcon=kovra-desktop\n"),
        std::string::npos);
    // The unit names the program under the package's prefix.
    EXPECT_NE(fileText(root_ / "usr/lib/systemd/user/kovra-sentinel.service")
                  .find("ExecStart=/usr/bin/kovra-sentinel "),
        std::string::npos);

    // Its root helper, with the key the package was signed with built in, serves the package's
    // own kovra-mictool (polkit's stand-in on a bus of the test's own) and closes a copy of it
    // anywhere else. Only root installs root-owned files.
    if (::geteuid() == 0 && std::filesystem::exists("/usr/bin/systemd-socket-activate")) {
        const std::filesystem::path helper = root_.parent_path() / "helper";
        std::filesystem::create_directories(helper);
        kovra::test::FakePolkit polkit(KOVRA_FAKE_POLKIT, helper);
        ASSERT_TRUE(polkit.ready()) << "dbus-daemon or the polkit stand-in did not start";
        kovra::test::RootOnlyDir sockets; // kovra-mictool follows KOVRA_PRIVD_SOCKET only there
        const std::filesystem::path socket = sockets.path() / "rail.sock";
        auto daemon = kovra::platform::ChildProcess::start({ .program = "/usr/bin/systemd-socket-activate",
            .arguments = { "-l", socket.string(), (root_ / "usr/libexec/kovra-privd").string(), "--prefix",
                (root_ / "usr").string(), "--polkit-bus", polkit.address(), "--sound-config",
                (helper / "kovra-mic.conf").string() },
            .newProcessGroup = true });
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(10ms);
        const kovra::platform::Environment env { { "PATH", "/usr/bin:/bin" },
            { "KOVRA_PRIVD_SOCKET", socket.string() } };
        const auto status = kovra::platform::runProcess(
            { .program = (root_ / "usr/bin/kovra-mictool").string(), .arguments = { "status" }, .environment = env },
            60s);
        EXPECT_EQ(status.status.code, 1) << status.standardError;
        EXPECT_EQ(status.standardOutput, "not installed\n") << status.standardError;
        std::filesystem::copy_file(root_ / "usr/bin/kovra-mictool", helper / "kovra-mictool");
        const auto copy = kovra::platform::runProcess(
            { .program = (helper / "kovra-mictool").string(), .arguments = { "status" }, .environment = env }, 60s);
        EXPECT_EQ(copy.status.code, 3) << copy.standardOutput;
    }

    // The installed copy starts the installed media server and a viewer watches its screen.
    waitUntilHostServes();
    const auto media = mediaServerOf(pid_t(host_->processId()));
    ASSERT_TRUE(media);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*media) + "/exe", error), server);
    joinViewer();
    ASSERT_TRUE(viewer_) << hostOutput();
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 3, 2, 60s)) << hostOutput();
    await(viewer_->leave(), 10s);
    viewer_.reset();

    // Ended and purged: only dpkg's own records stay in the root.
    host_->terminate();
    ASSERT_TRUE(host_->waitForFinished(20000)) << hostOutput();
    std::string purge;
    ASSERT_EQ(run(QStringLiteral("dpkg"),
                  { QString::fromStdString("--root=" + root_.string()), "--force-script-chrootless",
                      "--purge", "kovra-desktop" },
                  &purge),
        0)
        << purge;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
        const std::string relative = std::filesystem::relative(entry.path(), root_).string();
        if (relative != "var" && relative != "var/lib" && relative.rfind("var/lib/dpkg", 0) != 0)
            left.push_back(relative);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

} // namespace
} // namespace host_role
