// labels: win32 keyboard
// timeout: 120
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "hotkey.h"
#include "platform/hotkeys.h"
#include "support/helper_process.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

// One call of the handler: the shortcut, whether it was pressed or released, and the thread it ran
// on. The defaulted comparison lets a test check all three at once, so a report made on the wrong
// thread fails like a wrong key would.
struct Report {
    Shortcut shortcut;
    KeyState state;
    DWORD thread;
    bool operator==(Report const&) const = default;
};

// Dispatches every message waiting in this thread's queue; the ids of the
// hotkey messages among them are added to `hotkey_ids` when given.
void pump_waiting(std::vector<WPARAM>* hotkey_ids = nullptr)
{
    MSG message;
    // With PM_REMOVE, PeekMessageW returns at once on an empty queue, so this drains what is
    // waiting and never blocks.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The wParam of WM_HOTKEY is the id the hotkey was registered with; it is noted before
        // dispatch so a test can compare ids across registrations.
        if (hotkey_ids && message.message == WM_HOTKEY)
            hotkey_ids->push_back(message.wParam);
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Runs this thread's message loop until `count` reports arrived or the time
// is up.
void pump_until(std::vector<Report> const& reports, std::size_t count, std::chrono::milliseconds timeout,
    std::vector<WPARAM>* hotkey_ids = nullptr)
{
    // `timeout` is for a quiet machine; the deadline factor stretches it.
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(timeout);
    // Ends as soon as `count` reports are in or the deadline passes. A count that can't be reached
    // (SIZE_MAX) makes it pump for the whole timeout.
    while (reports.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Sleeps until input arrives or 10 ms pass, so the loop does not spin. The handler appends
        // to `reports` during dispatch, which is how the size seen here grows.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        pump_waiting(hotkey_ids);
    }
}

// Builds key_sender's arguments: every key down in the given order, then up in reverse. For {"11",
// "53"} that is d11 d53 u53 u11.
std::vector<std::wstring> press_and_release(std::vector<std::wstring> const& keys)
{
    std::vector<std::wstring> steps;
    for (auto const& key : keys)
        steps.push_back(L"d" + key);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        steps.push_back(L"u" + *it);
    return steps;
}

TEST(Win32Hotkeys, KeysFromAnotherProgramReachTheHandlerOnTheOwningThread)
{
    struct Case {
        char const* name;
        Shortcut shortcut;
        std::vector<std::wstring> keys; // virtual keys in hex, pressed in order
    };
    Case const cases[] = {
        { "Ctrl+Shift+S", { ModControl | ModShift, Key::S }, { L"11", L"10", L"53" } },
        { "F5", { 0, Key::F5 }, { L"74" } },
        { "Alt+Super+0", { ModAlt | ModSuper, Key::Digit0 }, { L"12", L"5b", L"30" } },
        { "Escape", esc_shortcut(), { L"1b" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Report> reports;
        // A fresh service for each case, destroyed at the end of the iteration, so no case starts
        // with another's shortcut still registered.
        auto service = create_hotkey_service([&](Shortcut const& shortcut, KeyState state) {
            reports.push_back({ shortcut, state, GetCurrentThreadId() });
        });
        ASSERT_TRUE(service.has_value()) << service.error();
        auto registered = (*service)->register_shortcut(c.shortcut);
        ASSERT_TRUE(registered.has_value()) << registered.error();

        HelperProcess sender(L"key_sender", press_and_release(c.keys));
        // Pumping comes before reading "sent": the handler only runs while this thread dispatches
        // messages. One press and release should give exactly two reports.
        pump_until(reports, 2, 5s);
        EXPECT_EQ(sender.read_line(), "sent");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], (Report { c.shortcut, KeyState::Pressed, GetCurrentThreadId() }));
        EXPECT_EQ(reports[1], (Report { c.shortcut, KeyState::Released, GetCurrentThreadId() }));
    }
}

TEST(Win32Hotkeys, OtherCombinationsAreNotReported)
{
    std::vector<Report> reports;
    auto service = create_hotkey_service([&](Shortcut const& shortcut, KeyState state) {
        reports.push_back({ shortcut, state, GetCurrentThreadId() });
    });
    ASSERT_TRUE(service.has_value()) << service.error();
    ASSERT_TRUE((*service)->register_shortcut({ ModControl | ModShift, Key::S }).has_value());

    // Ctrl+S lacks Shift; Ctrl+Shift+D has another key.
    HelperProcess first(L"key_sender", press_and_release({ L"11", L"53" }));
    // Waiting for "sent" first means the key events are already queued when pumping starts, so a
    // wrong report would be seen within the short wait below.
    EXPECT_EQ(first.read_line(), "sent");
    HelperProcess second(L"key_sender", press_and_release({ L"11", L"10", L"44" }));
    EXPECT_EQ(second.read_line(), "sent");
    // One report would be enough to fail. The 300 ms wait only gives any stray message time to
    // arrive.
    pump_until(reports, 1, 300ms);
    EXPECT_TRUE(reports.empty());
}

TEST(Win32Hotkeys, ShortcutsEndWithTheService)
{
    Shortcut const shortcut { ModControl | ModAlt, Key::K };
    {
        auto service = create_hotkey_service({});
        ASSERT_TRUE(service.has_value());
        ASSERT_TRUE((*service)->register_shortcut(shortcut).has_value());
        // Registering the same shortcut twice in one service fails, and the text names the
        // shortcut.
        auto again = (*service)->register_shortcut(shortcut);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "HotKey Ctrl+Alt+K already registered");
    }
    // A second service can take the combination only if the first gave it up when it was destroyed
    // at the end of the scope above.
    auto next = create_hotkey_service({});
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE((*next)->register_shortcut(shortcut).has_value());
}

