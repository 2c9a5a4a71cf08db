// Notices for other programs of the login session: a D-Bus signal on the session bus. The name
// "a.b.c.member" becomes interface "a.b.c", member "member", path "/a/b/c"; the user information
// goes as one JSON text argument.
#pragma once

#include <string>

namespace kovra::platform {

/// False when there is no session bus or the name is not of that form.
bool postDistributedNotification(const std::string& name, const std::string& userInfoJson);

} // namespace kovra::platform
