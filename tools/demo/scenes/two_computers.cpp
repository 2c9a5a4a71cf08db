// TEMPORARY stand-in until the shared scene framework is merged.
#include "two_computers.h"

#include "kovra_build_paths.h"
#include "scene_drive.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <csignal>

namespace kovra::scenes {

using namespace std::chrono_literals;

QProcessEnvironment Computer::clientEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}

namespace {

QProcessEnvironment homeEnv(const QString& root, const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root);
    env.insert("XDG_CONFIG_HOME", root + "/config");
    env.insert("XDG_DATA_HOME", root + "/data");
    env.insert("XDG_STATE_HOME", root + "/state");
    env.insert("XDG_CACHE_HOME", root + "/cache");
    env.insert("XDG_RUNTIME_DIR", root + "/run");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("KOVRA_LAUNCH_QUIET", "1");
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

void writeIni(const QString& root, const QString& text)
{
    for (const char* sub : { "config/KovraDesktop", "data", "state", "cache", "run" })
        QDir().mkpath(root + "/" + sub);
    QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile f(root + "/config/KovraDesktop/KovraDesktop.ini");
    f.open(QIODevice::WriteOnly);
    f.write(("[General]\n" + text).toUtf8());
}

bool startBus(Computer& c, const QString& root)
{
    QProcess p;
    QProcessEnvironment env = homeEnv(root, c.display);
    p.setProcessEnvironment(env);
    p.start("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
    if (!p.waitForFinished(10000))
        return false;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (lines.size() < 2)
        return false;
    c.sessionBus = lines[0].trimmed();
    c.busPid = lines[1].trimmed().toLongLong();
    QProcess g;
    g.start("gdbus", { "call", "-a", c.sessionBus, "-d", "org.a11y.Bus", "-o", "/org/a11y/bus", "-m",
                         "org.a11y.Bus.GetAddress" });
    g.waitForFinished(10000);
    return true;
}

} // namespace

TwoComputers::TwoComputers() = default;

TwoComputers::~TwoComputers()
{
    for (QProcess* p : { &b_.program, &a_.program, &cloud_, &wmA_, &wmB_ }) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(10000))
            p->kill(), p->waitForFinished(3000);
    }
    for (Computer* c : { &a_, &b_ })
        if (c->busPid > 0)
            ::kill(pid_t(c->busPid), SIGTERM);
}

bool TwoComputers::start(std::string* why)
{
    if (!xa_.start(1280, 800) || !xb_.start(1600, 1000)) {
        *why = "Xvfb did not start";
        return false;
    }
    a_.display = xa_.display();
    b_.display = xb_.display();
    for (auto [wm, d] : { std::pair { &wmA_, a_.display }, std::pair { &wmB_, b_.display } }) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(d));
        wm->setProcessEnvironment(env);
        wm->start("openbox", { "--sm-disable" });
    }
    const int cloudPort = 18000 + int(::getpid() % 1000);
    a_.home = dir_.path() + "/A";
    b_.home = dir_.path() + "/B";
    const QString base = QString("cloud.pairingBase=http://127.0.0.1:%1\ncloud.webViewerOrigin=http://127.0.0.1:%1\n"
                                 "cloud.allowPlainForTests=true\ncloud.bearer=scene-bearer\ncloud.defaultRelayUrl=\n")
                             .arg(cloudPort);
    const int pa = 17000 + int(::getpid() % 400) * 2;
    writeIni(a_.home,
        base
            + QString("device_id_v1=aaaa0000a001\nhost.serverPort=%1\nhost.gatewayPort=%2\nhost.loopbackOnly=true\n"
                      "host.virtualDisplays=sim\ncable.interfacePrefixes=lo\n")
                  .arg(pa)
                  .arg(pa + 1));
    writeIni(b_.home,
        base
            + QString("device_id_v1=bbbb0000b001\nhost.serverPort=%1\nhost.gatewayPort=%2\nhost.loopbackOnly=true\n"
                      "viewer.loopbackOnly=true\nviewer.gatewayPort=%3\nviewer_fullscreen_default=false\n"
                      "cable.interfacePrefixes=lo\ncable_display_enabled=true\ncable_display_trace=true\n")
                  .arg(pa + 800)
                  .arg(pa + 801)
                  .arg(pa + 1));
    if (!startBus(a_, a_.home) || !startBus(b_, b_.home)) {
        *why = "no private D-Bus";
        return false;
    }
    QProcessEnvironment cloudEnv = QProcessEnvironment::systemEnvironment();
    cloudEnv.insert("KOVRA_CLOUD_BEARER", "scene-bearer");
    cloudEnv.insert("KOVRA_CLOUD_RELAY_SECRET", "unused");
    cloud_.setProcessEnvironment(cloudEnv);
    cloud_.start(KOVRA_CLOUD_PATH,
        { "--port", QString::number(cloudPort), "--plain", "--approve-pairings", "--state", dir_.path() + "/cloud.json" });
    QProcessEnvironment envA = homeEnv(a_.home, a_.display);
    envA.insert("DBUS_SESSION_BUS_ADDRESS", a_.sessionBus);
    envA.insert("KOVRA_COHERENCE_ENABLED", "1");
    a_.program.setProcessEnvironment(envA);
    a_.program.setProcessChannelMode(QProcess::MergedChannels);
    a_.program.start(KOVRA_DESKTOP_PATH, {});
    const QRegularExpression codeLine("\\(pairing code ([A-Z0-9-]+)\\)");
    if (!waitUntil(
            [&] {
                const auto m = codeLine.match(QString::fromStdString(a_.output()));
                if (m.hasMatch())
                    code_ = m.captured(1).remove('-').toStdString();
                return !code_.empty();
            },
            90s)) {
        *why = "A registered no pairing code";
        return false;
    }
    return true;
}

std::optional<uint32_t> TwoComputers::openAOnB(std::string* why)
{
    if (b_.program.state() == QProcess::NotRunning) {
        QProcessEnvironment env = homeEnv(b_.home, b_.display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", b_.sessionBus);
        b_.program.setProcessEnvironment(env);
        b_.program.setProcessChannelMode(QProcess::MergedChannels);
        b_.program.start(KOVRA_DESKTOP_PATH, { "--open", "127.0.0.1", "--pair-code", QString::fromStdString(code_) });
    }
    std::optional<uint32_t> w;
    waitUntil([&] { return (w = visibleWindowEndingWith(b_.display, aName_ + " — Kovra Desktop")).has_value(); }, 90s);
    if (!w && why)
        *why = "no session window on B";
    return w;
}

void TwoComputers::closeB()
{
    QProcess& p = b_.program;
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(20000))
        p.kill(), p.waitForFinished(3000);
    b_.output();
}

} // namespace kovra::scenes
