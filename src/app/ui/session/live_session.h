// A live session window's bar and menu: the ribbon as the bar's content (what it reads of the
// session record, the services it has on this desktop; the rest stay unset and do nothing, and the
// hooks that build it around the screen's own items and switch its form), and the Session menu's
// facts and actions.
#pragma once

#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/session/session_menu.h"
#include "app/ui/session/session_request.h"
#include "app/ui/session/session_screen.h"

namespace kovra {
class SessionTelemetry;
}

namespace kovra::ui {

/// The ribbon's facts as the session record holds them.
viewer::RibbonFacts liveRibbonFacts(const SessionTelemetry& session);
/// The screen's context facts: the bar's shape from the bar store, whether the session's leg is
/// known (the transport item shows), the rest from the session record.
RibbonContextFacts liveContextFacts(
    const SessionTelemetry& session, const SessionBarStore& bar, bool hasTransport);
/// The services with a counterpart here: the faster toggle (quality store), the keyboard capture
/// level (the key tap, made on first use), giving up the floor (the session record). Usage and
/// the microphone have none.
viewer::RibbonServices liveRibbonServices();

/// The capture chip's key tap: the shared `SystemKeyTap` (made on first use), its level, pause
/// reasons and trust, and the diagnostics log.
std::shared_ptr<const ImmersionKeys> liveImmersionKeys();

/// The per-host look submenu over the standard settings (a change is posted as
/// `SessionScreen::hostLookChanged`): the session bar's and the device tiles' one builder.
viewer::RibbonMenuRow liveHostProfileMenu(const std::string& deviceId, const std::string& hostName);
/// The bar menu's live side for the host named `hostName`: the key tap's level and hand-back, the
/// host's profile over the standard settings (a change is posted as `SessionScreen::hostLookChanged`),
/// and the bar's form, place and switches in the shared bar store.
void liveBarStyle(BarStyleFacts& facts, BarStyleActions& actions, const std::string& hostName);

/// The ribbon's inputs for a screen in the form asked for.
RibbonBar::Inputs ribbonInputs(SessionScreen& screen, bool compact);
/// Makes the ribbon the bar's content (its head and transport slots the screen's items) and lets
/// the bar's form switch it. An unset `menuInject` sends through the screen's one inject path.
void useRibbonAsBar(SessionScreen::Services::Bar& bar, RibbonBar::Shared shared);
/// The ribbon's shared parts of the app: its stores, theme, picture fit, notices and the session record.
RibbonBar::Shared appRibbonShared();

/// The Session menu's facts for a window's request: its name, the session record's facts and the
/// health strip's setting.
SessionMenuFacts liveMenuFacts(
    const SessionTelemetry& session, const SessionRequest& request, bool healthStripOn);
/// The Session menu's actions here: notices through the app's centre, picks kept in the session
/// record and the stores, the health strip's setting (then `healthStripChanged`).
SessionMenuActions liveMenuActions(std::function<void()> healthStripChanged);
/// Whether the health strip shows ("viewer.health.strip").
bool healthStripSetting();

} // namespace kovra::ui
