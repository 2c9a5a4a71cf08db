// Switching a session to the desktop's own VNC viewer: the address the host advertised on the local
// network becomes "vnc://<address>", handed to the desktop's URL handler as one argument. The
// address comes from the network, so only a host name or an IP literal is accepted.
#pragma once

#include "platform/process_runner.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ui {

/// "vnc://" and the address (IPv6 in brackets, the zone's "%" as "%25"); nullopt unless it is a
/// DNS host name (letters, digits and inner hyphens per label, 1-63 per label, at most 253, one
/// trailing dot allowed), an IPv4 literal, or an IPv6 literal (bare or in brackets, with an
/// optional alphanumeric zone).
std::optional<std::string> screenSharingUrl(std::string_view address);

using DetachedStarter = std::function<bool(const platform::ProcessSpec&)>;

/// Starts "xdg-open <url>" without a shell; false for an invalid address (nothing started) or a
/// start that failed.
bool openScreenSharing(std::string_view address, const DetachedStarter& start = platform::startDetached);

} // namespace kovra::ui
