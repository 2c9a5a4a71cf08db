#include "app/feedback/idea_nudge.h"

#include "app/feedback/feedback_client.h"

#include <QVariantList>

namespace kovra::feedback {

IdeaNudge::IdeaNudge(platform::Defaults defaults, std::string appKey)
    : defaults_(std::move(defaults))
    , appKey_(std::move(appKey))
{
}

IdeaNudge IdeaNudge::standard()
{
    return IdeaNudge(platform::Defaults::standard(), Feedback::appKey());
}

std::string IdeaNudge::key(const std::string& name) const
{
    return "ostrel.fbnudge." + appKey_ + "." + name;
}

double IdeaNudge::number(const char* name) const
{
    const auto value = defaults_.value(key(name));
    if (!value)
        return 0;
    bool ok = false;
    const double number = value->toDouble(&ok);
    return ok ? number : 0;
}

int IdeaNudge::noteSession(double now) const
{
    if (number("firstSeen") == 0)
        defaults_.setDouble(key("firstSeen"), now);
    double sessions = number("sessions");
    if (now - number("lastSession") > 21600) {
        sessions += 1;
        defaults_.setDouble(key("sessions"), sessions);
        defaults_.setDouble(key("lastSession"), now);
    }
    return static_cast<int>(sessions);
}

bool IdeaNudge::eligible(double now) const
{
    const auto off = defaults_.value(key("off"));
    if (off && off->typeId() == QMetaType::Bool && off->toBool())
        return false;
    if (off && off->typeId() == QMetaType::QString && off->toString() == QLatin1String("true"))
        return false;
    const double sessions = number("sessions");
    if (sessions < 3)
        return false;
    if (now - number("firstSeen") < 259200)
        return false;
    if (const double last = number("lastSubmitAt"); last > 0 && now - last < 7776000)
        return false;
    if (const double last = number("lastDismissAt"); last > 0 && now - last < 1209600)
        return false;
    std::vector<double> recent;
    for (const double at : shownAt())
        if (at > now - 31536000)
            recent.push_back(at);
    if (recent.size() >= 3)
        return false;
    if (recent.empty())
        return true;
    if (now - recent.back() < 1209600)
        return false;
    return recent.size() == 2 || sessions >= 8;
}

void IdeaNudge::recordShown(double now) const
{
    auto times = shownAt();
    times.push_back(now);
    setShownAt(std::move(times));
}

void IdeaNudge::recordDismissal(double now) const
{
    defaults_.setDouble(key("lastDismissAt"), now);
    const double dismissals = number("dismissals") + 1;
    defaults_.setDouble(key("dismissals"), dismissals);
    if (dismissals >= 3)
        defaults_.setBool(key("off"), true);
}

void IdeaNudge::recordSubmission(double now) const
{
    defaults_.setDouble(key("lastSubmitAt"), now);
    defaults_.setDouble(key("dismissals"), 0);
}

std::vector<double> IdeaNudge::shownAt() const
{
    std::vector<double> out;
    const auto value = defaults_.value(key("shownAt"));
    if (!value)
        return out;
    // The settings file keeps a one-entry list as its single text.
    QVariantList items;
    if (value->typeId() == QMetaType::QVariantList || value->typeId() == QMetaType::QStringList)
        items = value->toList();
    else if (value->typeId() == QMetaType::QString || value->typeId() == QMetaType::Double)
        items.push_back(*value);
    for (const QVariant& item : items) {
        bool ok = false;
        const double at = item.toDouble(&ok);
        if (ok)
            out.push_back(at);
    }
    return out;
}

void IdeaNudge::setShownAt(std::vector<double> times) const
{
    if (times.size() > 6)
        times.erase(times.begin(), times.end() - 6);
    QVariantList list;
    for (const double at : times)
        list.push_back(at);
    defaults_.setValue(key("shownAt"), list);
}

} // namespace kovra::feedback
