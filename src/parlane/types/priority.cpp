#include "parlane/types/priority.h"

namespace parlane {

std::optional<Priority> priorityFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<Priority>(rawValue);
}

double bitratePriorityFactor(Priority priority)
{
    switch (priority) {
    case Priority::veryLow:
        return 0.5;
    case Priority::low:
        return 1.0;
    case Priority::medium:
        return 2.0;
    case Priority::high:
        return 4.0;
    }
    return 1.0;
}

} // namespace parlane
