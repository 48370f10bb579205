#pragma once

#include <expected>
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

// Parses the hotkey grammar. A text that does not parse writes one warning
// line to stderr and gives its reason, as that line words it.
std::expected<Shortcut, std::string> parse_hotkey(std::string_view text);

// A readable form for diagnostics, e.g. "Ctrl+Shift+S".
std::string shortcut_to_string(Shortcut const&);

// What registering the program's shortcuts came to.
struct AppShortcuts {
    bool esc_held { false };
    // Why the configured hotkey does nothing, on one line; nothing when it
    // is registered, or when there is no service to register it with.
    std::optional<std::string> hotkey_unavailable;
};

// Registers the configured hotkey (when it parsed; otherwise `hotkey` holds
// why not) and Esc with the global hotkey service, writing one warning line
// for each that is refused, and one when no hotkey is configured. Without a
// service nothing is registered.
AppShortcuts register_app_shortcuts(HotkeyService* service, std::expected<Shortcut, std::string> const& hotkey);

// The status text that tells the user the configured hotkey does nothing.
std::string hotkey_unavailable_status(std::string_view reason);

// Esc acts on speech only, so the program holds it only while something is
// speaking, paused or waiting; otherwise the key belongs to the focused
// program. Answers what to call, from any thread, with whether the program
// is busy now; the registration follows on the service's thread, in the
// order of the calls. `held` says whether Esc is registered at the start.
// The service must outlive every call and every task they post.
std::function<void(bool busy)> escape_follows_activity(HotkeyService& service, bool held);
