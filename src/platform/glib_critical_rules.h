// Which GLib log messages made fatal (G_DEBUG=fatal-criticals) are let through instead: only a
// known race of the media stack's own, fixed upstream after the version the system ships.
#pragma once

#include <string_view>

namespace kovra::platform {

// Whether the message (GLib's domain, its level bits, its text) is a known upstream critical that
// must not abort: GStreamer 1.22.0's RTP session walking its table of sources on the RTCP thread
// while a packet adds one (`g_hash_table_foreach`'s version check).
bool toleratedCritical(std::string_view domain, int levelBits, std::string_view message);

} // namespace kovra::platform
