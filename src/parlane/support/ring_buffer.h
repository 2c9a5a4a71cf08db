// RingBuffer: a fixed-size ring of samples, read in age order once full.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace parlane {

/// Not thread-safe.
template <typename Element> class RingBuffer {
public:
    explicit RingBuffer(std::size_t size)
        : m_buffer(size, Element {})
    {
    }

    void write(const Element& element)
    {
        if (m_buffer.empty())
            return;
        m_buffer[m_head] = element;
        m_head = (m_head + 1) % m_buffer.size();
        if (m_head == 0)
            m_isFull = true;
    }

    void write(const std::vector<Element>& elements)
    {
        for (const auto& element : elements)
            write(element);
    }

    /// Nothing until the buffer has been filled once; then oldest to newest.
    std::optional<std::vector<Element>> read() const
    {
        if (!m_isFull)
            return std::nullopt;
        if (m_head == 0)
            return m_buffer;
        std::vector<Element> ordered(m_buffer.begin() + m_head, m_buffer.end());
        ordered.insert(ordered.end(), m_buffer.begin(), m_buffer.begin() + m_head);
        return ordered;
    }

private:
    bool m_isFull = false;
    std::vector<Element> m_buffer;
    std::size_t m_head = 0;
};

} // namespace parlane
