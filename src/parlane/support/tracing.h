// Tracing: a tracer hands out named spans; code records split points on a span and ends it.
#pragma once

#include "parlane/support/state_sync.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlane {

// A timing span: start time and recorded splits, in seconds of system uptime (monotonic).
// Recording and reading splits may happen from any thread; end() is called by the span's owner.
class Span {
public:
    struct Entry {
        std::string label;
        double time = 0;
        bool operator==(const Entry&) const = default;
    };
    using OnEnd = std::function<void(const Span&)>;

    explicit Span(std::string label);
    // For tests and replays: a span with a given start time.
    Span(std::string label, double start);

    const std::string& label() const { return m_label; }
    double start() const { return m_start; }

    void record(const std::string& label, double time);
    // Records `label` at the current uptime.
    void split(const std::string& label);
    std::vector<Entry> entries() const;
    std::vector<Entry> splits() const { return entries(); }
    // Last entry's time minus the start; 0 without entries.
    double total() const;

    // Runs onEnd once (then drops it); later calls do nothing. Recording after the end only adds entries.
    void end();
    bool ended() const { return m_ended; }
    void setOnEnd(OnEnd onEnd) { m_onEnd = std::move(onEnd); }
    const OnEnd& onEnd() const { return m_onEnd; }

    // "Span(connect, ws_open +0.12s, join_recv +0.3s, total 0.42s)".
    std::string description() const;

    // Equal start and equal entries (labels are not compared).
    bool operator==(const Span& other) const;

private:
    std::string m_label;
    double m_start;
    OnEnd m_onEnd;
    bool m_ended = false;
    StateSync<std::vector<Entry>> m_entries;
};

class Tracing {
public:
    virtual ~Tracing() = default;
    virtual std::shared_ptr<Span> beginSpan(const std::string& label) = 0;
};

// The default tracer: writes each span's description at debug level when it ends.
class LoggingTracer final : public Tracing {
public:
    std::shared_ptr<Span> beginSpan(const std::string& label) override;
};

} // namespace parlane
