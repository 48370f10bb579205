#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where the shell gets the page's files from. The shell calls set_up once
// when it starts, then get_asset for every request the page makes.
class AssetSource {
public:
    struct Entry {
        std::string_view key;
        std::span<std::uint8_t const> stored;
    };

    virtual ~AssetSource() = default;

    virtual void set_up() const { }

    // The content of the file stored under `path` ("/" followed by its path
    // inside the page folder), in a buffer of its own; nothing when there is
    // no such file.
    virtual std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const = 0;

    // Every entry as it is stored, in the source's own order.
    virtual std::vector<Entry> entries() const = 0;

    // Digests for a page's content policy. With no policy set they have no
    // effect, so the default has none.
    virtual std::vector<std::string> content_policy_digests(std::string_view /*path*/) const { return {}; }
};
