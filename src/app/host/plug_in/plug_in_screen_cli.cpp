#include "app/host/plug_in/plug_in_screen_cli.h"

#include "app/host/plug_in/plug_in_screen_controller.h"
#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/link_router.h"
#include "app/shell/shell_drawings.h"
#include "platform/usbmux.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <mutex>
#include <set>

namespace kovra {

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void runLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

// The self-test's fixtures.
SidecarScreen screen(
    const std::string& name, const std::string& model, const std::string& id, bool connected = false)
{
    return { name, model, connected, id };
}
const std::string kUdid = "00008132-00TESTTEST001C";
const std::string kProName = "Test User\u2019s iPad Pro M4, 256GB";
CabledDevice cabledIPad(bool trusted = true)
{
    return { kUdid, "Test User's iPad Pro M4, 256GB", "iPad16,5", "iPad", trusted };
}
const SidecarScreen kPro = screen(kProName, "iPad16,5", "PRO-1");
const SidecarScreen kPro2 = screen(kProName, "iPad16,5", "PRO-2");
const SidecarScreen kPro13 = screen(kProName, "iPad16,6", "PRO-13");
const SidecarScreen kAir = screen("Test User\u2019s iPad Air M3, 128GB", "iPad15,3", "AIR-1");
const CabledDevice kPhone { "x", "Test iPhone", "iPhone14,2", "iPhone", true };

struct Run {
    std::optional<std::string> text;
    std::vector<std::string> connects;
    int identifies = 0;
};

struct RunPlan {
    bool enabled = true;
    std::vector<SidecarScreen> screens;
    std::optional<CabledDevice> identity = cabledIPad();
    SidecarOutcome outcome;
    bool sidecarShowsConnect = true;
    bool attachTwice = false;
    std::function<void(PlugInScreenController&)> during;
};

Run run(const RunPlan& plan, const QString& folder)
{
    struct Box {
        std::mutex lock;
        std::set<std::string> connected;
        std::vector<std::string> connects;
        int identifies = 0;
    };
    auto box = std::make_shared<Box>();
    const QString file = folder
        + QStringLiteral("/kovra.plug-in-screen.selftest.%1.%2.ini")
              .arg(QCoreApplication::applicationPid())
              .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    platform::Defaults store(file.toStdString());
    store.setBool(PlugInAndGo::enabledKey, plan.enabled);

    PlugInScreenController::Deps deps;
    deps.sidecarAvailable = [] { return true; };
    deps.screens = [box, screens = plan.screens] {
        std::lock_guard guard(box->lock);
        auto list = screens;
        for (SidecarScreen& s : list)
            s.connected = s.connected || box->connected.count(s.id);
        return list;
    };
    deps.connect = [box, plan](const SidecarScreen& s, Sidecar::Done done) {
        {
            std::lock_guard guard(box->lock);
            box->connects.push_back(s.id);
            if (plan.outcome.kind == SidecarOutcome::Kind::ok && plan.sidecarShowsConnect)
                box->connected.insert(s.id);
        }
        const SidecarOutcome outcome = plan.outcome;
        QTimer::singleShot(0, QCoreApplication::instance(), [done, outcome] { done(outcome); });
    };
    auto weak = std::make_shared<std::weak_ptr<PlugInScreenController>>();
    deps.identify = [box, plan, weak](const std::string&) {
        {
            std::lock_guard guard(box->lock);
            ++box->identifies;
        }
        if (plan.during)
            if (auto c = weak->lock())
                plan.during(*c);
        return plan.identity;
    };
    deps.defaults = store;
    deps.identifyWindow = deps.sidecarWindow = deps.confirmWindow = 0.3;
    deps.poll = 0.05;
    deps.watchCable = false;
    auto controller = PlugInScreenController::make(std::move(deps));
    *weak = controller;

    const int calls = plan.attachTwice ? 2 : 1;
    auto completions = std::make_shared<int>(0);
    auto remembered = std::make_shared<std::optional<std::string>>();
    for (int i = 0; i < calls; ++i)
        controller->handleAttach(kUdid, std::chrono::system_clock::now(),
            [completions, remembered](const std::optional<std::string>& text) {
                if (text)
                    *remembered = text;
                ++*completions;
            });
    QElapsedTimer clock;
    clock.start();
    while (*completions < calls && clock.elapsed() < 5000)
        runLoopFor(20);
    const auto stored = store.string(PlugInAndGo::lastEventKey);
    QFile::remove(file);

    Run r;
    {
        std::lock_guard guard(box->lock);
        r.connects = box->connects;
        r.identifies = box->identifies;
    }
    if (*completions < calls)
        r.text
            = "TIMED OUT: " + std::to_string(*completions) + " of " + std::to_string(calls) + " completions";
    else if (stored != *remembered)
        r.text = "STORED MISMATCH: " + stored.value_or("none") + " vs " + remembered->value_or("none");
    else
        r.text = *remembered;
    // Work left in flight (a late decision) must not outlive the controller's store.
    runLoopFor(50);
    return r;
}

bool contains(const std::optional<std::string>& text, const std::string& part)
{
    return text && text->find(part) != std::string::npos;
}

} // namespace

