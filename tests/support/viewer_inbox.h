// Records the JSON control messages a viewer room receives on the "control" topic, for tests
// that watch what a host leg sends.
#pragma once

#include "parlane/core/room_delegate.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace kovra::test {

class ViewerInbox : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string& topic, parlane::EncryptionType) override
    {
        if (topic != "control")
            return;
        auto parsed = nlohmann::json::parse(data, nullptr, false);
        std::lock_guard guard(lock_);
        if (!parsed.is_discarded())
            messages_.push_back(parsed);
    }
    /// Every message so far, in arrival order.
    std::vector<nlohmann::json> all() const
    {
        std::lock_guard guard(lock_);
        return messages_;
    }
    /// The verbs ("t") received so far, in order.
    std::vector<std::string> verbs() const
    {
        std::vector<std::string> verbs;
        for (const auto& m : all())
            verbs.push_back(m.value("t", "?"));
        return verbs;
    }
    /// The verbs on one line, for failure messages.
    std::string printed() const
    {
        std::string text;
        for (const auto& verb : verbs())
            text += verb + " ";
        return text;
    }
    /// The messages with verb `t`.
    std::vector<nlohmann::json> withVerb(const std::string& t) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& m : all()) {
            if (m.value("t", "") == t)
                found.push_back(m);
        }
        return found;
    }

private:
    mutable std::mutex lock_;
    std::vector<nlohmann::json> messages_;
};

} // namespace kovra::test
