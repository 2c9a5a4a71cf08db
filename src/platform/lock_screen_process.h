// The process that shows the desktop's lock screen, found the ways the session knows its locker:
// the child of the session's xss-lock, or else the X client whose mapped override-redirect window
// spans the screen (the window a locker such as i3lock or xsecurelock puts up, whole or a pixel
// short of the edges); held while it runs so that how it ended can be read afterwards.
#pragma once

#include "platform/peer_process.h"

#include <memory>
#include <string>

namespace kovra::platform {

/// That process on `display` (empty: $DISPLAY), this process's own windows left out; null when
/// there is none or its process cannot be told.
std::shared_ptr<PeerProcess> findLockScreenProcess(const std::string& display = {});

} // namespace kovra::platform