namespace PlugInScreen {

int probeCLI()
{
    const std::shared_ptr<Sidecar> sidecar = Sidecar::shared();
    say("plug-in screen probe (read-only), pid " + std::to_string(QCoreApplication::applicationPid()) + ", "
        + QCoreApplication::applicationFilePath().toStdString());
    if (!sidecar->available()) {
        say("extra screen: NOT MEASURED (this desktop has no service that makes a cabled tablet a screen; the cable is still read)");
        // Linux has no extra-screen service; the cable is still looked at, so a plugged-in tablet
        // is identified (the status stays 2).
    }
    std::vector<SidecarScreen> screens;
    if (sidecar->available()) {
        QElapsedTimer waited;
        waited.start();
        screens = sidecar->screens();
        while (screens.empty() && waited.elapsed() < 3000) {
            runLoopFor(250);
            screens = sidecar->screens();
        }
        say("the tablet-screen service lists " + std::to_string(screens.size()) + " device(s) from this process:");
        for (const SidecarScreen& s : screens) {
            std::string line = std::string("  ") + (s.connected ? "ON " : "off") + " \"" + s.name + "\" ["
                + s.model + "] id " + s.id;
            if (const auto bits = sidecar->statusBits(s.id))
                line += " status 0x" + hex(*bits);
            say(line);
        }
    }
    const auto listed = platform::Usbmux::listDevices();
    if (!listed) {
        say("usbmuxd: NOT MEASURED (no answer on " + platform::Usbmux::socketPath() + ")");
        return 2;
    }
    std::vector<platform::Usbmux::Device> usb;
    for (const auto& d : *listed)
        if (d.usb)
            usb.push_back(d);
    say("usbmuxd answers: " + std::to_string(listed->size()) + " device(s), " + std::to_string(usb.size())
        + " on a USB cable");
    for (const auto& d : usb) {
        const auto identity = identifyOverUsbmux(d.serial);
        if (!identity) {
            say("  " + d.serial + ": did not say what it is");
            continue;
        }
        say("  " + d.serial + ": \"" + identity->name + "\" " + identity->productType + " "
            + identity->deviceClass + " trusted=" + (identity->trusted ? "true" : "false") + " -> "
            + match(*identity, screens).describe());
    }
    say(std::string("Plug in and go is ")
        + (platform::Defaults::standard().boolValue(PlugInAndGo::enabledKey) ? "ON" : "OFF")
        + " in this app's settings");
    return sidecar->available() ? 0 : 2;
}

int selftestCLI()
{
    int failures = 0;
    const auto check = [&](bool passed, const std::string& label) {
        say((passed ? "PASS " : "FAIL ") + label);
        if (!passed)
            ++failures;
    };
    using K = PlugInMatch::Kind;
    const auto connectOf = [](const SidecarScreen& s) { return PlugInMatch { K::connect, s, 0 }; };
    SidecarScreen proNoId = kPro;
    proNoId.id.clear();
    SidecarScreen proOn = kPro;
    proOn.connected = true;
    const CabledDevice otherModel { "x", kProName, "iPad16,6", "iPad", true };
    const CabledDevice substring { "x", "Test User\u2019s iPad Pro M4", "iPad16,5", "iPad", true };
    const struct {
        const char* label;
        CabledDevice device;
        std::vector<SidecarScreen> list;
        PlugInMatch want;
    } matches[] = {
        { "matcher: same name (apostrophe folded) and model picks that tablet only", cabledIPad(),
            { kAir, kPro }, connectOf(kPro) },
        { "decoy: a different tablet in reach is never picked", cabledIPad(), { kAir },
            { K::noMatch, {}, 0 } },
        { "decoy: same name, different model is not a match", otherModel, { kPro }, { K::noMatch, {}, 0 } },
        { "decoy: a name that is only a substring is not a match", substring, { kPro },
            { K::noMatch, {}, 0 } },
        { "decoy: two tablets with one name and model is refused", cabledIPad(), { kPro, kPro2 },
            { K::ambiguous, {}, 2 } },
        { "decoy: a phone on the cable is not a tablet", kPhone, { kPro }, { K::notAnIPad, {}, 0 } },
        { "decoy: a tablet that has not trusted this computer is never acted on", cabledIPad(false), { kPro },
            { K::notTrusted, {}, 0 } },
        { "decoy: a listed tablet with no identifier is never acted on by name", cabledIPad(), { proNoId },
            { K::noMatch, {}, 0 } },
        { "matcher: a tablet already a screen is left alone", cabledIPad(), { proOn },
            { K::alreadyOn, proOn, 0 } },
        { "matcher: a same-named tablet of another model listed first is skipped", cabledIPad(),
            { kPro13, kPro }, connectOf(kPro) },
    };
    for (const auto& m : matches)
        check(match(m.device, m.list) == m.want, m.label);

    using Link = std::optional<std::optional<bool>>;
    const struct {
        const char* label;
        const char* url;
        Link want;
    } links[] = {
        { "link: on=1 turns it on", "kovradesktop://plug-in-screen?on=1", Link(std::optional<bool>(true)) },
        { "link: on=0 turns it off", "kovradesktop://plug-in-screen?on=0", Link(std::optional<bool>(false)) },
        { "link: an unreadable value is ignored", "kovradesktop://plug-in-screen?on=maybe",
            Link(std::optional<bool>()) },
        { "link: a connect link is not this feature's", "kovradesktop://connect?room=abc", Link() },
    };
    for (const auto& l : links)
        check(parse(QUrl(QString::fromLatin1(l.url))) == l.want, l.label);
    const struct {
        const char* label;
        std::optional<std::string> object;
        bool payload;
        std::optional<bool> want;
    } requests[] = {
        { "request: \"on\" turns it on", "on", false, true },
        { "request: \"off\" turns it off", "off", false, false },
        { "decoy: a request carrying a payload is refused", "on", true, std::nullopt },
        { "decoy: any other object is refused", "maybe", false, std::nullopt },
        { "decoy: no object is refused", std::nullopt, false, std::nullopt },
    };
    for (const auto& r : requests)
        check(PlugInScreenRequest::setRequest(r.object, r.payload) == r.want, r.label);

    const auto mark = PlugInAndGo::markImage();
    check(mark && mark->width() > 0, "the Kovra Desktop mark decodes");
    namespace Usbmux = platform::Usbmux;
    if (const auto bytes
        = Usbmux::frame({ { QStringLiteral("MessageType"), QStringLiteral("Listen") } }, 7)) {
        const auto body = Usbmux::unframe(bytes->left(16));
        check(body && static_cast<qsizetype>(*body) + 16 == bytes->size()
                && Usbmux::readU32(*bytes, 4, false) == 1 && Usbmux::readU32(*bytes, 8, false) == 8
                && Usbmux::readU32(*bytes, 12, false) == 7,
            "usbmuxd: header is length, version 1, plist type 8, tag, little-endian");
    } else {
        check(false, "usbmuxd: a frame could be built");
    }
    check(Usbmux::wirePort(62078) == 32498, "usbmuxd: lockdownd port 62078 travels as 32498 (network order)");

    QTemporaryDir folder;
    const QString dir = folder.isValid() ? folder.path() : QDir::tempPath();
    const auto textOf = [](const Run& r) { return r.text.value_or("none"); };
    RunPlan base;
    RunPlan s = base;
    s.screens = { kPro13, kAir, kPro };
    const Run control = run(s, dir);
    check(control.connects == std::vector<std::string> { "PRO-1" }
            && contains(control.text, "Connected iPad Pro M4 as a screen in ")
            && control.text->rfind("Connected", 0) == 0,
        "CONTROL: a tablet on the cable connects exactly itself, by its identifier (" + textOf(control)
            + ")");
    s = base;
    s.enabled = false;
    s.screens = { kPro };
    Run r = run(s, dir);
    check(r.identifies == 0 && r.connects.empty() && !r.text,
        "decoy: with the setting off nothing is asked, connected or recorded");
    s = base;
    s.screens = { kAir };
    const Run unlisted = run(s, dir);
    check(unlisted.connects.empty() && contains(unlisted.text, "does not list it"),
        "decoy: a tablet the screen service does not list connects nothing, not the other tablet ("
            + textOf(unlisted) + ")");
    s = base;
    s.identity = cabledIPad(false);
    s.screens = { kPro };
    r = run(s, dir);
    check(r.connects.empty() && contains(r.text, "has not trusted this computer"),
        "decoy: an untrusted tablet with a matching name connects nothing (" + textOf(r) + ")");
    s = base;
    s.screens = { kPro, kPro2 };
    r = run(s, dir);
    check(r.connects.empty() && contains(r.text, "rather than risk the wrong one"),
        "decoy: two same-named tablets connect nothing");
    s = base;
    s.identity = kPhone;
    s.screens = { kPro };
    r = run(s, dir);
    check(r.connects.empty() && !r.text, "decoy: a phone on the cable changes and records nothing");
    s = base;
    s.identity = std::nullopt;
    s.screens = { kPro };
    r = run(s, dir);
    check(r.connects.empty() && contains(r.text, "did not say what it is"),
        "decoy: a device that never answers connects nothing");
    s = base;
    s.screens = { proOn };
    r = run(s, dir);
    check(r.connects.empty() && r.text == std::optional<std::string>("iPad Pro M4 was already a screen"),
        "a tablet already a screen is not reconnected");
    s = base;
    s.screens = { kPro };
    s.outcome = { SidecarOutcome::Kind::failed, "the iPad is locked" };
    r = run(s, dir);
    check(r.text == std::optional<std::string>("iPad Pro M4 did not become a screen: the iPad is locked"),
        "a failed connect is recorded in plain words");
    s = base;
    s.screens = { kPro };
    s.sidecarShowsConnect = false;
    r = run(s, dir);
    check(
        r.connects == std::vector<std::string> { "PRO-1" } && contains(r.text, "not showing as a screen yet"),
        "\"Connected\" is written only once the screen service lists it connected (" + textOf(r) + ")");
    s = base;
    s.screens = { kPro };
    s.attachTwice = true;
    r = run(s, dir);
    check(r.connects.size() == 1, "the same plug-in reported twice connects once");
    s = base;
    s.screens = { kPro };
    s.during = [](PlugInScreenController& c) { c.cableDetached(kUdid); };
    r = run(s, dir);
    check(r.connects.empty() && !r.text,
        "decoy: a tablet unplugged before it is acted on is not connected over Wi-Fi");
    s = base;
    s.screens = { kPro };
    s.during = [](PlugInScreenController& c) {
        c.setEnabled(false, "selftest");
        c.setEnabled(true, "selftest");
    };
    r = run(s, dir);
    check(r.connects.empty(),
        "decoy: work begun before the setting went off does not connect after it comes back on");
    check(control.connects != unlisted.connects, "inert-control guard: the control and a decoy disagree");

    if (failures == 0) {
        say("plug-in screen selftest: all passed");
        return 0;
    }
    say("plug-in screen selftest: " + std::to_string(failures) + " FAILED");
    return 1;
}

} // namespace PlugInScreen

