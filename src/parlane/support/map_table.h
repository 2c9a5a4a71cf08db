// MapTable: weak keys, strong values; an entry disappears with its key object.
#pragma once

#include <map>
#include <memory>
#include <vector>

namespace parlane {

/// Keys are held weakly and compared by identity; values strongly. Entries whose
/// key was destroyed are never returned and are dropped on the next change.
/// Not thread-safe.
template <typename Key, typename Value> class MapTable {
public:
    void setObject(Value value, const std::shared_ptr<Key>& key)
    {
        prune();
        m_table.insert_or_assign(std::weak_ptr<Key>(key), std::move(value));
    }

    Value* object(const std::shared_ptr<Key>& key)
    {
        auto found = m_table.find(std::weak_ptr<Key>(key));
        return found == m_table.end() || found->first.expired() ? nullptr : &found->second;
    }

    void removeObject(const std::shared_ptr<Key>& key)
    {
        m_table.erase(std::weak_ptr<Key>(key));
        prune();
    }

    void removeAllObjects() { m_table.clear(); }

    std::size_t count() const
    {
        std::size_t live = 0;
        for (const auto& entry : m_table)
            live += entry.first.expired() ? 0 : 1;
        return live;
    }

    std::vector<Value> objectEnumerator() const
    {
        std::vector<Value> values;
        for (const auto& entry : m_table) {
            if (!entry.first.expired())
                values.push_back(entry.second);
        }
        return values;
    }

private:
    void prune()
    {
        std::erase_if(m_table, [](const auto& entry) { return entry.first.expired(); });
    }

    std::map<std::weak_ptr<Key>, Value, std::owner_less<std::weak_ptr<Key>>> m_table;
};

} // namespace parlane
