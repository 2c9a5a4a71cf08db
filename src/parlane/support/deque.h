// Deque: a double-ended queue on a power-of-two ring.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace parlane {

/// Double-ended queue over a power-of-two ring (capacity 0 -> 4 -> 8 -> 16 ...).
template <typename Element> class Deque {
public:
    Deque() = default;

    std::size_t count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    std::size_t capacity() const { return m_buffer.size(); }

    void append(Element element)
    {
        if (m_count == m_buffer.size())
            grow();
        m_buffer[(m_head + m_count) & (m_buffer.size() - 1)] = std::move(element);
        ++m_count;
    }

    void prepend(Element element)
    {
        if (m_count == m_buffer.size())
            grow();
        m_head = (m_head + m_buffer.size() - 1) & (m_buffer.size() - 1);
        m_buffer[m_head] = std::move(element);
        ++m_count;
    }

    std::optional<Element> popFirst()
    {
        if (m_count == 0)
            return std::nullopt;
        std::optional<Element> element = std::move(m_buffer[m_head]);
        m_buffer[m_head].reset();
        m_head = (m_head + 1) & (m_buffer.size() - 1);
        --m_count;
        return element;
    }

private:
    void grow()
    {
        const std::size_t old = m_buffer.size();
        const std::size_t capacity = old * 2 < 6 ? 4 : old * 2;
        std::vector<std::optional<Element>> buffer(capacity);
        for (std::size_t i = 0; i < m_count; ++i)
            buffer[i] = std::move(m_buffer[(m_head + i) & (old - 1)]);
        m_buffer = std::move(buffer);
        m_head = 0;
    }

    std::vector<std::optional<Element>> m_buffer;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

} // namespace parlane
