// Lets the known upstream criticals of glib_critical_rules.h through when G_DEBUG makes criticals
// fatal (GLib's g_test_log_set_fatal_handler), with a line naming each; every other one aborts.
#pragma once

namespace kovra::platform {

// Installs the process's fatal-log handler; call once, early in main.
void tolerateKnownUpstreamCriticals();

} // namespace kovra::platform
