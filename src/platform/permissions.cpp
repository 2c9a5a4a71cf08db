#include "platform/permissions.h"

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
};
} // namespace

std::shared_ptr<Permissions> systemPermissions()
{
    static const auto permissions = std::make_shared<LinuxPermissions>();
    return permissions;
}

} // namespace kovra::platform
