#include "app/shell/quit_intent.h"

#include "app/shell/app_relaunch.h"
#include "app/shell/kovra_lock_flag.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <QDateTime>

#include <cmath>
#include <system_error>

namespace kovra::QuitIntent {

std::filesystem::path markerPath()
{
    return platform::Paths::sharedConfig() / "user-quit";
}

void clearOnLaunch()
{
    std::error_code ignored;
    std::filesystem::remove(markerPath(), ignored);
}

void recordIfUserInitiated()
{
    if (AppRelaunch::quitWasProgrammatic())
        return;
    const auto boot = KovraLockFlag::bootTime();
    const std::string text = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() + "\n"
        + std::to_string(boot ? static_cast<long long>(std::floor(*boot)) : 0LL) + "\n";
    platform::writeFileAtomically(markerPath(), text);
}

} // namespace kovra::QuitIntent
