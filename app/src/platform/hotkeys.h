#pragma once

#include "hotkey.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

enum class KeyState {
    Pressed,
    Released,
};

// Called with the registered shortcut and whether its keys went down or up,
// on the UI (main) thread.
using ShortcutHandler = std::function<void(Shortcut const&, KeyState)>;

// System-wide key combinations: a registered shortcut reaches the handler
// whichever window has the keyboard focus. Lives on the UI thread, inside
// its running main loop; registrations end when the object is destroyed.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;

    // Claims the combination for this program. Fails with a readable
    // diagnostic when another program holds it, when this service already
    // registered it, or when the keyboard has no such key.
    virtual std::expected<void, std::string> register_shortcut(Shortcut const&) = 0;

    // Gives a registered combination back: its keys reach the focused
    // program again. Nothing happens for a combination not registered.
    virtual void unregister_shortcut(Shortcut const&) = 0;

    // Runs `task` on the thread that owns the registrations (the UI thread;
    // on Windows the hotkey window's thread). Callable from any thread;
    // tasks run in the order posted. Tasks still waiting when the service
    // is destroyed are dropped.
    virtual void post(std::function<void()> task) = 0;
};

// The service on the desktop's default display; the UI toolkit must be
// initialised. Fails with a diagnostic when there is no usable display.
std::expected<std::unique_ptr<HotkeyService>, std::string> create_hotkey_service(ShortcutHandler handler);
