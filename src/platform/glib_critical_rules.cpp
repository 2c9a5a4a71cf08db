#include "glib_critical_rules.h"

namespace kovra::platform {

namespace {
// GLib's own values (GLogLevelFlags), kept here so that the rules need no GLib header.
constexpr int kLevelCritical = 1 << 3;
constexpr int kLevelMask = ~((1 << 0) | (1 << 1)); // without G_LOG_FLAG_RECURSION and _FATAL
} // namespace

bool toleratedCritical(std::string_view domain, int levelBits, std::string_view message)
{
    return domain == "GLib" && (levelBits & kLevelMask) == kLevelCritical
        && message == "g_hash_table_foreach: assertion 'version == hash_table->version' failed";
}

} // namespace kovra::platform
