#include "app/viewer/support/pointer_afterimage.h"

#include "app/shell/notification_center.h"
#include "app/viewer/support/json_fields.h"

#include <QUuid>

namespace kovra::viewer {

namespace {
constexpr const char* kShowKey = "viewer.pointer.afterimage";
constexpr const char* kOlderKey = "viewer_pointer";

std::string trimmedMessage(const std::string& s)
{
    const char* blank = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}
} // namespace

PointerAfterimage::PointerAfterimage(platform::Defaults defaults, NotificationCenter& notices)
    : defaults_(std::move(defaults))
    , notices_(notices)
{
}

PointerAfterimage& PointerAfterimage::shared()
{
    static PointerAfterimage setting(platform::Defaults::standard(), NotificationCenter::shared());
    return setting;
}

bool PointerAfterimage::show() const
{
    if (defaults_.contains(kShowKey))
        return defaults_.boolValue(kShowKey);
    return defaults_.string(kOlderKey) == "host";
}

void PointerAfterimage::setShow(bool on) const
{
    defaults_.setBool(kShowKey, on);
    notices_.post(changed);
}

std::optional<PromptHint> PromptHint::from(const nlohmann::json& message, const std::string& me)
{
    if (json_fields::stringField(message, "t") != "hint")
        return std::nullopt;
    if (const auto to = json_fields::stringField(message, "to"); to && !to->empty() && *to != me)
        return std::nullopt;
    auto text = trimmedMessage(json_fields::stringField(message, "message").value_or(""));
    if (text.empty())
        return std::nullopt;
    return PromptHint { QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), std::move(text) };
}

} // namespace kovra::viewer