TEST(Win32Hotkeys, ACombinationAnotherProgramHoldsGivesTheWarning)
{
    // Ctrl+Alt+Q held by another process.
    HelperProcess holder(L"hotkey_holder", { std::to_wstring(MOD_CONTROL | MOD_ALT), std::to_wstring('Q') });
    // Waiting for "ready" makes sure the other process holds the combination before the service
    // tries it.
    ASSERT_EQ(holder.read_line(), "ready");

    auto service = create_hotkey_service({});
    ASSERT_TRUE(service.has_value()) << service.error();
    auto registered = (*service)->register_shortcut({ ModControl | ModAlt, Key::Q });
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), "HotKey Ctrl+Alt+Q already registered by another program");

    auto other = create_hotkey_service({});
    ASSERT_TRUE(other.has_value());
    StderrCapture capture;
    // register_app_shortcuts does not fail when the configured hotkey is taken. It warns on stderr
    // and keeps the error text in hotkey_unavailable.
    auto const shortcuts = register_app_shortcuts(other->get(), Shortcut { ModControl | ModAlt, Key::Q });
    // Esc is still registered: no warning about it.
    EXPECT_EQ(capture.take(),
        "Warning: could not register hotkey: HotKey Ctrl+Alt+Q already registered by another program\n");
    EXPECT_EQ(shortcuts.hotkey_unavailable, "HotKey Ctrl+Alt+Q already registered by another program");
    // Exit code 0 means the holder had registered the hotkey and released it when its input
    // closed.
    EXPECT_EQ(holder.finish(), 0);
}

TEST(Win32Hotkeys, NoConfiguredHotkeyStillRegistersEsc)
{
    auto service = create_hotkey_service({});
    ASSERT_TRUE(service.has_value());
    StderrCapture capture;
    auto const shortcuts = register_app_shortcuts(
        service->get(), std::unexpected(std::string("unknown modifier 'Hyper' in hotkey 'Hyper+S'")));
    EXPECT_EQ(capture.take(), "Warning: no valid hotkey configured\n");
    EXPECT_EQ(shortcuts.hotkey_unavailable, "unknown modifier 'Hyper' in hotkey 'Hyper+S'");
    auto again = (*service)->register_shortcut(esc_shortcut());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "HotKey Escape already registered");
}

// Whether another program can have Esc now: a process of its own tries.
bool esc_free_for_another_program()
{
    // Modifiers 0 and VK_ESCAPE: the holder prints "ready" only if RegisterHotKey succeeds.
    // finish() closes its input, so it gives Esc back before anyone else tries.
    HelperProcess holder(L"hotkey_holder", { L"0", std::to_wstring(VK_ESCAPE) });
    bool const free = holder.read_line() == "ready";
    holder.finish();
    return free;
}

