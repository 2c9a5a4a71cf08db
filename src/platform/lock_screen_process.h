// The process that shows the desktop's lock screen: the X client whose mapped override-redirect
// window covers the whole screen (the window a locker such as i3lock puts up), held
// while it runs so that how it ended can be read afterwards.
#pragma once

#include "platform/peer_process.h"

#include <memory>
#include <string>

namespace kovra::platform {

/// The topmost such window's process on `display` (empty: $DISPLAY), this process's own windows
/// left out; null when there is none or its process cannot be told.
std::shared_ptr<PeerProcess> findLockScreenProcess(const std::string& display = {});

} // namespace kovra::platform
