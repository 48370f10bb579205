// labels: x11
// timeout: 120

// GoogleTest comes before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "platform/linux/hotkeys_x11.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"
#include "support/x11_display.h"
#include "support/x11_lock.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One call of the service's handler. The tests compare whole sequences of these, so both order and
// count matter.
struct Report {
    Shortcut shortcut;
    KeyState state;
    bool operator==(Report const&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup and uses it when a comparison of
// reports fails. It shows the shortcut's text followed by pressed or released.
void PrintTo(Report const& report, std::ostream* out)
{
    *out << shortcut_to_string(report.shortcut) << (report.state == KeyState::Pressed ? " pressed" : " released");
}

// The combination most cases register and press; xdotool types it as ctrl+shift+s.
constexpr Shortcut ctrl_shift_s { ModControl | ModShift, Key::S };

bool have_program(char const* name)
{
    // `command -v` exits with status 0 only when the shell finds the program, and its output is
    // discarded.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Lets the GTK main loop run for a while on this (the main) thread: until
// `done`, or for `limit` on a quiet machine, stretched by the deadline factor.
template<typename Done>
void run_main_loop_until(Done done, std::chrono::milliseconds limit)
{
    auto const give_up = Clock::now() + test_deadline(limit);
    while (!done() && Clock::now() < give_up) {
        // Dispatches every pending event without blocking (may_block is FALSE), then sleeps a
        // millisecond so the wait does not spin the CPU.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(1ms);
    }
}

// A busy X server refuses a connection now and then (EAGAIN on its
// socket); a client tries again.
template<typename Open>
auto connect_with_retries(Open open)
{
    auto connection = open();
    // Up to 20 retries 50 ms apart. A connection that keeps failing gives up after about one
    // second and returns the last failed result.
    for (int attempt = 0; attempt < 20 && !connection; ++attempt) {
        std::this_thread::sleep_for(50ms);
        connection = open();
    }
    return connection;
}

// An X client of the test's own, outside GDK, that grabs keys directly.
class RawGrabber {
public:
    // The connection stays null if every attempt failed; ok() reports that, and the tests assert
    // it before grabbing.
    RawGrabber()
        : m_display(connect_with_retries([] { return XOpenDisplay(nullptr); }))
    {
    }
    ~RawGrabber()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    // Whether the server granted the grab (false on BadAccess).
    bool grab(KeySym keysym, unsigned modifiers)
    {
        // The handler is a plain function with no user data, so the error code goes through a
        // static. It is cleared first so that an earlier failure does not show up in this grab.
        s_error = 0;
        XErrorHandler previous = XSetErrorHandler(record_error);
        XGrabKey(m_display, XKeysymToKeycode(m_display, keysym), modifiers, DefaultRootWindow(m_display), False,
            GrabModeAsync, GrabModeAsync);
        // XGrabKey only queues the request. XSync waits for the server's answer, so a BadAccess
        // reaches record_error before the previous handler is put back.
        XSync(m_display, False);
        XSetErrorHandler(previous);
        return s_error == 0;
    }

    bool ok() const { return m_display != nullptr; }

private:
    static int record_error(Display*, XErrorEvent* error)
    {
        // Returning instead of leaving it to the default handler, which ends the process, keeps
        // the test running after a refused grab.
        s_error = error->error_code;
        return 0;
    }

    static inline int s_error = 0;
    Display* m_display;
};

class HotkeysX11Test : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before gtk_init_check so that GDK opens an X11 display, which the gdk_x11 calls here
        // need.
        setenv("GDK_BACKEND", "x11", 1);
        // Stored once for the suite, so that each test's SetUp skips instead of failing when no
        // display could be opened.
        s_gtk_ready = gtk_init_check(nullptr, nullptr);
    }

    void SetUp() override
    {
        if (!s_gtk_ready)
            GTEST_SKIP() << "GTK could not open an X display (DISPLAY=" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                         << "); start Xvfb and export DISPLAY";
        if (!have_program("xdotool"))
            GTEST_SKIP() << "xdotool is not installed";
        // Taken before the service grabs anything, and kept for the fixture's lifetime because the
        // optional member is destroyed with the fixture.
        m_keyboard_lock.emplace("keyboard");
        // The handler appends to m_reports. send_keys runs the main loop before every comparison
        // of m_reports.
        auto service = create_hotkey_service([this](Shortcut const& shortcut, KeyState state) {
            m_reports.push_back({ shortcut, state });
        });
        ASSERT_TRUE(service.has_value()) << service.error();
        m_service = std::move(*service);
    }

    void TearDown() override
    {
        // The service is destroyed first, and the flush then sends whatever it queued to the
        // server before the next test grabs the same keys.
        m_service.reset();
        if (s_gtk_ready)
            gdk_display_flush(gdk_display_get_default());
    }

    // Runs xdotool with the given arguments while the main loop runs here,
    // then lets the main loop take what the keys caused.
    void send_keys(std::string const& arguments)
    {
        // Atomics, because the sender thread writes these while this thread polls them.
        std::atomic<bool> sent { false };
        std::atomic<int> status { 0 };
        // xdotool runs on another thread so that this thread can keep iterating the main loop
        // while the keys are sent.
        std::thread sender([&] {
            status = std::system(("xdotool " + arguments).c_str());
            sent = true;
        });
        run_main_loop_until([&] { return sent.load(); }, 10s);
        sender.join();
        ASSERT_EQ(status.load(), 0) << "xdotool " << arguments;
        // A round trip makes the server process everything sent so far; the 100 ms that follow let
        // the resulting events reach the handler.
        gdk_display_sync(gdk_display_get_default());
        run_main_loop_until([] { return false; }, 100ms);
    }

    void register_all(std::vector<Shortcut> const& shortcuts)
    {
        // Stops at the first refused shortcut and names it along with the service's reason.
        for (auto const& shortcut : shortcuts) {
            auto registered = m_service->register_shortcut(shortcut);
            ASSERT_TRUE(registered.has_value()) << shortcut_to_string(shortcut) << ": " << registered.error();
        }
    }

    unsigned keyboard_state()
    {
        // The Xkb modifier mask includes lock modifiers, so toggling Num Lock or Caps Lock changes
        // the value returned.
        XkbStateRec state {};
        XkbGetState(gdk_x11_display_get_xdisplay(gdk_display_get_default()), XkbUseCoreKbd, &state);
        return state.mods;
    }

    static inline bool s_gtk_ready = false;
    std::optional<test_x11::SharedResourceLock> m_keyboard_lock;
    std::unique_ptr<HotkeyService> m_service;
    std::vector<Report> m_reports;
};

TEST_F(HotkeysX11Test, PressThenReleaseReachTheHandler)
{
    Shortcut const esc = esc_shortcut();
    Shortcut const super_alt_0 { ModSuper | ModAlt, Key::Digit0 };
    Shortcut const f5 { 0, Key::F5 };
    Shortcut const ctrl_space { ModControl, Key::Space };
    Shortcut const shift_enter { ModShift, Key::Enter };
    Shortcut const alt_tab { ModAlt, Key::Tab };
    Shortcut const ctrl_z { ModControl, Key::Z };
    // One shortcut for each kind of key tested: a letter, Escape, a digit with Super, a function
    // key, Space, Enter, Tab and another letter.
    register_all({ ctrl_shift_s, esc, super_alt_0, f5, ctrl_space, shift_enter, alt_tab, ctrl_z });

    struct Case {
        char const* keys;
        std::vector<Report> expected;
    };
    auto press_release = [](Shortcut s) { return std::vector<Report> { { s, KeyState::Pressed }, { s, KeyState::Released } }; };
    Case const cases[] = {
        { "key ctrl+shift+s", press_release(ctrl_shift_s) },
        // Modifiers let go before the key: the release still belongs to it.
        { "keydown ctrl+shift+s keyup ctrl keyup shift keyup s", press_release(ctrl_shift_s) },
        { "key Escape", press_release(esc) },
        { "key super+alt+0", press_release(super_alt_0) },
        { "key F5", press_release(f5) },
        { "key ctrl+space", press_release(ctrl_space) },
        { "key shift+Return", press_release(shift_enter) },
        { "key alt+Tab", press_release(alt_tab) },
        { "key ctrl+z", press_release(ctrl_z) },
        // Another set of modifiers is another combination.
        { "key ctrl+s", {} },
        { "key ctrl+alt+shift+s", {} },
        { "key shift+Escape", {} },
        { "key F6", {} },
    };
    // Reports are cleared before each case, so each expected list holds only what that case's keys
    // caused. An empty list means the keys must not reach the handler at all.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keys);
        m_reports.clear();
        send_keys(c.keys);
        EXPECT_EQ(m_reports, c.expected);
    }
}

