#include "parlane/support/tracing.h"

#include "parlane/support/client_utilities.h"
#include "parlane/support/logger.h"
#include "parlane/support/value_helpers.h"
#include "platform/system_info.h"

namespace parlane {

Span::Span(std::string label)
    : Span(std::move(label), kovra::platform::SystemInfo::systemUptime())
{
}

Span::Span(std::string label, double start)
    : m_label(std::move(label))
    , m_start(start)
    , m_entries(std::vector<Entry> {})
{
}

void Span::record(const std::string& label, double time)
{
    m_entries.mutate([&](std::vector<Entry>& entries) { entries.push_back({ label, time }); });
}

void Span::split(const std::string& label)
{
    record(label, kovra::platform::SystemInfo::systemUptime());
}

std::vector<Span::Entry> Span::entries() const
{
    return m_entries.copy();
}

double Span::total() const
{
    const auto list = entries();
    return list.empty() ? 0.0 : list.back().time - m_start;
}

void Span::end()
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    if (m_onEnd) {
        // Moved out first so the callback (and what it holds) is released even if it sets a new one.
        auto callback = std::move(m_onEnd);
        m_onEnd = nullptr;
        callback(*this);
    }
}

std::string Span::description() const
{
    const auto list = entries();
    std::string text = "Span(" + m_label;
    double previous = m_start;
    for (const auto& entry : list) {
        text += ", " + entry.label + " +" + shortestDecimal(rounded(entry.time - previous, 2)) + "s";
        previous = entry.time;
    }
    const double last = list.empty() ? m_start : list.back().time;
    text += ", total " + shortestDecimal(rounded(last - m_start, 2)) + "s)";
    return text;
}

bool Span::operator==(const Span& other) const
{
    return m_start == other.m_start && entries() == other.entries();
}

std::shared_ptr<Span> LoggingTracer::beginSpan(const std::string& label)
{
    auto span = std::make_shared<Span>(label);
    span->setOnEnd([](const Span& ended) {
        sharedLogger().log([description = ended.description()] { return description; }, LogLevel::debug,
            LogSource {},
            LogOrigin { detail::fileName(__FILE__), "LoggingTracer", "beginSpan(_:)", __LINE__ },
            LogMetaData {});
    });
    return span;
}

} // namespace parlane
