#include "glib_criticals.h"

#include "glib_critical_rules.h"

#include <glib.h>

#include <cstdio>

namespace kovra::platform {

namespace {
gboolean decideFatal(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (!toleratedCritical(domain ? domain : "", level, message ? message : ""))
        return TRUE;
    // GLib has printed the critical itself already.
    std::fprintf(stderr,
        "known upstream critical tolerated: GStreamer 1.22's race of the RTP session's RTCP walk "
        "over its sources (fixed upstream after 1.22.0); not aborting\n");
    std::fflush(stderr);
    return FALSE;
}
} // namespace

void tolerateKnownUpstreamCriticals()
{
    g_test_log_set_fatal_handler(decideFatal, nullptr);
}

} // namespace kovra::platform
