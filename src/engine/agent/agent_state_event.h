// A coding agent's state as the session watch reports it and the legs relay it to viewers.
#pragma once

#include <string>

namespace kovra {

/// One state change of a coding-agent session in a terminal application on the host.
struct AgentStateEvent {
    enum class State { working, needsInput, done, idle };
    State state = State::idle;
    std::string app;
    std::string bundle;
    std::string detail;
    std::string next;
};

} // namespace kovra
