// Notices for other programs of the login session: a D-Bus signal on the session bus. The name
// "a.b.c.member" becomes interface "a.b.c", member "member", path "/a/b/c"; the user information
// goes as one JSON text argument.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

/// False when there is no session bus or the name is not of that form.
bool postDistributedNotification(const std::string& name, const std::string& userInfoJson);
/// A notice with an optional object (first argument) and optional user information (second).
bool postDistributedNotice(const std::string& name, const std::optional<std::string>& object,
    const std::optional<std::string>& userInfoJson = std::nullopt);

/// Receives one notice name from any sender on the session bus, on the thread that made it (which
/// runs an event loop). The handler gets the notice's first argument when it is a text, else none.
/// Stops when destroyed.
class DistributedNotificationListener {
public:
    using Handler = std::function<void(const std::optional<std::string>& object)>;
    /// Also told whether the notice carried user information beyond its object (an argument after
    /// the first that is not empty, or a first argument that is not a text).
    using PayloadHandler = std::function<void(const std::optional<std::string>& object, bool hasPayload)>;
    DistributedNotificationListener(const std::string& name, Handler handler);
    DistributedNotificationListener(const std::string& name, PayloadHandler handler);
    ~DistributedNotificationListener();
    DistributedNotificationListener(const DistributedNotificationListener&) = delete;
    DistributedNotificationListener& operator=(const DistributedNotificationListener&) = delete;
    /// False when there is no session bus or the name is not of the dotted form.
    bool listening() const;

private:
    class Receiver;
    std::unique_ptr<Receiver> receiver_;
};

} // namespace kovra::platform
