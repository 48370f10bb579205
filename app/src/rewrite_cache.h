#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// What identifies one cached rewrite: the text (by its SHA-256 digest), the
// model and the four instruction flags, which together decide the request's
// content (built by rewrite_cache_key in llm_rewriter.h).
struct RewriteCacheKey {
    std::array<std::uint8_t, 32> text_sha256 {};
    std::string model;
    // Bit 0 rewrite_diagrams, bit 1 summarize_code, bit 2
    // inject_expression_tags, bit 3 pirate_mode; the others are 0.
    std::uint8_t option_bits { 0 };

    bool operator==(RewriteCacheKey const&) const = default;
};

struct RewriteCacheKeyHash {
    std::size_t operator()(RewriteCacheKey const& k) const
    {
        // The digest is already uniform; its first bytes mixed with the
        // other two fields are enough.
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i)
            h = (h << 8) | k.text_sha256[i];
        h ^= std::hash<std::string> {}(k.model) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::size_t>(k.option_bits) * 0x100000001b3ull;
        return h;
    }
};

// A bounded least-recently-used map behind one mutex. get refreshes an
// entry; put replaces an entry's text (refreshing it) or drops the least
// recently used entry when full.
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
