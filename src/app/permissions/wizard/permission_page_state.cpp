#include "app/permissions/wizard/permission_page_state.h"

#include "app/permissions/kit_helpers.h"

#include <algorithm>

namespace kovra {

namespace {

const char* const kStillOpen
    = "System Settings is still open from before, so it points at the old copy. Opening it "
      "quits it in the background and reopens it at this list; nothing else on your "
      "screen is touched.";
const char* const kRestarted
    = "System Settings was restarted in the background so it lists this copy; nothing else on your screen "
      "was touched.";

} // namespace

bool PermissionPageState::legacyCleared() const
{
    return service && (forcedLegacyNotice || clearedServices.count(*service) > 0);
}

std::string PermissionPageState::stepText() const
{
    return "Step " + std::to_string(index + 1) + " of " + std::to_string(total);
}

std::optional<std::string> PermissionPageState::settingsRestartLine() const
{
    if (forcedLegacyNotice)
        return std::string(kStillOpen);
    if (!asked())
        return wouldQuitNow ? std::optional<std::string>(kStillOpen) : std::nullopt;
    return restartedAt ? std::optional<std::string>(kRestarted) : std::nullopt;
}

std::string PermissionPageState::rowsHeadline(const VQPermission& permission, const std::string& productName)
{
    const std::size_t n = permission.rowsToTick.size();
    if (n == 1)
        return "Turn on this entry:";
    if (!permission.rowsAreAllRequired)
        return "Turn on each one you want. macOS asks per app, so turning on one does not turn on the "
               "others:";
    const std::string count = n == 2 ? "both" : "all " + std::to_string(n);
    const std::string closing = n == 2 ? "both" : "all of them";
    return "Turn on " + count + " of these entries. macOS treats them as separate apps, and " + productName
        + " only works when " + closing + " are on:";
}

bool PermissionPageState::rowsPlain() const
{
    const auto& rows = permission.rowsToTick;
    return rows.empty() || (rows.size() == 1 && rows[0] == productName);
}

std::optional<std::string> PermissionPageState::rowNote() const
{
    if (legacyCleared())
        return std::nullopt;
    return permission.rowNote;
}

std::optional<std::string> PermissionPageState::legacyNotice() const
{
    if (isGranted || !legacyCleared())
        return std::nullopt;
    std::string text = "Old copies of " + productName
        + " were holding this permission; they are cleared. Turn on " + bundleDisplayName + " once more.";
    if (plusLine)
        text += " " + *plusLine;
    if (const auto restart = settingsRestartLine())
        text += " " + *restart;
    return text;
}

std::string PermissionPageState::repairAdvice() const
{
    if (!repairAfterRelaunch())
        return "System Settings already lists " + productName
            + " as on, yet macOS is not honoring that grant for this copy of the app. A grant takes effect "
              "at "
              "the app's next launch, so start with a relaunch. "
            + productName + " comes straight back, and this window reopens if there is anything left to do.";
    return "A relaunch did not fix it, so the ticked row almost certainly belongs to an older copy of "
        + productName
        + ". macOS ties each grant to the exact app that asked, and a moved or updated copy inherits "
          "nothing. "
          "Repair it in the pane:";
}

std::vector<std::string> PermissionPageState::repairSteps() const
{
    if (!repairAfterRelaunch())
        return {};
    return { "Turn the " + productName + " row off, and remove it with the minus button if one is shown.",
        "Back here, click Enable " + permission.title + ": macOS adds this copy to the list.",
        "Tick the new row, then relaunch " + productName + " once more." };
}

std::optional<std::string> PermissionPageState::guidanceRestartLine() const
{
    if (legacyCleared())
        return std::nullopt;
    return settingsRestartLine();
}

std::string PermissionPageState::primaryLabel() const
{
    if (isGranted)
        return "Continue";
    if (isTickedDead && !forcedRelaunched && !relaunchTried)
        return "Relaunch " + productName;
    if (asked())
        return "Waiting for the X server";
    return "Check " + paneTitle;
}

bool PermissionPageState::isWaiting() const
{
    return asked() && !isGranted && (!isTickedDead || forcedRelaunched || relaunchTried);
}

std::string PermissionPageState::primaryAccessibilityLabel() const
{
    if (isWaiting())
        return "Waiting for the X server to offer " + permission.title + ". Press to check again.";
    return primaryLabel();
}

bool PermissionPageState::showsQuitAndReopen() const
{
    if (restarting)
        return false;
    return !isTickedDead || forcedRelaunched || relaunchTried;
}

std::string PermissionPageState::waitLine() const
{
    const std::string& n = productName;
    if (restarting)
        return "The X server offers it now. Restarting " + n + " so it can see that.";
    if (isTickedDead)
        return "The repair above is the path here. This screen keeps checking, and the moment the grant "
               "really "
               "works it turns green.";
    // Nothing opens on this desktop: the X server grants the programs of the session what the page
    // asks for, so there is no list to switch it on in and no row to look for.
    const std::string line = "Nothing opens on this desktop to switch it on in: the X server grants it to the "
                             "programs of your session. This screen moves on by itself once "
        + n + " can use it.";
    if (!twinNames.empty())
        return waitedSeconds >= 25 ? line + " Already on? A newly launched copy may see it:" : line;
    return line + " Still waiting after a minute?";
}

PermissionPageState::Status PermissionPageState::status() const
{
    if (isGranted)
        return Status::granted;
    if (!asked() && !isTickedDead)
        return Status::hint;
    return Status::waiting;
}

std::string PermissionPageState::statusText() const
{
    switch (status()) {
    case Status::granted:
        return permission.title + " is on.";
    case Status::hint:
        return permission.costOfSkipping ? *permission.costOfSkipping
                                         : "Nothing to switch on for " + permission.title
                + ": the X server of your session gives it, and this page checks for it.";
    case Status::waiting:
        break;
    }
    return waitLine() + (showsQuitAndReopen() ? " Restart Kovra." : "");
}

bool PermissionPageState::showsDragGuide() const
{
    return !isGranted && !isTickedDead && !permission.dialogImageName && permission.requiresManualDrag;
}

PermissionPageState::Press PermissionPageState::press() const
{
    if (isGranted)
        return Press::continueOn;
    if (isTickedDead && !forcedRelaunched && !relaunchTried)
        return Press::relaunch;
    return Press::openPane;
}

bool PermissionPageState::freshCheckDue() const
{
    if (forcedDidAsk || restarting || freshInFlight || isGranted)
        return false;
    if (waitedSeconds < 3 || waitedSeconds % 3 != 0)
        return false;
    return hasFreshHook;
}

} // namespace kovra
