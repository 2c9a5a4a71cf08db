// The words for a host that shares on this computer alone: its settings file keeps it so (for
// trying Kovra on one computer), and Settings has no switch for it. The tray panel, its notice and
// the home window say it in these words, never by the setting's stored name.
#pragma once

namespace kovra::ui {

/// Where sharing on this computer alone is set, and how it changes: one sentence.
inline constexpr const char* kHereAloneSetIn
    = "Kovra's settings file (KovraDesktop.ini) keeps sharing on this computer alone, for trying Kovra "
      "on one computer; Settings has no switch for it, and a change in that file counts from Kovra's "
      "next start.";
/// The same, short, for a caption.
inline constexpr const char* kHereAloneShort
    = "Kovra's settings file keeps sharing on this computer alone (Settings has no switch for it)";

} // namespace kovra::ui
