// TTLDictionary: entries that expire a fixed time after they were set.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>

namespace parlane {

/// Entries live `ttl` seconds; a sweep of expired entries runs on set() at most
/// every 15 seconds. The clock (seconds since 1970) can be replaced for tests.
/// Not thread-safe.
template <typename Key, typename Value> class TTLDictionary {
public:
    using Clock = std::function<double()>;

    explicit TTLDictionary(double ttl = 30.0, Clock clock = systemSeconds)
        : m_ttl(ttl)
        , m_clock(std::move(clock))
    {
    }

    /// Stores `value` until now + ttl, or removes the key for an absent value.
    void set(const Key& key, std::optional<Value> value)
    {
        const double now = m_clock();
        if (now - m_lastCleanup > 15.0) {
            std::erase_if(m_storage, [now](const auto& entry) { return entry.second.expiresAt < now; });
            m_lastCleanup = now;
        }
        if (!value)
            m_storage.erase(key);
        else
            m_storage.insert_or_assign(key, Entry { std::move(*value), now + m_ttl });
    }

    /// The value, or nothing when absent or expired (an expired entry is removed).
    std::optional<Value> get(const Key& key)
    {
        auto entry = m_storage.find(key);
        if (entry == m_storage.end())
            return std::nullopt;
        if (m_clock() > entry->second.expiresAt) {
            m_storage.erase(entry);
            return std::nullopt;
        }
        return entry->second.value;
    }

    std::size_t storedCount() const { return m_storage.size(); }

    static double systemSeconds()
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

private:
    struct Entry {
        Value value;
        double expiresAt;
    };
    std::unordered_map<Key, Entry> m_storage;
    double m_ttl;
    double m_lastCleanup = 0;
    Clock m_clock;
};

} // namespace parlane
