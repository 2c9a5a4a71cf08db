#include "platform/display_server.h"

#include "platform/x11/xcb_connection.h"

namespace kovra::platform {

bool displayServerAnswers(const std::string& displayName)
{
    int screenNumber = 0;
    xcb_connection_t* c
        = x11::XcbConnection::connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!c)
        return false;
    const bool answers = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return answers;
}

} // namespace kovra::platform
