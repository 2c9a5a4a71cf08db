#include "parlane/types/data_publish_options.h"

#include "parlane/types/hashing.h"

namespace parlane {

bool DataPublishOptions::operator==(const DataPublishOptions& other) const
{
    return name == other.name && destinationIdentities == other.destinationIdentities && topic == other.topic
        && reliable == other.reliable;
}

std::size_t DataPublishOptions::hash() const
{
    return Hasher().combine(name).combine(destinationIdentities).combine(topic).combine(reliable).finalize();
}

} // namespace parlane
