// Pairing: B pairs with A from the QR code in A's panel, keeps the grant in its keyring, opens A on
// the local network and its session window shows A's screen. Opened again by A's device id from a
// command line, the session goes by A's name.
#include "scene_steps.h"

namespace kovra::scenes {

SceneOutcome pairingScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneOutcome outcome;
    outcome.name = "pairing";
    if (auto why = TwoComputers::lacking({ "zbarimg" }))
        return skippedFor(outcome, *why + ": the QR code is read from a grab of A's panel");
    if (Step s = computers.bringUp(); !s.ok())
        return failedAt(outcome, s);
    if (!computers.trayHost())
        return skippedFor(
            outcome, computers.trayMissing() + ": A's panel, with its QR code, opens from the tray");
    for (Step s : { computers.startA(), computers.startB() })
        if (!s.ok())
            return failedAt(outcome, s);

    const bool pairedBefore = computers.pairingStarted().has_value();
    if (Step s = computers.pairBWithA(); !s.ok())
        return failedAt(outcome, s);
    if (pairedBefore)
        outcome.notes.push_back(
            "B was paired with A by an earlier scene of this run; its figure is that pairing's");
    outcome.notes.push_back("B keeps the grant in " + computers.keyringNote());
    uint32_t window = 0;
    if (Step s = computers.openAOnB(&window); !s.ok())
        return failedAt(outcome, s);
    if (!computers.sessionOnLanLeg())
        return failedAt(outcome,
            Step::failed("open A on B", "B's session did not ride the LAN leg to the address A published"));
    if (computers.pairingStarted() && computers.firstPicture())
        outcome.figures.emplace_back("pairing to first picture (s)",
            secondsBetween(*computers.pairingStarted(), *computers.firstPicture()));
    if (!keepPicture(outcome, options, "b-session-on-a.png", computers.grab(Computer::B, window)))
        return failedAt(outcome, Step::failed("picture", "B's session window could not be written"));
    if (Step s = computers.closeSessionOnB(); !s.ok())
        return failedAt(outcome, s);

    // "--open <address> --device <A's id>": the window (and so its menus and cards) names A.
    const QStringList byId { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--device"),
        QString::fromStdString(computers.deviceId(Computer::A)) };
    if (Step s = computers.launchWith(Computer::B, byId); !s.ok())
        return failedAt(outcome, s);
    if (!computers.findWindow(Computer::B, computers.nameOfA(), std::chrono::seconds(60)))
        return failedAt(outcome,
            Step::failed("open A by its id",
                "no session window titled \"" + computers.nameOfA() + "\" on B (titled by the id "
                    + computers.deviceId(Computer::A) + "?)"));
    if (Step s = computers.closeSessionOnB(); !s.ok())
        return failedAt(outcome, s);
    return outcome;
}

} // namespace kovra::scenes
