#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// The key of one cached rewrite: a SHA-256 digest over the input and the
// rewrite settings (built by the rewriter).
struct RewriteCacheKey {
    std::array<std::uint8_t, 32> digest {};
    bool operator==(RewriteCacheKey const&) const = default;
};

struct RewriteCacheKeyHash {
    std::size_t operator()(RewriteCacheKey const& k) const
    {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i)
            h = (h << 8) | k.digest[i];
        return h;
    }
};

// A bounded least-recently-used map behind one mutex. get refreshes an
// entry; put drops the least recently used entry when full.
class RewriteCache {
public:
    explicit RewriteCache(std::size_t capacity)
        : m_capacity(capacity < 1 ? 1 : capacity)
    {
    }

    std::size_t capacity() const { return m_capacity; }

    std::optional<std::string> get(RewriteCacheKey const& key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return std::nullopt;
        m_order.splice(m_order.begin(), m_order, it->second);
        return it->second->second;
    }

    void put(RewriteCacheKey const& key, std::string value)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            it->second->second = std::move(value);
            m_order.splice(m_order.begin(), m_order, it->second);
            return;
        }
        if (m_index.size() >= m_capacity) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
        m_order.emplace_front(key, std::move(value));
        m_index.emplace(key, m_order.begin());
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_index.size();
    }

private:
    using Entry = std::pair<RewriteCacheKey, std::string>;
    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    std::list<Entry> m_order; // front = most recently used
    std::unordered_map<RewriteCacheKey, std::list<Entry>::iterator, RewriteCacheKeyHash> m_index;
};
