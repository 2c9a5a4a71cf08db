// The hub of coding-agent state changes: whatever follows the agents' sessions (the agent
// interface's session watch, src/engine/agent) delivers each change here, and every leg's sink
// relays it to its viewers as an "agent" message.
#pragma once

#include "engine/publisher/clip_relay.h"

#include <functional>
#include <mutex>
#include <vector>

namespace kovra {

class AgentWatch {
public:
    /// A sink answers false once its leg is gone; it is then dropped.
    using Sink = std::function<bool(const AgentStateEvent&)>;

    static AgentWatch& shared();
    void addSink(Sink sink);
    /// Hands one state change to every sink; any thread.
    void deliver(const AgentStateEvent& event);
    std::size_t sinkCount() const;

private:
    mutable std::mutex lock_;
    std::vector<Sink> sinks_;
};

} // namespace kovra
