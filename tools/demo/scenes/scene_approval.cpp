// Pairing without auto-approval: a newcomer install on B asks for A by A's pairing code; B shows
// "Waiting for approval" with Cancel while A brings its home window forward with the request;
// A's person declines (the newcomer says so and its run ends), then, asked again, allows (the
// newcomer's session window shows A's screen).
#include "scene_drive.h"
#include "scene_steps.h"

#include <regex>

namespace kovra::scenes {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWaitTitle = "Waiting for approval";
constexpr const char* kOpenErrorTitle = "Could not open the host";

} // namespace

SceneOutcome approvalScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("approval", options);
    if (!run.step(computers.bringUp()))
        return run.done();
    if (computers.sessionBus(Computer::A).isEmpty())
        return skippedFor(run.done(),
            "A's program has no accessibility bus to find Allow and Decline on (needs dbus-daemon and "
            "at-spi2-core)");
    if (!run.step(computers.startA()))
        return run.done();
    const std::string aDisplay = computers.display(Computer::A);
    const std::string bDisplay = computers.display(Computer::B);

    // A's code, as its home window shows it and its registration line says it.
    std::smatch found;
    const std::string aLog = computers.log(Computer::A);
    static const std::regex codeLine("\\(pairing code ([A-Za-z0-9-]+)\\)");
    if (!run.step("A's pairing code", std::regex_search(aLog, found, codeLine), "A logged no pairing code"))
        return run.done();
    const QString code = QString::fromStdString(found[1].str());
    const QStringList ask { QStringLiteral("--open"), QStringLiteral("127.0.0.1"),
        QStringLiteral("--pair-code"), code };
    AccessibleControls aControls(computers.sessionBus(Computer::A));
    std::string why;

    // Asked, and declined at A.
    size_t aMark = computers.logMark(Computer::A);
    if (!run.step(computers.startNewcomer(ask)))
        return run.done();
    auto wait = computers.findWindow(Computer::B, kWaitTitle, 60s);
    if (!run.step("B shows the wait with Cancel", wait.has_value(),
            "no \"Waiting for approval\" window on B\n" + computers.newcomerLog()))
        return run.done();
    run.picture(grabImage(bDisplay), "approval-b-waiting.png");
    run.step("A brings the request forward",
        computers.waitForLog(
            Computer::A, "home: a pairing request came in; showing it on This computer", 30s, aMark),
        "A's log never showed the request");
    run.step("A's home window shows Decline",
        clickControl(
            aControls, aDisplay, QStringLiteral("Decline"), 20s, &why, QStringLiteral("push button")),
        why);
    run.picture(grabImage(aDisplay), "approval-a-request.png");
    const auto told = computers.findWindow(Computer::B, kOpenErrorTitle, 30s);
    const bool saysWhy = waitUntil(
        [&] {
            return computers.newcomerLog().find("the host declined the pairing request") != std::string::npos;
        },
        10s);
    run.step("B says A declined", told && saysWhy,
        told ? "its window does not say why\n" + computers.newcomerLog() : "B showed no refusal");
    run.picture(grabImage(bDisplay), "approval-b-declined.png");
    if (told)
        computers.closeWindow(Computer::B, kOpenErrorTitle);
    run.step("the declined run ends", computers.newcomerEnded(20s).has_value(), "the newcomer kept running");
    computers.endNewcomer();
    if (run.failed())
        return run.done();

    // Asked again, and allowed at A: the session opens.
    aMark = computers.logMark(Computer::A);
    if (!run.step(computers.startNewcomer(ask)))
        return run.done();
    wait = computers.findWindow(Computer::B, kWaitTitle, 60s);
    run.step("B waits again", wait.has_value(), "no second wait on B\n" + computers.newcomerLog());
    const auto asked = std::chrono::steady_clock::now();
    run.step("A allows",
        computers.waitForLog(
            Computer::A, "home: a pairing request came in; showing it on This computer", 30s, aMark)
            && clickControl(
                aControls, aDisplay, QStringLiteral("Allow"), 20s, &why, QStringLiteral("push button")),
        why);
    const auto session = computers.findWindow(Computer::B, computers.nameOfA(), 90s);
    if (run.step("B's session window on A opens", session.has_value(),
            "no session window titled \"" + computers.nameOfA() + "\" on B\n" + computers.newcomerLog())) {
        run.figure("Allow to session window (s)", secondsBetween(asked, std::chrono::steady_clock::now()));
        run.step("the wait is gone", !computers.findWindow(Computer::B, kWaitTitle, 0ms).has_value(),
            "the waiting window stayed after the approval");
        // A's screen (its test pattern, far from black) shows in the window.
        QImage shown;
        const bool picture = waitUntil(
            [&] {
                shown = grabImage(bDisplay, *session);
                // The pattern's tan squares (the wait card has none; A's own windows may cover most).
                return !shown.isNull() && shareOf(shown, shown.rect(), [](QRgb p) {
                    return qRed(p) > 150 && qGreen(p) > 120 && qRed(p) - qBlue(p) > 40;
                }) > 0.02;
            },
            60s);
        const std::string said = computers.newcomerLog();
        run.step("B's session window shows A's screen", picture,
            "the window stayed dark; the newcomer's last lines:\n"
                + said.substr(said.size() > 3000 ? said.size() - 3000 : 0));
        run.picture(grabImage(bDisplay), "approval-b-session.png");
    }
    computers.endNewcomer();
    return run.done();
}

} // namespace kovra::scenes