TEST(Win32Hotkeys, EscIsRegisteredOnlyWhileBusy)
{
    std::vector<Report> reports;
    auto service = create_hotkey_service([&](Shortcut const& shortcut, KeyState state) {
        reports.push_back({ shortcut, state, GetCurrentThreadId() });
    });
    ASSERT_TRUE(service.has_value()) << service.error();
    ASSERT_TRUE(register_app_shortcuts(service->get(), Shortcut { ModControl | ModShift, Key::S }).esc_held);
    // Starts in the busy state, so Esc stays registered until told otherwise.
    auto follow = escape_follows_activity(**service, true);

    // Told from another thread, as the speech worker does; the registration
    // changes on the window's thread (this one) while its messages are
    // pumped. RegisterHotKey from any other thread would fail.
    auto tell = [&](std::vector<bool> const& states) {
        std::thread worker([&] {
            for (bool busy : states)
                follow(busy);
        });
        worker.join();
        // The worker only asks for the change. The change happens while this thread pumps, so the
        // full 300 ms is spent dispatching before the check.
        pump_until(reports, SIZE_MAX, 300ms);
    };
    struct Case {
        char const* name;
        std::vector<bool> told;
        bool esc_ours;
    };
    // The cases run in order on the same service, each starting from the state the one before
    // left. For example, "idle told twice" tells idle again after "fallen idle" already did.
    Case const cases[] = {
        { "busy from the start", {}, true },
        { "fallen idle", { false }, false },
        { "idle told twice", { false }, false },
        { "busy again", { true }, true },
        { "idle, busy and idle in a row", { false, true, false }, false },
        { "idle then busy in a row", { false, true }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tell(c.told);
        // Checked from another process: Esc is free to it exactly when this service does not hold
        // it.
        EXPECT_EQ(esc_free_for_another_program(), !c.esc_ours);
        // Drops the reports from earlier pumping, so only this Esc press counts.
        reports.clear();
        HelperProcess sender(L"key_sender", press_and_release({ L"1b" }));
        EXPECT_EQ(sender.read_line(), "sent");
        // The long wait is used only when reports are expected. Otherwise 300 ms is enough to show
        // that none come.
        pump_until(reports, 2, c.esc_ours ? 5s : 300ms);
        if (c.esc_ours) {
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[0], (Report { esc_shortcut(), KeyState::Pressed, GetCurrentThreadId() }));
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// Another program finds the hotkey window (message-only windows can be
// listed by class) and asks it to close; the hotkeys must go on working.
TEST(Win32Hotkeys, AnotherProgramCannotCloseTheHotkeyWindow)
{
    struct Case {
        char const* name;
        wchar_t const* request; // window_closer's message: WM_CLOSE or SC_CLOSE
    };
    Case const cases[] = { { "WM_CLOSE", L"close" }, { "SC_CLOSE", L"sysclose" } };
    Shortcut const shortcut { ModControl | ModShift, Key::S };
    std::wstring const process = std::to_wstring(GetCurrentProcessId());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Report> reports;
        auto service = create_hotkey_service([&](Shortcut const& pressed, KeyState state) {
            reports.push_back({ pressed, state, GetCurrentThreadId() });
        });
        ASSERT_TRUE(service.has_value()) << service.error();
        ASSERT_TRUE((*service)->register_shortcut(shortcut).has_value());

        // Twice: the window the first request reached is still there for
        // the second.
        for (int request = 0; request < 2; ++request) {
            // Looks up message-only windows of that class owned by this process. "posted 1" means
            // exactly one was found, which on the second round shows the window outlived the first
            // request.
            HelperProcess closer(L"window_closer", { L"QuorlinHotkeys", process, c.request });
            ASSERT_EQ(closer.read_line(), "posted 1");
            EXPECT_EQ(closer.finish(), 0);
            // Dispatches the close request now, so the window has handled it before the next
            // request or the key presses.
            pump_waiting();
        }

        HelperProcess sender(L"key_sender", press_and_release({ L"11", L"10", L"53" }));
        pump_until(reports, 2, 5s);
        EXPECT_EQ(sender.read_line(), "sent");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], (Report { shortcut, KeyState::Pressed, GetCurrentThreadId() }));
        EXPECT_EQ(reports[1], (Report { shortcut, KeyState::Released, GetCurrentThreadId() }));
    }
}

// Esc is taken at every start of speech and given back at its end: it gets
// the same hotkey id every time, seen in the system's hotkey messages.
TEST(Win32Hotkeys, EscKeepsItsIdWhenTakenAgain)
{
    std::vector<Report> reports;
    auto service = create_hotkey_service([&](Shortcut const& shortcut, KeyState state) {
        reports.push_back({ shortcut, state, GetCurrentThreadId() });
    });
    ASSERT_TRUE(service.has_value()) << service.error();
    ASSERT_TRUE(register_app_shortcuts(service->get(), Shortcut { ModControl | ModShift, Key::S }).esc_held);
    auto follow = escape_follows_activity(**service, true);

    std::vector<WPARAM> esc_ids;
    // Round 0 uses the registration made at start. Each later round gives Esc back and takes it
    // again, pumping after each step so the window's thread applies it.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            follow(false);
            pump_waiting();
            follow(true);
            pump_waiting();
        }
        reports.clear();
        std::vector<WPARAM> ids;
        HelperProcess sender(L"key_sender", press_and_release({ L"1b" }));
        // A press and release give two reports, but the assertion below expects a single WM_HOTKEY
        // id among the dispatched messages.
        pump_until(reports, 2, 5s, &ids);
        EXPECT_EQ(sender.read_line(), "sent");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], (Report { esc_shortcut(), KeyState::Pressed, GetCurrentThreadId() }));
        ASSERT_EQ(ids.size(), 1u);
        esc_ids.push_back(ids[0]);
    }
    // All four rounds must have seen the id of the first.
    EXPECT_EQ(esc_ids, std::vector<WPARAM>(4, esc_ids[0]));

    // The other combination keeps its own id and still works.
    reports.clear();
    std::vector<WPARAM> ids;
    HelperProcess sender(L"key_sender", press_and_release({ L"11", L"10", L"53" }));
    pump_until(reports, 2, 5s, &ids);
    EXPECT_EQ(sender.read_line(), "sent");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].shortcut, (Shortcut { ModControl | ModShift, Key::S }));
    ASSERT_EQ(ids.size(), 1u);
    // Ctrl+Shift+S must not share Esc's id.
    EXPECT_NE(ids[0], esc_ids[0]);
}

}
