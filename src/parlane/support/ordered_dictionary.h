// OrderedDictionary: a dictionary that keeps insertion order.
#pragma once

#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace parlane {

/// Not thread-safe.
template <typename Key, typename Value> class OrderedDictionary {
public:
    OrderedDictionary() = default;
    /// From pairs with unique keys, in the given order (a repeated key replaces in place).
    OrderedDictionary(std::initializer_list<std::pair<Key, Value>> pairs)
    {
        for (const auto& [key, value] : pairs)
            updateValue(value, key);
    }

    /// Replaces the value of an existing key in place and returns the old value, or
    /// appends the pair and returns nothing.
    std::optional<Value> updateValue(Value value, const Key& key)
    {
        if (auto found = m_index.find(key); found != m_index.end()) {
            std::optional<Value> old = std::move(m_pairs[found->second].second);
            m_pairs[found->second].second = std::move(value);
            return old;
        }
        m_index.emplace(key, m_pairs.size());
        m_pairs.emplace_back(key, std::move(value));
        return std::nullopt;
    }

    const Value* find(const Key& key) const
    {
        auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &m_pairs[found->second].second;
    }

    /// The values in insertion order.
    std::vector<Value> values() const
    {
        std::vector<Value> values;
        values.reserve(m_pairs.size());
        for (const auto& pair : m_pairs)
            values.push_back(pair.second);
        return values;
    }

    const std::vector<std::pair<Key, Value>>& pairs() const { return m_pairs; }
    std::size_t count() const { return m_pairs.size(); }

private:
    std::vector<std::pair<Key, Value>> m_pairs;
    std::unordered_map<Key, std::size_t> m_index;
};

} // namespace parlane
