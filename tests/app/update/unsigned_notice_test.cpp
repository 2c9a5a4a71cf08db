// The unsigned-copy notice as the app arms it: once per copy path under the tray icon, forced only
// by KOVRA_UNSIGNED_NOTICE_FORCE="1", which leaves the copy's flag as it was.
#include "app/ui/menubar/menubar_toast.h"
#include "app/update/unsigned_build_notice.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

bool noticeUp()
{
    QWidget* window = MenuBarToast::shared().window();
    if (!window)
        return false;
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("can't update itself")))
            return true;
    return false;
}

TEST(UnsignedNotice, ArmsOncePerCopyAndOnlyTheExactSwitchForces)
{
    test::TempHome home;
    const std::string root = home.path().toStdString();
    const platform::Defaults defaults = platform::Defaults::standard();
    const std::string first = root + "/Desktop/kovra-desktop";
    const std::string key = UnsignedBuildNotice::flagKey(first, root);
    EXPECT_EQ(key, "unsignedBuildNoticeShown_v1:~/Desktop/kovra-desktop");

    unsetenv("KOVRA_UNSIGNED_NOTICE_FORCE");
    UnsignedBuildNotice::armIfNeeded(first, root, defaults);
    EXPECT_TRUE(defaults.boolValue(key)); // set before the notice shows
    ASSERT_TRUE(test::pumpUntil(&noticeUp, std::chrono::seconds(10)));
    MenuBarToast::shared().dismiss(false);

    // "true" is not "1": the copy told already stays quiet, and a new copy sets its flag.
    setenv("KOVRA_UNSIGNED_NOTICE_FORCE", "true", 1);
    const std::string second = root + "/elsewhere/kovra-desktop";
    UnsignedBuildNotice::armIfNeeded(second, root, defaults);
    EXPECT_TRUE(defaults.boolValue(UnsignedBuildNotice::flagKey(second, root)));
    ASSERT_TRUE(test::pumpUntil(&noticeUp, std::chrono::seconds(10)));
    MenuBarToast::shared().dismiss(false);

    // "1" shows it again for a copy told already, and writes no flag for a new one.
    setenv("KOVRA_UNSIGNED_NOTICE_FORCE", "1", 1);
    const std::string third = root + "/third/kovra-desktop";
    UnsignedBuildNotice::armIfNeeded(third, root, defaults);
    EXPECT_FALSE(defaults.contains(UnsignedBuildNotice::flagKey(third, root)));
    ASSERT_TRUE(test::pumpUntil(&noticeUp, std::chrono::seconds(10)));
    MenuBarToast::shared().dismiss(false);
    unsetenv("KOVRA_UNSIGNED_NOTICE_FORCE");
}

} // namespace
} // namespace kovra
