#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// One page file as the build stored it: its key ("/" + path inside the page
// folder) and its Brotli-compressed bytes.
struct StoredAsset {
    std::string_view key;
    std::span<std::uint8_t const> bytes;
};

// The page files compressed into the program when it was built, in
// enumeration order. Defined in a source file that the build generates from
// the page folder.
std::span<StoredAsset const> embedded_asset_entries();
