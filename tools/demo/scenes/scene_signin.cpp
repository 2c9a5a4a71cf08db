// Signing in: from A's home window the account chip signs in through the browser (the stand-in
// browser against the cloud stand-in's account service); the chip shows the account and A registers
// with it. The person signs out again at the end.
#include "cloud_server.h"
#include "scene_steps.h"
#include "screen_looks.h"

namespace kovra::scenes {
namespace {

// The chip's filled "Sign in" button in the lower part of the home window's sidebar (the sidebar is
// at most 280 pixels wide; the chip sits above the version line at its foot).
std::optional<GrabArea> signInButton(const glass::WindowGrab& window)
{
    const GrabArea foot { 0, window.height - 140, std::min(window.width, 280), 140 };
    const auto patch = colouredPatch(window, foot, 60, 60);
    if (!patch || patch->width < 24 || patch->height < 10)
        return std::nullopt;
    return patch;
}

} // namespace

SceneOutcome signInScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneOutcome outcome;
    outcome.name = "signin";
    if (Step s = computers.bringUp(); !s.ok())
        return failedAt(outcome, s);
    if (Step s = computers.startA(); !s.ok())
        return failedAt(outcome, s);

    // The person opens A's home window ("Your Devices").
    if (Step s = computers.launchWith(Computer::A, { QStringLiteral("--devices") }); !s.ok())
        return failedAt(outcome, s);
    const auto window = computers.findWindow(Computer::A, "Your Devices", std::chrono::seconds(30));
    if (!window)
        return failedAt(outcome, Step::failed("open the home window", "A showed no \"Your Devices\" window"));
    // The window manager places and sizes the window after it maps: its size is let settle first.
    std::optional<Area> settled;
    for (int look = 0; look < 25; ++look) {
        const auto now = computers.windowArea(Computer::A, *window);
        if (now && settled && now->x == settled->x && now->y == settled->y && now->width == settled->width
            && now->height == settled->height)
            break;
        settled = now;
        computers.pause(std::chrono::milliseconds(200));
    }
    std::optional<GrabArea> button;
    std::optional<glass::WindowGrab> shot;
    for (int look = 0; look < 50 && !button; ++look) {
        shot = computers.grab(Computer::A, *window);
        button = shot ? signInButton(*shot) : std::nullopt;
        if (!button)
            computers.pause(std::chrono::milliseconds(200));
    }
    if (!button)
        return failedAt(outcome, Step::failed("sign in", "A's account chip shows no Sign in button"));
    auto at = computers.windowArea(Computer::A, *window);
    if (!at)
        return failedAt(outcome, Step::failed("sign in", "A's home window has no place on the screen"));

    // The click: the browser opens, the account service answers, the app takes the redirect.
    const size_t from = computers.logMark(Computer::A);
    const auto clicked = std::chrono::steady_clock::now();
    // A click that came while the window manager still placed the window is clicked again.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        // The window may still grow to its size: its place and the button are read again.
        if (const auto now = computers.windowArea(Computer::A, *window))
            at = now;
        if (shot = computers.grab(Computer::A, *window); shot)
            if (const auto again = signInButton(*shot))
                button = again;
        computers.click(
            Computer::A, at->x + button->x + button->width / 2, at->y + button->y + button->height / 2);
        opened = computers.waitForLog(
            Computer::A, "account: the sign-in page is open in the browser", std::chrono::seconds(3), from);
    }
    if (!opened)
        return failedAt(outcome, Step::failed("sign in", "a click on the chip's Sign in opened no browser"));
    if (!computers.waitForLog(
            Computer::A, "account: signed in through the browser", std::chrono::seconds(30), from))
        return failedAt(
            outcome, Step::failed("sign in", "A did not sign in through the browser within 30 s"));
    std::string account;
    for (int look = 0; look < 150 && account.empty(); ++look) {
        if (const auto seen = computers.cloud().registration(computers.deviceId(Computer::A)))
            account = seen->accountEmail;
        if (account.empty())
            computers.pause(std::chrono::milliseconds(100));
    }
    if (account.empty())
        return failedAt(
            outcome, Step::failed("register", "A did not register with the account at the cloud stand-in"));
    outcome.figures.emplace_back(
        "sign-in time (s)", secondsBetween(clicked, std::chrono::steady_clock::now()));
    outcome.notes.push_back("A registered with the account " + account);

    // The chip shows the account: its filled Sign in button gave way to the account's line.
    bool shown = false;
    for (int look = 0; look < 50 && !shown; ++look) {
        shot = computers.grab(Computer::A, *window);
        const auto now = shot ? signInButton(*shot) : std::nullopt;
        shown = shot && (!now || now->width * now->height < button->width * button->height / 3);
        if (!shown)
            computers.pause(std::chrono::milliseconds(200));
    }
    if (!shown)
        return failedAt(outcome, Step::failed("chip", "A's chip still shows its Sign in button"));
    if (!keepPicture(outcome, options, "a-home-signed-in.png", shot))
        return failedAt(outcome, Step::failed("picture", "A's home window could not be written"));

    // As it was: the person signs out (the chip's button, where Sign in was) and closes the window.
    computers.click(
        Computer::A, at->x + button->x + button->width / 2, at->y + button->y + button->height / 2);
    bool signedOut = false;
    for (int look = 0; look < 50 && !signedOut; ++look) {
        shot = computers.grab(Computer::A, *window);
        signedOut = shot && signInButton(*shot);
        if (!signedOut)
            computers.pause(std::chrono::milliseconds(200));
    }
    if (!signedOut)
        return failedAt(outcome, Step::failed("sign out", "A's chip did not show Sign in again"));
    if (Step s = computers.closeWindow(Computer::A, "Your Devices"); !s.ok())
        return failedAt(outcome, s);
    return outcome;
}

} // namespace kovra::scenes
