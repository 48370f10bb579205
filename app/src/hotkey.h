#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class HotkeyService;

enum Modifier : unsigned {
    ModControl = 1u << 0,
    ModShift = 1u << 1,
    ModAlt = 1u << 2,
    ModSuper = 1u << 3,
};

enum class Key {
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Space,
    Enter,
    Escape,
    Tab,
};

struct Shortcut {
    unsigned modifiers { 0 }; // a set of Modifier bits
    Key key { Key::Escape };
    bool operator==(Shortcut const&) const = default;
};

inline constexpr Shortcut esc_shortcut() { return Shortcut { 0, Key::Escape }; }

// Parses the hotkey grammar; writes at most one warning line to stderr.
std::optional<Shortcut> parse_hotkey(std::string_view text);

// A readable form for diagnostics, e.g. "Ctrl+Shift+S".
std::string shortcut_to_string(Shortcut const&);

// Registers the configured hotkey (when it parsed) and Esc with the global
// hotkey service, writing one warning line for each that is refused, and
// one when no hotkey is configured. Without a service nothing is
// registered. Answers whether Esc is now registered.
bool register_app_shortcuts(HotkeyService* service, std::optional<Shortcut> const& hotkey);

// Esc acts on speech only, so the program holds it only while something is
// speaking, paused or waiting; otherwise the key belongs to the focused
// program. Answers what to call, from any thread, with whether the program
// is busy now; the registration follows on the service's thread, in the
// order of the calls. `held` says whether Esc is registered at the start.
// The service must outlive every call and every task they post.
std::function<void(bool busy)> escape_follows_activity(HotkeyService& service, bool held);
