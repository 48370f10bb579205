#include "platform/hotkeys.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/win32_text.h"

namespace {

// How often a held hotkey's key is looked at to report its release: the
// system reports presses only.
constexpr UINT release_poll_ms = 15;
constexpr UINT_PTR release_timer_id = 1;

// Tells the window's thread that posted tasks wait.
constexpr UINT run_posted_message = WM_APP + 1;

wchar_t const window_class_name[] = L"QuorlinHotkeys";

UINT win32_modifiers(unsigned modifiers)
{
    // A key held down would otherwise repeat the press many times a second.
    UINT mods = MOD_NOREPEAT;
    if (modifiers & ModControl)
        mods |= MOD_CONTROL;
    if (modifiers & ModShift)
        mods |= MOD_SHIFT;
    if (modifiers & ModAlt)
        mods |= MOD_ALT;
    if (modifiers & ModSuper)
        mods |= MOD_WIN;
    return mods;
}

UINT virtual_key_for(Key key)
{
    int const k = static_cast<int>(key);
    if (k <= static_cast<int>(Key::Digit9))
        return '0' + k;
    if (k <= static_cast<int>(Key::Z))
        return 'A' + (k - static_cast<int>(Key::A));
    if (k <= static_cast<int>(Key::F12))
        return VK_F1 + (k - static_cast<int>(Key::F1));
    switch (key) {
    case Key::Space:
        return VK_SPACE;
    case Key::Enter:
        return VK_RETURN;
    case Key::Escape:
        return VK_ESCAPE;
    default:
        return VK_TAB;
    }
}

class Win32HotkeyService final : public HotkeyService {
public:
    Win32HotkeyService(HWND window, ShortcutHandler handler)
        : m_window(window)
        , m_handler(std::move(handler))
    {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    ~Win32HotkeyService() override
    {
        for (auto const& registration : m_registrations)
            UnregisterHotKey(m_window, registration.id);
        KillTimer(m_window, release_timer_id);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }

    Win32HotkeyService(Win32HotkeyService const&) = delete;
    Win32HotkeyService& operator=(Win32HotkeyService const&) = delete;

    std::expected<void, std::string> register_shortcut(Shortcut const& shortcut) override
    {
        std::string const name = shortcut_to_string(shortcut);
        if (std::ranges::any_of(m_registrations, [&](Registration const& r) { return r.shortcut == shortcut; }))
            return std::unexpected("HotKey " + name + " already registered");
        Registration registration { shortcut, free_id(), virtual_key_for(shortcut.key) };
        if (!RegisterHotKey(m_window, registration.id, win32_modifiers(shortcut.modifiers), registration.virtual_key)) {
            DWORD const error = GetLastError();
            if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
                return std::unexpected("HotKey " + name + " already registered by another program");
            return std::unexpected("HotKey " + name + " could not be registered: " + win32_text::error_text(error));
        }
        m_registrations.push_back(registration);
        return {};
    }

    void unregister_shortcut(Shortcut const& shortcut) override
    {
        auto registration = std::ranges::find_if(m_registrations, [&](Registration const& r) { return r.shortcut == shortcut; });
        if (registration == m_registrations.end())
            return;
        UnregisterHotKey(m_window, registration->id);
        // Its key, still down, is no longer ours to watch.
        if (m_pressed && m_pressed->id == registration->id)
            report_release();
        m_registrations.erase(registration);
    }

    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_posted_mutex);
        m_posted.push_back(std::move(task));
        // A message already on its way runs this task too.
        if (!m_posted_message_pending)
            m_posted_message_pending = PostMessageW(m_window, run_posted_message, 0, 0) != 0;
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // Any program can post WM_CLOSE to any window, and the default
        // handling destroys it, taking every hotkey with it. The window is
        // ours to end, with DestroyWindow.
        if (message == WM_CLOSE)
            return 0;
        auto* service = reinterpret_cast<Win32HotkeyService*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (service) {
            if (message == WM_HOTKEY) {
                service->on_hotkey(static_cast<int>(wparam));
                return 0;
            }
            if (message == WM_TIMER && wparam == release_timer_id) {
                service->poll_release();
                return 0;
            }
            if (message == run_posted_message) {
                service->run_posted();
                return 0;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

private:
    struct Registration {
        Shortcut shortcut;
        int id;
        UINT virtual_key;
    };

    // The lowest id no registration holds. Esc is taken and given back
    // every time speech starts and ends: a new id each time would run
    // through the range the system allows an application.
    int free_id() const
    {
        int id = 1;
        while (std::ranges::any_of(m_registrations, [&](Registration const& r) { return r.id == id; }))
            ++id;
        return id;
    }

    void on_hotkey(int id)
    {
        auto registration = std::ranges::find_if(m_registrations, [&](Registration const& r) { return r.id == id; });
        if (registration == m_registrations.end())
            return;
        Registration const pressed = *registration;
        // A second combination pressed while the first is still held ends
        // the first: one key is watched for its release at a time.
        if (m_pressed && m_pressed->id != pressed.id)
            report_release();
        m_pressed = pressed;
        SetTimer(m_window, release_timer_id, release_poll_ms, nullptr);
        if (m_handler)
            m_handler(pressed.shortcut, KeyState::Pressed);
    }

    void run_posted()
    {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_posted_mutex);
            tasks.swap(m_posted);
            m_posted_message_pending = false;
        }
        for (auto& task : tasks)
            task();
    }

    void poll_release()
    {
        // Modifiers are often let go before the key itself, so the release
        // is the key's alone.
        if (m_pressed && (GetAsyncKeyState(static_cast<int>(m_pressed->virtual_key)) & 0x8000) != 0)
            return;
        report_release();
    }

    void report_release()
    {
        KillTimer(m_window, release_timer_id);
        if (!m_pressed)
            return;
        Shortcut const shortcut = m_pressed->shortcut;
        m_pressed.reset();
        if (m_handler)
            m_handler(shortcut, KeyState::Released);
    }

    HWND m_window;
    ShortcutHandler m_handler;
    std::vector<Registration> m_registrations;
    std::optional<Registration> m_pressed;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    bool m_posted_message_pending { false };
};

}

std::expected<std::unique_ptr<HotkeyService>, std::string> create_hotkey_service(ShortcutHandler handler)
{
    HINSTANCE const instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Win32HotkeyService::window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = window_class_name;
    // A second service registers the class again, which fails harmlessly.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected("hotkey window class: " + win32_text::error_text(GetLastError()));
    // A message-only window: never shown, never enumerated, but it gets the
    // hotkey messages through the creating thread's message loop.
    HWND const window = CreateWindowExW(0, window_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!window)
        return std::unexpected("hotkey window: " + win32_text::error_text(GetLastError()));
    return std::make_unique<Win32HotkeyService>(window, std::move(handler));
}
