/*
 * Turns hotkey text such as "Ctrl+Shift+S" into a Shortcut and back, and registers shortcuts with
 * the global HotkeyService. parse_hotkey splits the text on '+', reads every piece but the last as
 * a modifier and the last as the key, and on the first unknown piece logs and returns the reason.
 * register_app_shortcuts registers the configured hotkey and Esc once at start.
 * escape_follows_activity then keeps the Esc registration in step with whether speech is busy:
 * each change runs as a task posted to the service's thread, and those tasks share one small state
 * object.
 */
#include "hotkey.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "platform/hotkeys.h"
#include "util/log.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace {

// Expects text the caller has already lower-cased. Several spellings map to one bit: "win", "cmd",
// "meta" and "super" all give ModSuper.
std::optional<Modifier> modifier_from(std::string_view lowered)
{
    if (lowered == "ctrl" || lowered == "control")
        return ModControl;
    if (lowered == "shift")
        return ModShift;
    if (lowered == "alt")
        return ModAlt;
    if (lowered == "meta" || lowered == "super" || lowered == "win" || lowered == "cmd")
        return ModSuper;
    return std::nullopt;
}

// Expects upper-cased text. Digits and letters map by offset, which relies on the enum listing
// Digit0..Digit9 and A..Z contiguously: "C" gives Key::A + 2.
std::optional<Key> key_from(std::string_view upper)
{
    if (upper.size() == 1) {
        char c = upper[0];
        if (c >= '0' && c <= '9')
            return static_cast<Key>(static_cast<int>(Key::Digit0) + (c - '0'));
        if (c >= 'A' && c <= 'Z')
            return static_cast<Key>(static_cast<int>(Key::A) + (c - 'A'));
        return std::nullopt;
    }
    // Two or three bytes starting with 'F' are read as a function key number. A lone "F" has
    // already been taken as the letter above.
    if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F') {
        int n = 0;
        for (char c : upper.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // "F01" is not a key name; only F1..F12 as written.
        if (upper[1] == '0' || n < 1 || n > 12)
            return std::nullopt;
        // "F10" gives n = 10, so Key::F1 + 9, which is Key::F10.
        return static_cast<Key>(static_cast<int>(Key::F1) + (n - 1));
    }
    if (upper == "SPACE")
        return Key::Space;
    if (upper == "ENTER" || upper == "RETURN")
        return Key::Enter;
    if (upper == "ESC" || upper == "ESCAPE")
        return Key::Escape;
    if (upper == "TAB")
        return Key::Tab;
    return std::nullopt;
}

}

std::expected<Shortcut, std::string> parse_hotkey(std::string_view text)
{
    // Splitting always yields at least one piece, even for empty text, so pieces.back() below is
    // valid. "Ctrl++" gives "Ctrl", "" and "", and the empty middle piece fails as a modifier.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            pieces.push_back(utf8::trim(text.substr(start)));
            break;
        }
        pieces.push_back(utf8::trim(text.substr(start, plus - start)));
        start = plus + 1;
    }

    Shortcut shortcut;
    // Modifier order and repeats don't matter because the bits are OR-ed: "Shift+Ctrl+S" and
    // "Ctrl+Shift+Ctrl+S" give the same Shortcut.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto modifier = modifier_from(unicode_case::to_lower(pieces[i]));
        if (!modifier) {
            auto reason = "unknown modifier '" + one_line(pieces[i]) + "' in hotkey '" + one_line(text) + "'";
            log_line("Warning: " + reason);
            return std::unexpected(std::move(reason));
        }
        shortcut.modifiers |= *modifier;
    }
    auto key = key_from(unicode_case::to_upper(pieces.back()));
    if (!key) {
        auto reason = "unknown key '" + one_line(pieces.back()) + "' in hotkey '" + one_line(text) + "'";
        log_line("Warning: " + reason);
        return std::unexpected(std::move(reason));
    }
    shortcut.key = *key;
    return shortcut;
}

std::string shortcut_to_string(Shortcut const& shortcut)
{
    std::string out;
    static constexpr std::array<std::pair<Modifier, char const*>, 4> names { {
        { ModControl, "Ctrl+" },
        { ModShift, "Shift+" },
        { ModAlt, "Alt+" },
        { ModSuper, "Super+" },
    } };
    for (auto const& [bit, name] : names) {
        if (shortcut.modifiers & bit)
            out += name;
    }
    // The ranges follow the enum's order: digits are 0..9, letters 10..35 and F1..F12 36..47.
    // Key::F5 (40) prints "F" + (40 - 36 + 1) = "F5". Modifiers always come out in Ctrl, Shift,
    // Alt, Super order, whatever the order they were parsed in.
    int k = static_cast<int>(shortcut.key);
    if (k <= static_cast<int>(Key::Digit9))
        out += static_cast<char>('0' + k);
    else if (k <= static_cast<int>(Key::Z))
        out += static_cast<char>('A' + (k - static_cast<int>(Key::A)));
    else if (k <= static_cast<int>(Key::F12))
        out += "F" + std::to_string(k - static_cast<int>(Key::F1) + 1);
    else if (shortcut.key == Key::Space)
        out += "Space";
    else if (shortcut.key == Key::Enter)
        out += "Enter";
    else if (shortcut.key == Key::Escape)
        out += "Escape";
    else
        out += "Tab";
    return out;
}

AppShortcuts register_app_shortcuts(HotkeyService* service, std::expected<Shortcut, std::string> const& hotkey)
{
    AppShortcuts outcome;
    if (!hotkey) {
        log_line("Warning: no valid hotkey configured");
        // The reason from parse_hotkey is passed on unchanged. A hotkey that failed to parse is
        // never offered to the service.
        outcome.hotkey_unavailable = hotkey.error();
    } else if (service) {
        if (auto registered = service->register_shortcut(*hotkey); !registered) {
            log_line("Warning: could not register hotkey: " + registered.error());
            outcome.hotkey_unavailable = one_line(registered.error());
        }
    }
    // Esc is registered whether or not the configured hotkey was.
    if (!service)
        return outcome;
    auto registered = service->register_shortcut(esc_shortcut());
    if (!registered)
        log_line("Warning: could not register Esc: " + registered.error());
    outcome.esc_held = registered.has_value();
    return outcome;
}

std::string hotkey_unavailable_status(std::string_view reason)
{
    return "hotkey not available: " + std::string(reason);
}

std::function<void(bool busy)> escape_follows_activity(HotkeyService& service, bool held)
{
    // Only touched on the service's thread.
    struct Grab {
        bool held;
        bool refusal_told { false };
    };
    // The flags live in a shared_ptr so that every posted task sees the same state, and so the
    // returned callback can be copied freely.
    auto grab = std::make_shared<Grab>(Grab { held });
    return [&service, grab](bool busy) {
        service.post([&service, grab, busy] {
            // A call with the same busy value as the current state does nothing, so callers may
            // report activity as often as they like.
            if (grab->held == busy)
                return;
            if (!busy) {
                service.unregister_shortcut(esc_shortcut());
                grab->held = false;
                return;
            }
            auto registered = service.register_shortcut(esc_shortcut());
            grab->held = registered.has_value();
            // Another program may have taken Esc while it was free; said once
            // until it can be had again, not at every item.
            if (registered)
                grab->refusal_told = false;
            else if (!grab->refusal_told) {
                log_line("Warning: could not register Esc: " + registered.error());
                grab->refusal_told = true;
            }
        });
    };
}
