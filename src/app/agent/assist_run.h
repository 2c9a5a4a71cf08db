// Remote help from a terminal: "kovra-desktop --assist <code> [--yes]" runs AssistAgent against
// the assist service ("KOVRA_AUTH_BASE", else the setting "cloud.assistOrigin"; https unless
// "cloud.allowPlainForTests"), with this desktop's screen as the one leg, the terminal for the
// person's YES, and SIGINT, SIGTERM and SIGHUP read through a signal descriptor on the main loop.
#pragma once

#include <QString>

#include <optional>
#include <string>

namespace kovra {

class AppShell;

/// Attaches the "--assist" switch (its own process: never handed to a running copy, never hosts).
void installAssistLaunch(AppShell& shell);

/// The assist service's base: `authBase` (the environment's "KOVRA_AUTH_BASE") when set and not
/// empty, else `assistOrigin`, without trailing "/"; none when its scheme is not https (or http
/// with `allowPlain`) or it names no host.
std::optional<std::string> assistBase(
    const std::optional<std::string>& authBase, const std::string& assistOrigin, bool allowPlain);

} // namespace kovra
