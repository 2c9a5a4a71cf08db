#pragma once
// An in-memory pasteboard for tests: other programs' writes are scripted, content reads are
// counted and can be slowed down. Thread-safe.

#include "platform/pasteboard.h"

#include <chrono>
#include <mutex>

namespace kovra::platform {

class SimPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<std::string> data(std::string_view type) override;
    void write(const std::vector<PasteboardItem>& items) override;

    // Another program replaces the content (one change).
    void setContent(const std::vector<PasteboardItem>& items) { write(items); }
    // The current items, without counting a read.
    std::vector<PasteboardItem> items() const;
    // How many content reads (`data`) ran.
    int contentReads() const;
    // Every content read takes this long from now on.
    void setReadDelay(std::chrono::milliseconds delay);

private:
    mutable std::mutex m_mutex;
    std::int64_t m_count = 0;
    std::vector<PasteboardItem> m_items;
    int m_reads = 0;
    std::chrono::milliseconds m_delay { 0 };
};

} // namespace kovra::platform
