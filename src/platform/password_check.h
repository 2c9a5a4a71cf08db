// Checks the password of the account that runs the app through PAM (the service "kovra-lock",
// shipped with the app and holding pam_unix only, so wrong passwords never count toward an
// account lockout module). Blocking: never call it on the main thread.
#pragma once

#include "platform/secret_bytes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kovra::platform {

struct PasswordCheckSetup {
    std::string service = "kovra-lock";
    /// Where the service file is read; none: /etc/pam.d when it holds the service, else
    /// `shippedFolder` (the copy shipped with the app). Never the system's "other" service.
    std::optional<std::filesystem::path> configFolder;
    std::optional<std::filesystem::path> shippedFolder;
    /// The account; empty: the one running this process.
    std::string user;
};

class PasswordCheck {
public:
    /// True only when PAM accepts `password` for the account (authentication and account checks).
    /// An empty password is refused without asking PAM. Every copy made here is wiped, and so is
    /// `password` itself before this returns.
    static bool verify(std::string& password, const PasswordCheckSetup& setup = {});
    /// The same for a password held as secret bytes, which stay with the caller; PAM's own copy is
    /// wiped here. Bytes that cannot travel as a C string (a zero byte) are refused unasked.
    static bool verify(const SecretBytes& password, const PasswordCheckSetup& setup = {});
    /// The folder the service file is read from for `setup` (none when no usable file exists).
    static std::optional<std::filesystem::path> serviceFolder(const PasswordCheckSetup& setup);
    /// Overwrites every byte of `secret`'s buffer (its capacity, so characters a move or an
    /// erase left behind go too) in a way the compiler keeps, then empties it.
    static void wipe(std::string& secret);
};

} // namespace kovra::platform
