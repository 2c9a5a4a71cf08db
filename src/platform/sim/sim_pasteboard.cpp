#include "platform/sim/sim_pasteboard.h"

#include <thread>

namespace kovra::platform {

std::int64_t SimPasteboard::changeCount()
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

std::vector<std::string> SimPasteboard::types()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& item : m_items) {
        out.push_back(item.type);
    }
    return out;
}

std::optional<std::string> SimPasteboard::data(std::string_view type)
{
    std::chrono::milliseconds delay;
    std::optional<std::string> found;
    {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        delay = m_delay;
        for (const auto& item : m_items) {
            if (item.type == type) {
                found = item.data;
                break;
            }
        }
    }
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
    return found;
}

void SimPasteboard::write(const std::vector<PasteboardItem>& items)
{
    std::lock_guard lock(m_mutex);
    m_items = items;
    ++m_count;
}

std::vector<PasteboardItem> SimPasteboard::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

int SimPasteboard::contentReads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

void SimPasteboard::setReadDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

} // namespace kovra::platform
