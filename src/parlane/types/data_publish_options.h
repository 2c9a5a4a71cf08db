#pragma once

// How one application data message is sent: to whom, under which topic, over which data channel.

#include "parlane/types/participant_types.h"
#include "parlane/types/publish_options.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

struct DataPublishOptions : PublishOptions {
    DataPublishOptions(std::optional<std::string> name,
        std::vector<ParticipantIdentity> destinationIdentities, std::optional<std::string> topic,
        bool reliable)
        : name(std::move(name))
        , destinationIdentities(std::move(destinationIdentities))
        , topic(std::move(topic))
        , reliable(reliable)
    {
    }

    // Takes part in equality but is never sent.
    std::optional<std::string> name;
    // Empty: every participant of the room.
    std::vector<ParticipantIdentity> destinationIdentities;
    std::optional<std::string> topic;
    // Reliable (ordered, retransmitted) or lossy data channel.
    bool reliable;

    bool operator==(const DataPublishOptions& other) const;
    std::size_t hash() const;

    // The room's record for messages published without options: no name, destinations or topic; lossy.
    static DataPublishOptions roomDefault()
    {
        return DataPublishOptions(std::nullopt, {}, std::nullopt, false);
    }
};

} // namespace parlane

template <> struct std::hash<parlane::DataPublishOptions> {
    std::size_t operator()(const parlane::DataPublishOptions& o) const { return o.hash(); }
};