TEST_F(HotkeysX11Test, HeldCombinationActsOnce)
{
    Shortcut const esc = esc_shortcut();
    register_all({ ctrl_shift_s, esc });
    // The server repeats a held key (what `xset r on` sets); the repeats
    // must not count as presses.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Turns the server's key repeat on and checks that it took effect, since without repeats the
    // held-key cases would prove nothing.
    XAutoRepeatOn(x);
    XKeyboardState keyboard {};
    XGetKeyboardControl(x, &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);

    struct Case {
        char const* keys;
        std::vector<Report> expected;
    };
    auto press_release = [](Shortcut s) { return std::vector<Report> { { s, KeyState::Pressed }, { s, KeyState::Released } }; };
    // Each key is held long enough to repeat, yet every case expects exactly one Pressed and one
    // Released for each real press.
    Case const cases[] = {
        { "keydown ctrl+shift+s sleep 1 keyup s keyup shift keyup ctrl", press_release(ctrl_shift_s) },
        { "keydown Escape sleep 1 keyup Escape", press_release(esc) },
        // A modifier let go while the key still repeats.
        { "keydown ctrl+shift+s sleep 0.5 keyup ctrl sleep 0.5 keyup s keyup shift", press_release(ctrl_shift_s) },
        // Two presses in a row are two presses.
        { "keydown ctrl+shift+s sleep 0.6 keyup s keydown s sleep 0.6 keyup s keyup shift keyup ctrl",
            { { ctrl_shift_s, KeyState::Pressed }, { ctrl_shift_s, KeyState::Released }, { ctrl_shift_s, KeyState::Pressed },
                { ctrl_shift_s, KeyState::Released } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keys);
        m_reports.clear();
        send_keys(c.keys);
        EXPECT_EQ(m_reports, c.expected);
    }
}

TEST_F(HotkeysX11Test, LockKeysDoNotHideTheShortcut)
{
    register_all({ ctrl_shift_s });
    struct Case {
        char const* lock_key;
    };
    Case const cases[] = { { "Num_Lock" }, { "Caps_Lock" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lock_key);
        // The state before toggling is kept so that, once the lock is toggled back, the check can
        // confirm the locks are as they were for the next case.
        unsigned const before = keyboard_state();
        send_keys(std::string("key ") + c.lock_key);
        // Without a change the lock key did nothing, and the press that follows would not test a
        // locked state.
        ASSERT_NE(keyboard_state(), before) << "the lock key did not change the keyboard state";
        m_reports.clear();
        send_keys("key ctrl+shift+s");
        send_keys(std::string("key ") + c.lock_key);
        EXPECT_EQ(m_reports, (std::vector<Report> { { ctrl_shift_s, KeyState::Pressed }, { ctrl_shift_s, KeyState::Released } }));
        EXPECT_EQ(keyboard_state(), before);
    }
    // Both locks at once.
    send_keys("key Num_Lock key Caps_Lock");
    m_reports.clear();
    send_keys("key ctrl+shift+s");
    send_keys("key Num_Lock key Caps_Lock");
    EXPECT_EQ(m_reports, (std::vector<Report> { { ctrl_shift_s, KeyState::Pressed }, { ctrl_shift_s, KeyState::Released } }));
}

TEST_F(HotkeysX11Test, CombinationHeldElsewhereIsRefused)
{
    register_all({ ctrl_shift_s });

    // A second registration through the same service is refused with a message of its own,
    // different from the one for another program.
    auto again = m_service->register_shortcut(ctrl_shift_s);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "HotKey Ctrl+Shift+S already registered");

    // A second program: another connection to the same server through GDK.
    GdkDisplay* other_display = connect_with_retries([] { return gdk_display_open(std::getenv("DISPLAY")); });
    ASSERT_NE(other_display, nullptr);
    {
        // The second service lives in its own scope, so it is destroyed before its display is
        // closed.
        auto other = create_x11_hotkey_service(other_display, [](Shortcut const&, KeyState) { });
        ASSERT_TRUE(other.has_value()) << other.error();
        auto refused = (*other)->register_shortcut(ctrl_shift_s);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "HotKey Ctrl+Shift+S already registered by another program");
        // The refusal is for one combination only: this connection can still take Ctrl+Shift+D.
        EXPECT_TRUE((*other)->register_shortcut({ ModControl | ModShift, Key::D }).has_value());
    }
    gdk_display_close(other_display);

    // A plain X client that holds only the lock-free variant of Ctrl+Alt+Y.
    Shortcut const ctrl_alt_y { ModControl | ModAlt, Key::Y };
    {
        RawGrabber holder;
        ASSERT_TRUE(holder.ok());
        // Only the variant with no lock modifiers is taken, so the service can still grab its
        // other variants.
        ASSERT_TRUE(holder.grab(XK_y, ControlMask | Mod1Mask));
        // Registration fails as a whole even though other variants of the combination were free.
        auto refused = m_service->register_shortcut(ctrl_alt_y);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "HotKey Ctrl+Alt+Y already registered by another program");

        // The variants granted before the refusal were given back.
        RawGrabber probe;
        ASSERT_TRUE(probe.ok());
        // The probe can take the Caps Lock variant only if the service let go of it after the
        // refusal.
        EXPECT_TRUE(probe.grab(XK_y, ControlMask | Mod1Mask | LockMask));
    }
    // With the other programs gone it can be had.
    EXPECT_TRUE(m_service->register_shortcut(ctrl_alt_y).has_value());
    m_reports.clear();
    // Pressing the combination now must reach the handler, showing that the registration took
    // hold.
    send_keys("key ctrl+alt+y");
    EXPECT_EQ(m_reports, (std::vector<Report> { { ctrl_alt_y, KeyState::Pressed }, { ctrl_alt_y, KeyState::Released } }));
}

