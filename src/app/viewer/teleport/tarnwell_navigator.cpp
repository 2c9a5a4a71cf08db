#include "app/viewer/teleport/tarnwell_navigator.h"

namespace kovra::viewer::teleport {

TarnwellNavigator& TarnwellNavigator::shared()
{
    static TarnwellNavigator* navigator = new TarnwellNavigator;
    return *navigator;
}

void TarnwellNavigator::toggle(const std::string& sessionKey)
{
    if (!open_.erase(sessionKey))
        open_.insert(sessionKey);
    emit changed();
}

void TarnwellNavigator::close(const std::string& sessionKey)
{
    if (open_.erase(sessionKey))
        emit changed();
}

} // namespace kovra::viewer::teleport
