// The lock's password check against the account that runs the app, through the PAM service
// "kovra-lock" (the system's copy when /etc/pam.d holds one, else the one shipped with the app).
#pragma once

#include "platform/password_check.h"

#include <string>

namespace kovra::KovraLockAuth {

/// The check's PAM set-up: the service shipped beside the program, else the source tree's copy.
platform::PasswordCheckSetup setup();
/// True only when `password` is the account's password; the empty one is refused unasked. Blocking:
/// never called on the main thread.
bool verify(std::string& password);

} // namespace kovra::KovraLockAuth