// A configured hotkey that does nothing is named in the status text the
// program starts with, and warned about on stderr as before; Esc is held
// either way.
TEST_F(HotkeysX11Test, AHotkeyThatCannotBeUsedSaysWhy)
{
    struct Case {
        char const* name;
        char const* hotkey;
        bool held_elsewhere;
        char const* status; // empty: the hotkey works
        char const* warnings;
    };
    Case const cases[] = {
        { "free", "Ctrl+Shift+S", false, "", "" },
        { "a typo", "Ctrl+Shft+S", false, "hotkey not available: unknown modifier 'Shft' in hotkey 'Ctrl+Shft+S'",
            "Warning: unknown modifier 'Shft' in hotkey 'Ctrl+Shft+S'\nWarning: no valid hotkey configured\n" },
        { "held by another program", "Ctrl+Shift+S", true,
            "hotkey not available: HotKey Ctrl+Shift+S already registered by another program",
            "Warning: could not register hotkey: HotKey Ctrl+Shift+S already registered by another program\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a service that holds nothing.
        m_service.reset();
        gdk_display_flush(gdk_display_get_default());
        auto service = create_hotkey_service([this](Shortcut const& shortcut, KeyState state) {
            m_reports.push_back({ shortcut, state });
        });
        ASSERT_TRUE(service.has_value()) << service.error();
        m_service = std::move(*service);
        RawGrabber other;
        ASSERT_TRUE(other.ok());
        // Grabbing Ctrl+Shift+S with no lock modifiers is enough to make the service's
        // registration fail.
        if (c.held_elsewhere)
            ASSERT_TRUE(other.grab(XK_s, ControlMask | ShiftMask));

        StderrCapture capture;
        // register_app_shortcuts takes the parse result itself, so a parse failure, a refused grab
        // and a success all go through it, and each of them leaves Esc held.
        auto const shortcuts = register_app_shortcuts(m_service.get(), parse_hotkey(c.hotkey));
        EXPECT_EQ(capture.take(), c.warnings);
        EXPECT_TRUE(shortcuts.esc_held);
        // The status is empty only for the working case, where the hotkey must then also act on a
        // real key press.
        if (*c.status) {
            ASSERT_TRUE(shortcuts.hotkey_unavailable.has_value());
            EXPECT_EQ(hotkey_unavailable_status(*shortcuts.hotkey_unavailable), c.status);
        } else {
            EXPECT_EQ(shortcuts.hotkey_unavailable, std::nullopt);
            m_reports.clear();
            send_keys("key ctrl+shift+s");
            EXPECT_EQ(m_reports,
                (std::vector<Report> { { ctrl_shift_s, KeyState::Pressed }, { ctrl_shift_s, KeyState::Released } }));
        }
    }
}

TEST_F(HotkeysX11Test, EscIsHeldOnlyWhileTheProgramIsBusy)
{
    ASSERT_TRUE(register_app_shortcuts(m_service.get(), ctrl_shift_s).esc_held);
    // The returned callable is told whether the program is busy. The true passed here is the
    // starting state, so Esc begins held.
    auto follow = escape_follows_activity(*m_service, true);
    // A focused window of the test's own counts the Escapes that reach it, which are those the
    // grab did not take.
    test_x11::FocusedWindow editor;
    ASSERT_TRUE(editor.ok());

    // The activity is told from another thread, as the speech worker does;
    // the grab changes on this one, the UI thread, in the order told.
    auto tell = [&](std::vector<bool> const& states) {
        std::atomic<bool> told { false };
        std::thread worker([&] {
            for (bool busy : states)
                follow(busy);
            told = true;
        });
        // Iterates the main loop while the worker tells, so the changes it asks for run on this
        // thread in the order told.
        run_main_loop_until([&] { return told.load(); }, 5s);
        worker.join();
        run_main_loop_until([] { return false; }, 100ms);
    };
    auto const esc_pressed = std::vector<Report> { { esc_shortcut(), KeyState::Pressed }, { esc_shortcut(), KeyState::Released } };

    struct Case {
        char const* name;
        std::vector<bool> told;
        bool esc_ours;
    };
    // The cases run in order and build on each other: each starts from the state the previous one
    // left. So "idle told twice" tells idle while the program is already idle.
    Case const cases[] = {
        { "busy from the start", {}, true },
        { "fallen idle", { false }, false },
        { "idle told twice", { false }, false },
        { "busy again", { true }, true },
        { "busy told twice", { true }, true },
        { "idle, busy and idle in a row", { false, true, false }, false },
        { "idle then busy in a row", { false, true }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tell(c.told);
        // Discards Escapes counted earlier, so the counts checked below come from this press
        // alone.
        editor.take_escapes();
        m_reports.clear();
        send_keys("key Escape");
        if (c.esc_ours) {
            EXPECT_EQ(m_reports, esc_pressed);
            EXPECT_EQ(editor.take_escapes(), 0);
        } else {
            EXPECT_EQ(m_reports, std::vector<Report> {});
            EXPECT_EQ(editor.take_escapes(), 1);
        }
        // The configured hotkey stays whatever Esc does.
        m_reports.clear();
        send_keys("key ctrl+shift+s");
        EXPECT_EQ(m_reports, (std::vector<Report> { { ctrl_shift_s, KeyState::Pressed }, { ctrl_shift_s, KeyState::Released } }));
    }

    // Esc let go while its key is still down (the press stopped the speech,
    // so the program fell idle): its next press, held again, still acts.
    m_reports.clear();
    // Traced: the press is grabbed and reported as Pressed. Falling idle releases Esc while the
    // key is down, so its release goes unreported. Busy again grabs Esc, and the next full press
    // adds Pressed and Released.
    send_keys("keydown Escape");
    tell({ false });
    send_keys("keyup Escape");
    tell({ true });
    send_keys("key Escape");
    EXPECT_EQ(m_reports, (std::vector<Report> { { esc_shortcut(), KeyState::Pressed }, { esc_shortcut(), KeyState::Pressed },
                             { esc_shortcut(), KeyState::Released } }));
}

TEST_F(HotkeysX11Test, EscTakenByAnotherProgramWhileIdleIsToldOnce)
{
    ASSERT_TRUE(register_app_shortcuts(m_service.get(), ctrl_shift_s).esc_held);
    auto follow = escape_follows_activity(*m_service, true);
    // Falls idle first so that Esc is released and the raw client can take it.
    follow(false);
    run_main_loop_until([] { return false; }, 100ms);

    RawGrabber other;
    ASSERT_TRUE(other.ok());
    // The service's attempts to take Esc back while busy must now be refused.
    ASSERT_TRUE(other.grab(XK_Escape, 0));
    StderrCapture capture;
    // Busy, idle, busy: Esc is asked for twice and refused both times, yet the expected stderr
    // holds a single warning.
    for (bool busy : { true, false, true })
        follow(busy);
    // 200 ms lets the queued changes run on this thread before stderr is read.
    run_main_loop_until([] { return false; }, 200ms);
    EXPECT_EQ(capture.take(), "Warning: could not register Esc: HotKey Escape already registered by another program\n");
}

TEST_F(HotkeysX11Test, DestroyingTheServiceReleasesItsCombinations)
{
    register_all({ ctrl_shift_s, esc_shortcut() });
    m_service.reset();
    gdk_display_flush(gdk_display_get_default());

    RawGrabber other;
    ASSERT_TRUE(other.ok());
    // Checks both the plain and the Caps Lock variant; if the service still held either one, the
    // raw grab would fail.
    for (unsigned locks : { 0u, unsigned(LockMask) }) {
        EXPECT_TRUE(other.grab(XK_s, ControlMask | ShiftMask | locks));
        EXPECT_TRUE(other.grab(XK_Escape, locks));
    }
}

}
