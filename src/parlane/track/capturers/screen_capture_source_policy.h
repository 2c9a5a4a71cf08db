#pragma once
// Which windows of a shareable-content snapshot are offered as capture sources, and in what order.
// Pure functions, no I/O.

#include "platform/screen_capture.h"

#include <optional>
#include <string>
#include <vector>

namespace parlane {

// Two optional bundle identifiers name the same application: both absent, or the same text.
bool isCurrentApplicationWindow(const std::optional<std::string>& owningBundleIdentifier,
    const std::optional<std::string>& currentIdentifier);

// Orders application names by the Unicode scalar values of their composed (NFC) forms, no case
// folding, a prefix first.
bool applicationNameLess(const std::string& a, const std::string& b);

// The windows a listing offers, in order: without this application's own windows unless
// `includeCurrentApplication`, only windows with an owner, at layer 0, at least 100 × 100 points,
// stably sorted by the owner's name.
std::vector<kovra::platform::WindowInfo> shareableWindows(
    const std::vector<kovra::platform::WindowInfo>& windows, bool includeCurrentApplication,
    const std::optional<std::string>& currentApplicationIdentifier);

} // namespace parlane
