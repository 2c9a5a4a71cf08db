#include "engine/publisher/agent_watch.h"

namespace kovra {

AgentWatch& AgentWatch::shared()
{
    static AgentWatch watch;
    return watch;
}

void AgentWatch::addSink(Sink sink)
{
    std::lock_guard guard(lock_);
    sinks_.push_back(std::move(sink));
}

void AgentWatch::deliver(const AgentStateEvent& event)
{
    std::vector<Sink> sinks;
    {
        std::lock_guard guard(lock_);
        sinks = sinks_;
    }
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < sinks.size(); ++i)
        if (!sinks[i](event))
            gone.push_back(i);
    if (gone.empty())
        return;
    // Sinks only ever join at the end, so the indices of the copy still name the same sinks.
    std::lock_guard guard(lock_);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(*it));
}

std::size_t AgentWatch::sinkCount() const
{
    std::lock_guard guard(lock_);
    return sinks_.size();
}

} // namespace kovra
