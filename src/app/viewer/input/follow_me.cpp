#include "app/viewer/input/follow_me.h"

#include "app/shell/notification_center.h"
#include "platform/defaults.h"

#include <QVariant>

namespace kovra::viewer::FollowMe {

bool enabled(const platform::Defaults& defaults)
{
    auto value = defaults.value("follow_me_between_macs");
    if (!value)
        return true;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool();
    return value->toString() != u"false"; // settings files keep Booleans as "true"/"false"
}

void setEnabled(bool on, const platform::Defaults& defaults, NotificationCenter& notices)
{
    defaults.setBool("follow_me_between_macs", on);
    notices.post(changed);
}

} // namespace kovra::viewer::FollowMe
