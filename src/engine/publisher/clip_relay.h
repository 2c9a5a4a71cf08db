// What every leg passes on to its viewers from the host-side watchers: the clipboard's copies and
// notices ("clip", "chunk", "clipnote"), addressed to everyone or, under the multi-device lease,
// to the viewers the lease counts; and the coding agents' state changes ("agent") to everyone.
#pragma once

#include "engine/agent/agent_state_event.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ClipRelay {
    /// Where a clipboard message goes. `counted` is what the lease counts of `viewers` (only
    /// asked while the lease is on). None: nobody; an empty list: every participant; else those
    /// viewers alone.
    static std::optional<std::vector<std::string>> destinations(bool leaseOn,
        const std::vector<std::string>& viewers,
        const std::function<std::vector<std::string>(const std::vector<std::string>&)>& counted);

    /// The image messages of a copied PNG (one "clip", else its "chunk" parts under `id`) and, when
    /// it was split, the line the leg logs.
    struct ImageMessages {
        std::vector<nlohmann::json> messages;
        std::optional<std::string> logLine;
    };
    static ImageMessages image(const std::string& png, const std::string& id);

    /// {"t":"agent","state","app","bundle","detail"[,"next"]}.
    static nlohmann::json agentMessage(const AgentStateEvent& event);
};

} // namespace kovra
