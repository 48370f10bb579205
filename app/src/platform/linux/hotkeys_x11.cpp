#include "platform/linux/hotkeys_x11.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// The modifiers a shortcut is made of; every other bit of a key event's
// state (lock keys, pointer buttons, the keyboard group) is ignored.
constexpr unsigned shortcut_modifier_mask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(unsigned modifiers)
{
    unsigned mask = 0;
    if (modifiers & ModControl)
        mask |= ControlMask;
    if (modifiers & ModShift)
        mask |= ShiftMask;
    if (modifiers & ModAlt)
        mask |= Mod1Mask;
    if (modifiers & ModSuper)
        mask |= Mod4Mask;
    return mask;
}

KeySym keysym_for(Key key)
{
    int const k = static_cast<int>(key);
    if (k <= static_cast<int>(Key::Digit9))
        return XK_0 + k;
    if (k <= static_cast<int>(Key::Z))
        return XK_a + (k - static_cast<int>(Key::A));
    if (k <= static_cast<int>(Key::F12))
        return XK_F1 + (k - static_cast<int>(Key::F1));
    switch (key) {
    case Key::Space:
        return XK_space;
    case Key::Enter:
        return XK_Return;
    case Key::Escape:
        return XK_Escape;
    default:
        return XK_Tab;
    }
}

// The modifier bit that NumLock sets in key events, 0 when the keyboard
// has no NumLock.
unsigned num_lock_mask(Display* display)
{
    KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock)
                mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

enum class Refusal {
    TakenElsewhere,
    AlreadyRegistered,
    NoSuchKey,
    XError,
};

std::string refusal_text(Shortcut const& shortcut, Refusal refusal, int x_error = 0)
{
    std::string const name = shortcut_to_string(shortcut);
    switch (refusal) {
    case Refusal::TakenElsewhere:
        return "HotKey " + name + " already registered by another program";
    case Refusal::AlreadyRegistered:
        return "HotKey " + name + " already registered";
    case Refusal::NoSuchKey:
        return "HotKey " + name + " has no key on this keyboard";
    case Refusal::XError:
        break;
    }
    return "HotKey " + name + " could not be registered (X error " + std::to_string(x_error) + ")";
}

class X11HotkeyService final : public HotkeyService {
public:
    X11HotkeyService(GdkDisplay* display, ShortcutHandler handler)
        : m_display(display)
        , m_xdisplay(gdk_x11_display_get_xdisplay(display))
        , m_root(gdk_screen_get_root_window(gdk_display_get_default_screen(display)))
        , m_handler(std::move(handler))
    {
        g_object_ref(m_display);
        // A held key repeats. Without this the server reports each repeat as
        // a release followed by a press; with it, as presses only, which
        // dispatch recognises by the key being down already.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(m_xdisplay, True, &supported);
        gdk_window_add_filter(m_root, on_x_event, this);
    }

    ~X11HotkeyService() override
    {
        {
            std::lock_guard lock(m_posted_mutex);
            if (m_posted_source != 0)
                g_source_remove(m_posted_source);
            m_posted.clear();
        }
        gdk_window_remove_filter(m_root, on_x_event, this);
        gdk_x11_display_error_trap_push(m_display);
        for (auto const& grab : m_grabs)
            ungrab(grab);
        gdk_x11_display_error_trap_pop_ignored(m_display);
        gdk_display_flush(m_display);
        g_object_unref(m_display);
    }

    X11HotkeyService(X11HotkeyService const&) = delete;
    X11HotkeyService& operator=(X11HotkeyService const&) = delete;

    std::expected<void, std::string> register_shortcut(Shortcut const& shortcut) override
    {
        // The X server lets a client grab a combination it already holds,
        // so a second registration would double every report.
        if (std::ranges::any_of(m_grabs, [&](Grab const& grab) { return grab.shortcut == shortcut; }))
            return std::unexpected(refusal_text(shortcut, Refusal::AlreadyRegistered));
        KeyCode keycode = XKeysymToKeycode(m_xdisplay, keysym_for(shortcut.key));
        if (keycode == 0)
            return std::unexpected(refusal_text(shortcut, Refusal::NoSuchKey));

        Grab grab { shortcut, keycode, x_modifiers(shortcut.modifiers), num_lock_mask(m_xdisplay) };
        gdk_x11_display_error_trap_push(m_display);
        for (unsigned locks : lock_variants(grab))
            XGrabKey(m_xdisplay, grab.keycode, grab.modifiers | locks, root_xid(), False, GrabModeAsync, GrabModeAsync);
        int error = gdk_x11_display_error_trap_pop(m_display);
        if (error != 0) {
            // Some variants may have been granted before one was refused;
            // ungrabbing releases only what this client holds.
            gdk_x11_display_error_trap_push(m_display);
            ungrab(grab);
            gdk_x11_display_error_trap_pop_ignored(m_display);
            gdk_display_flush(m_display);
            if (error == BadAccess)
                return std::unexpected(refusal_text(shortcut, Refusal::TakenElsewhere));
            return std::unexpected(refusal_text(shortcut, Refusal::XError, error));
        }
        m_grabs.push_back(grab);
        return {};
    }

