// The Updates & Help pane's blocks as rows: the update switches (with the ready update, the
// manual check and the three one-step switches chained check → download → install), support
// (code, diagnostics, feedback) and the version line. Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

namespace kovra::settings {

struct UpdateFacts {
    std::string pendingUpdate; ///< empty: no update waits
    std::string updateStatus; ///< empty: no status line
    bool advanced = false; ///< the one-step switches are unfolded
    bool autoCheck = false;
    bool autoDownload = false;
    bool updaterRuns = true; ///< false: this copy does not update itself, and the switch says so
};
BlockGroup updatesRows(const UpdateFacts& facts);
/// The disclosure's symbol and accessibility label: what a press will do.
std::string disclosureSymbol(bool advanced);
std::string disclosureAccessibleName(bool advanced);

/// The support-code row first while a code is known, then the diagnostics section and feedback.
BlockGroup supportRows(bool hasSupportCode);
std::string sendDiagnosticsTitle(bool sending);
std::string copyDiagnosticsTitle(bool copied);
std::string copyDiagnosticsSymbol(bool copied);
inline constexpr const char* diagnosticsTip
    = "Send shares the app version, network, permissions, and a recent activity log with support; you get a "
      "short code to read back. Copy works offline. Open Log shows this computer's live activity log.";

BlockGroup versionRows();

} // namespace kovra::settings
