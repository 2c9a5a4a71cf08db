#include "app/lock/kovra_lock_auth.h"

#include "kovra_build_paths.h"

#include <QCoreApplication>

#include <filesystem>
#include <system_error>

namespace kovra::KovraLockAuth {

platform::PasswordCheckSetup setup()
{
    platform::PasswordCheckSetup s;
    const std::filesystem::path installed
        = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
        / "../share/kovra-desktop/pam";
    std::error_code ec;
    s.shippedFolder = std::filesystem::is_directory(installed, ec)
        ? installed
        : std::filesystem::path(KOVRA_SOURCE_SHARE_DIR) / "pam";
    return s;
}

bool verify(std::string& password)
{
    if (password.empty())
        return false;
    return platform::PasswordCheck::verify(password, setup());
}

} // namespace kovra::KovraLockAuth