    void unregister_shortcut(Shortcut const& shortcut) override
    {
        auto grab = std::ranges::find_if(m_grabs, [&](Grab const& g) { return g.shortcut == shortcut; });
        if (grab == m_grabs.end())
            return;
        gdk_x11_display_error_trap_push(m_display);
        ungrab(*grab);
        gdk_x11_display_error_trap_pop_ignored(m_display);
        gdk_display_flush(m_display);
        // A key let go after this reaches another program: forget that it is
        // down, or its next press, once registered again, would pass for a
        // repeat and never act.
        std::erase_if(m_pressed, [&](Pressed const& p) { return p.keycode == grab->keycode; });
        m_grabs.erase(grab);
    }

    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_posted_mutex);
        m_posted.push_back(std::move(task));
        if (m_posted_source == 0)
            m_posted_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
    }

private:
    struct Grab {
        Shortcut shortcut;
        KeyCode keycode;
        unsigned modifiers;
        unsigned num_lock;
    };

    // Key events carry the state of CapsLock and NumLock, so each
    // combination is grabbed once for every state of those two.
    static std::vector<unsigned> lock_variants(Grab const& grab)
    {
        std::vector<unsigned> variants { 0, LockMask, grab.num_lock, LockMask | grab.num_lock };
        std::ranges::sort(variants);
        auto [first, last] = std::ranges::unique(variants);
        variants.erase(first, last);
        return variants;
    }

    Window root_xid() const { return GDK_WINDOW_XID(m_root); }

    static gboolean run_posted(gpointer service)
    {
        auto& self = *static_cast<X11HotkeyService*>(service);
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(self.m_posted_mutex);
            tasks.swap(self.m_posted);
            self.m_posted_source = 0;
        }
        for (auto& task : tasks)
            task();
        return G_SOURCE_REMOVE;
    }

    void ungrab(Grab const& grab)
    {
        for (unsigned locks : lock_variants(grab))
            XUngrabKey(m_xdisplay, grab.keycode, grab.modifiers | locks, root_xid());
    }

    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer service)
    {
        auto const& event = *static_cast<XEvent*>(native);
        bool const ours = static_cast<X11HotkeyService*>(service)->dispatch(event);
        return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    bool dispatch(XEvent const& event)
    {
        if (event.type == KeyPress) {
            // A key held down repeats its press: one physical press acts
            // once. The repeats may carry other modifiers if some were let
            // go meanwhile; they are still that press.
            if (std::ranges::any_of(m_pressed, [&](Pressed const& p) { return p.keycode == event.xkey.keycode; }))
                return true;
            unsigned const held = event.xkey.state & shortcut_modifier_mask;
            auto grab = std::ranges::find_if(m_grabs, [&](Grab const& g) {
                return g.keycode == event.xkey.keycode && g.modifiers == held;
            });
            if (grab == m_grabs.end())
                return false;
            Shortcut const shortcut = grab->shortcut;
            m_pressed.push_back({ static_cast<KeyCode>(event.xkey.keycode), shortcut });
            if (m_handler)
                m_handler(shortcut, KeyState::Pressed);
            return true;
        }
        if (event.type == KeyRelease) {
            // Modifiers are often let go before the key itself, so a release
            // is matched by its key alone against the key that was pressed.
            auto pressed = std::ranges::find_if(m_pressed, [&](Pressed const& p) { return p.keycode == event.xkey.keycode; });
            if (pressed == m_pressed.end())
                return false;
            Shortcut const shortcut = pressed->shortcut;
            m_pressed.erase(pressed);
            if (m_handler)
                m_handler(shortcut, KeyState::Released);
            return true;
        }
        return false;
    }

    struct Pressed {
        KeyCode keycode;
        Shortcut shortcut;
    };

    GdkDisplay* m_display;
    Display* m_xdisplay;
    GdkWindow* m_root;
    ShortcutHandler m_handler;
    std::vector<Grab> m_grabs;
    std::vector<Pressed> m_pressed;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    guint m_posted_source { 0 };
};

}

std::expected<std::unique_ptr<HotkeyService>, std::string> create_x11_hotkey_service(GdkDisplay* display,
    ShortcutHandler handler)
{
    if (!display)
        return std::unexpected(std::string("no display to register hotkeys on"));
    if (!GDK_IS_X11_DISPLAY(display))
        return std::unexpected(std::string("hotkeys need an X11 display (GDK_BACKEND=x11)"));
    return std::make_unique<X11HotkeyService>(display, std::move(handler));
}

std::expected<std::unique_ptr<HotkeyService>, std::string> create_hotkey_service(ShortcutHandler handler)
{
    return create_x11_hotkey_service(gdk_display_get_default(), std::move(handler));
}
