#include "platform/permissions.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace kovra::platform {

namespace {
class LinuxPermissions final : public Permissions {
public:
    AuthorizationStatus authorizationStatus(CaptureMediaType) override
    {
        return AuthorizationStatus::authorized;
    }
    void requestAccess(CaptureMediaType, std::function<void(bool)> completion) override
    {
        if (completion)
            completion(true);
    }
    bool screenCapturePreflight() override { return probe(false); }
    bool accessibilityTrusted() override { return probe(true); }

private:
    // One short-lived connection to $DISPLAY per question: answers follow the display as it comes
    // and goes.
    static bool probe(bool needXTest)
    {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        bool ok = xcb_connection_has_error(connection) == 0;
        if (ok && needXTest) {
            const char* name = "XTEST";
            auto* reply = xcb_query_extension_reply(connection,
                xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            ok = reply != nullptr && reply->present != 0;
            std::free(reply);
        }
        xcb_disconnect(connection);
        return ok;
    }
};
} // namespace

std::shared_ptr<Permissions> systemPermissions()
{
    static const auto permissions = std::make_shared<LinuxPermissions>();
    return permissions;
}

} // namespace kovra::platform