namespace PlugInAndGo {

std::optional<QImage> markImage()
{
    static const std::optional<QImage> image = []() -> std::optional<QImage> {
        QImage drawn(96, 96, QImage::Format_RGB888);
        drawn.fill(Qt::white);
        {
            QPainter painter(&drawn);
            painter.setRenderHint(QPainter::Antialiasing);
            DivezoZedMark::paint(painter, QRectF(8, 8, 80, 80), QColor(0x2a, 0x5b, 0xd7));
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!drawn.save(&buffer, "PNG"))
            return std::nullopt;
        QImage decoded;
        if (!decoded.loadFromData(png, "PNG") || decoded.isNull())
            return std::nullopt;
        return decoded;
    }();
    return image;
}

} // namespace PlugInAndGo

void installPlugInScreenLaunch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--plug-in-screen-probe"), [](const QStringList&) { return PlugInScreen::probeCLI(); },
        QStringLiteral(
            "show which tablets are on the USB cable (as usbmuxd sees them) and whether this desktop can make one a screen (read-only), and exit"),
        false);
    shell.switches().attach(
        QStringLiteral("--plug-in-screen-selftest"),
        [](const QStringList&) { return PlugInScreen::selftestCLI(); },
        QStringLiteral("check Plug in and go's matching, link and controller and exit"), true);
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [previous](AppShell& app) {
        if (previous)
            previous(app);
        app.links()->add(QString::fromLatin1(LinkAnchor::plugInScreen),
            [](const QUrl& link) { return PlugInScreenController::shared()->handle(link); });
    };
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::plugInScreen), QStringLiteral("plug in and go"),
        []() -> std::optional<int> {
            const auto lines = DiagLog::shared().lineWriter();
            PlugInScreenController::setLog(lines);
            Sidecar::setLog(lines);
            const auto controller = PlugInScreenController::shared();
            controller->startListening();
            controller->apply();
            return std::nullopt;
        });
}

} // namespace kovra
