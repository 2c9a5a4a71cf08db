// The coding agent's transcripts for a viewer: "claudeList" answers the recent sessions,
// "claudeTail" the new lines of one session. Transcripts can hold source code and secrets, so
// answers go to the asker alone, and only a viewer identified by the server (not a name it
// declares) that the floor admits may ask. A delta that would not fit the data channel's limit is
// read again in smaller steps; the viewer goes on from its "next".
#pragma once

#include "engine/control/responder_link.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

class AgentSessionRelay {
public:
    static constexpr int listLimit = 12;
    static constexpr int64_t deltaBytes = 49'152;
    static constexpr int64_t smallestDeltaBytes = 1'024;

    explicit AgentSessionRelay(ResponderLink link);

    /// Whether a request may be answered: `attributed` is the identity the media server stamped on
    /// the packet (none for an unattributed one), which must be a viewer's, not a host leg's.
    static bool mayRead(const std::optional<std::string>& attributed, bool floorAdmits);
    /// mayRead(); logs the refusal and answers false.
    bool admit(const std::string& verb, const std::optional<std::string>& attributed, bool floorAdmits) const;

    QCoro::Task<void> sendClaudeSessions(std::string asker);
    QCoro::Task<void> sendClaudeDelta(std::string asker, std::string sid, int64_t from);

private:
    ResponderLink link_;
};

} // namespace kovra
