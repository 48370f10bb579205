// labels: x11 shell
// timeout: 120
// A real GTK window with a WebKitGTK page under X: the bridge, commands,
// the access table, events from other threads, window settings, and closing.

// GoogleTest first: X11 defines a macro None that clashes with its names.
#include <gtest/gtest.h>
// cpp-httplib too: X11's macros Success and None clash with its names.
#include <httplib.h>

#include "platform/linux/shell_gtk.h"

#include "support/paths.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"
#include "support/x11_lock.h"
#include "support/x11_display.h"

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Makes this program, when started again by the closing test, act as the child. Only the
// variable's presence is checked, not its value.
constexpr char const* child_variable = "QUORLIN_SHELL_TEST_CHILD";

// The page the tests load instead of the real one, so that they depend only
// on the bridge.
class TestAssets final : public AssetSource {
public:
    TestAssets()
    {
        // The page loads the stylesheet and script by relative path. The script registers its
        // listeners as it loads, and the harness awaits them before any test runs.
        m_files["/index.html"] = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="style.css"><script src="main.js"></script></head>
<body><p id="text">test page</p></body></html>)";
        m_files["/style.css"] = "body { background: rgb(255, 220, 80); } #text { color: rgb(1, 2, 3); }";
        // Records the bridge as it is when the page script starts. It starts the snapshot call and
        // all three listens at once, keeping their promises so tests can await them.
        m_files["/main.js"] = R"(
window.__test = {
  bridgeAtStart: typeof window.quorlin,
  hotkeyAtStart: typeof (window.quorlin && window.quorlin.hotkey),
  status: [],
  queue: [],
  display: []
};
window.__test.snapshot = quorlin.core.invoke('get_snapshot');
window.__test.listening = Promise.all([
  quorlin.event.listen('status-changed', function (e) { window.__test.status.push(e); }),
  quorlin.event.listen('queue-changed', function (e) { window.__test.queue.push(e); }),
  quorlin.event.listen('display-text-changed', function (e) { window.__test.display.push(e); })
]);
)";
    }

    // Looks paths up exactly as given, so "/" and "/INDEX.HTML" find nothing and their fetches get
    // 404.
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const override
    {
        auto const found = m_files.find(std::string(path));
        if (found == m_files.end())
            return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }

    std::vector<Entry> entries() const override { return {}; }

private:
    std::map<std::string, std::string> m_files;
};

AppDescriptor test_descriptor()
{
    // Keeps the real descriptor's windows and other settings and replaces only its assets.
    AppDescriptor descriptor = build_app_descriptor(embedded_asset_table());
    descriptor.assets = std::make_shared<TestAssets>();
    return descriptor;
}

using test_x11::display_available;

// `timeout` is for a quiet machine; the deadline factor stretches it.
bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    // Each pass dispatches at most one pending event of the default GLib context without blocking,
    // and sleeps 1 ms when none was ready. The script replies the tests wait for arrive through
    // these iterations.
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct ScriptOutcome {
    bool done { false };
    // jsc_value_to_json gives no text for undefined, so the word undefined is stored instead;
    // json::parse then rejects it.
    std::string json; // the JSON form of the value, or "undefined"
    std::string error;
};

// Runs `body` as the body of an async function in the page and returns the
// JSON form of its result.
std::string run_script(WebKitWebView* view, std::string const& body)
{
    // The outcome is shared with a heap-held pointer passed as callback data. A callback that
    // fires after a timeout still writes into a live object, and the callback deletes that holder.
    auto outcome = std::make_shared<ScriptOutcome>();
    auto* keep = new std::shared_ptr<ScriptOutcome>(outcome);
    // The body runs as an async function, so it may await; its return value comes back here once
    // its promise settles.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* held = static_cast<std::shared_ptr<ScriptOutcome>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_json(value, 0);
                (*held)->json = text ? text : "undefined";
                g_free(text);
                g_object_unref(value);
            } else {
                (*held)->error = error ? error->message : "unknown error";
                g_clear_error(&error);
            }
            (*held)->done = true;
            delete held;
        },
        keep);
    // Failures return as JSON strings, "script timed out" or "script failed: …". A comparison
    // against the expected JSON then fails and shows the reason.
    if (!pump_until([&] { return outcome->done; }, 20s))
        return "\"script timed out\"";
    if (!outcome->error.empty())
        return json("script failed: " + outcome->error).dump();
    return outcome->json;
}

json run_script_json(WebKitWebView* view, std::string const& body)
{
    // With exceptions off, text that is not JSON, such as undefined, parses to a discarded value
    // that equals no expected value instead of throwing.
    return json::parse(run_script(view, body), nullptr, false);
}

// What the program's command handler saw.
struct Calls {
    // seen holds each call's name and argument text in order. all_on_main_thread turns false once
    // any call arrives off the thread that built the harness.
    std::vector<std::pair<std::string, std::string>> seen; // name, args JSON
    bool all_on_main_thread { true };
};

// The setup callback fills the setup fields. main_thread is taken when the static harness is
// built, on the thread that first calls harness(). A set failure is reported by each test's SetUp.
struct Harness {
    std::unique_ptr<GtkShell> shell;
    std::shared_ptr<EventEmitter> setup_emitter;
    void* setup_display { nullptr };
    int setup_runs { 0 };
    Calls calls;
    std::thread::id main_thread { std::this_thread::get_id() };
    std::string failure;
};

CommandResult test_handler(Harness& h, std::string_view name, std::string_view args)
{
    // Every call that reaches the handler is recorded before its name is looked at, including
    // those that fail or throw.
    h.calls.seen.emplace_back(name, args);
    if (std::this_thread::get_id() != h.main_thread)
        h.calls.all_on_main_thread = false;
    if (name == "get_snapshot")
        return CommandResult::handled(R"({"statusText":"Watching clipboard...","speaking":false,"words":[]})");
    if (name == "stop")
        return CommandResult::handled("null");
    if (name == "echo")
        return CommandResult::handled(std::string(args));
    if (name == "fails")
        return CommandResult::failed("it failed on purpose");
    if (name == "bad_json")
        return CommandResult::handled("{not json");
    if (name == "throws")
        throw std::runtime_error("thrown on purpose");
    // Any other name is left unhandled, which the page sees as "command <name> not found".
    return CommandResult::not_handled();
}

// One shell for the whole program: WebKit is heavy to start, and the
// tests below only read its state or add to it.
Harness& harness()
{
    // The initializer only checks the display. The shell is started below, on the first call that
    // finds neither a failure nor a shell.
    static Harness h = [] {
        Harness made;
        if (!display_available()) {
            made.failure = "no X display can be opened ($DISPLAY is unset or unusable)";
            return made;
        }
        return made;
    }();
    if (h.failure.empty() && !h.shell) {
        // The callbacks refer to the static h directly, with no capture. The setup callback counts
        // its runs, which a test expects to be exactly 1.
        auto started = GtkShell::start(test_descriptor(),
            [](std::string_view name, std::string_view args) { return test_handler(h, name, args); },
            [](ShellApp& app) {
                ++h.setup_runs;
                h.setup_emitter = app.event_emitter();
                h.setup_display = app.native_display();
            },
            nullptr);
        if (!started) {
            // A failed start is recorded and the shell stays null, so every later call returns at
            // once with the same failure.
            h.failure = "the shell did not start: " + started.error();
            return h;
        }
        h.shell = std::move(*started);
        WebKitWebView* view = h.shell->web_view("main");
        // Up to 60 s, stretched, for the page to load and register its listeners, so events from
        // tests cannot come before the page listens.
        bool const loaded = pump_until([&] {
            return !webkit_web_view_is_loading(view)
                && run_script(view, "return document.readyState === 'complete' && !!window.__test"
                                    " && !!(await window.__test.listening);") == "true";
        }, 60s);
        if (!loaded)
            h.failure = "the test page did not load";
    }
    return h;
}

class ShellX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipped rather than failed without a display. With one, a failed harness fails each test
        // with its reason.
        if (!display_available())
            GTEST_SKIP() << "no X display can be opened ($DISPLAY is unset or unusable)";
        ASSERT_TRUE(harness().failure.empty()) << harness().failure;
    }

    WebKitWebView* view() { return harness().shell->web_view("main"); }

    // Invokes a command from the page; {"ok": value} or {"error": text}.
    json invoke_from_page(std::string const& call)
    {
        // A rejection becomes {"error": text} through String(e) instead of failing the script.
        return run_script_json(view(),
            "try { return { ok: await " + call + " }; } catch (e) { return { error: String(e) }; }");
    }
};

TEST_F(ShellX11, SetupRunsOnceWithEmitterAndDisplay)
{
    // Many tests call harness(), but only the first starts the shell, so setup ran exactly once.
    EXPECT_EQ(harness().setup_runs, 1);
    EXPECT_TRUE(harness().setup_emitter);
    EXPECT_EQ(harness().setup_display, static_cast<void*>(gdk_display_get_default()));
}

TEST_F(ShellX11, BridgeAndHotkeyGroupExistBeforeThePageScript)
{
    // typeof is recorded when the page script starts. "object" therefore shows that the bridge and
    // its hotkey group exist before any page script runs.
    EXPECT_EQ(run_script(view(), "return window.__test.bridgeAtStart;"), "\"object\"");
    EXPECT_EQ(run_script(view(), "return window.__test.hotkeyAtStart;"), "\"object\"");
}

TEST_F(ShellX11, PageGetsTheHandlersAnswer)
{
    json const snapshot = run_script_json(view(), "return await window.__test.snapshot;");
    EXPECT_EQ(snapshot, json::parse(R"({"statusText":"Watching clipboard...","speaking":false,"words":[]})"));

    // The text holds single and double quotes, a closing script tag and U+2028. All must cross the
    // bridge both ways unchanged.
    json const echoed = invoke_from_page(R"(quorlin.core.invoke('echo', { text: "a'b\"c</script>\u2028", n: [1, 2.5, null] }))");
    EXPECT_EQ(echoed, json::parse(R"({"ok":{"text":"a'b\"c</script>\u2028","n":[1,2.5,null]}})"));
    // With no arguments the handler receives an empty object, echoed back as {}.
    EXPECT_EQ(invoke_from_page("quorlin.core.invoke('echo')"), json::parse(R"({"ok":{}})"));

    // Covers every call recorded so far, the snapshot made at page load included.
    EXPECT_TRUE(harness().calls.all_on_main_thread);
}

TEST_F(ShellX11, RefusedAndFailedInvocationsRejectThePromise)
{
    struct Case {
        char const* call;
        char const* error; // empty: the call succeeds with `ok`
        char const* ok;
    };
    // Window and hotkey calls are refused for window main. inner_size is answered by the shell
    // itself with the window's 900 by 700. unlisten of an unknown id still resolves to null.
    Case const cases[] = {
        { "quorlin.core.invoke('no_such_command')", "command no_such_command not found", "" },
        { "quorlin.core.invoke('fails')", "it failed on purpose", "" },
        { "quorlin.core.invoke('bad_json')", "the command's answer is not JSON", "" },
        { "quorlin.core.invoke('throws')", "command throws failed: thrown on purpose", "" },
        { "quorlin.core.invoke('plugin:window|set_size', { width: 10, height: 10 })",
            "plugin:window|set_size not allowed on window main", "" },
        { "quorlin.core.invoke('plugin:window|set_title', { title: 'x' })",
            "plugin:window|set_title not allowed on window main", "" },
        { "quorlin.hotkey.register('Ctrl+K')", "plugin:hotkey|register not allowed on window main", "" },
        { "quorlin.hotkey.unregisterAll()", "plugin:hotkey|unregister_all not allowed on window main", "" },
        { "quorlin.core.invoke('plugin:image|new', {})", "plugin:image|new is not implemented", "" },
        { "quorlin.core.invoke('stop')", "", "null" },
        { "quorlin.core.invoke('plugin:window|inner_size')", "", R"({"width":900,"height":700})" },
        { "quorlin.core.invoke('plugin:event|unlisten', { event: 'x', eventId: 99 })", "", "null" },
        { "quorlin.core.invoke('plugin:event|listen', {})", "plugin:event|listen needs an event name", "" },
        { "quorlin.core.invoke(42)", "command name must be a string", "" },
    };
    // Remembers how many calls were recorded, so only those made by this loop are compared.
    auto const seen_before = harness().calls.seen.size();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call);
        json const outcome = invoke_from_page(c.call);
        if (*c.error)
            EXPECT_EQ(outcome, json({ { "error", c.error } }));
        else
            EXPECT_EQ(outcome, json({ { "ok", json::parse(c.ok) } }));
    }
    // Built-in commands never reach the program's handler.
    std::vector<std::string> names;
    for (auto i = seen_before; i < harness().calls.seen.size(); ++i)
        names.push_back(harness().calls.seen[i].first);
    // Of the fourteen calls only these five reach the handler. The plugin calls and the numeric
    // command name never do.
    EXPECT_EQ(names, (std::vector<std::string> { "no_such_command", "fails", "bad_json", "throws", "stop" }));
}

TEST_F(ShellX11, EventsFromAnotherThreadArriveInOrderWithPayloadIntact)
{
    auto emitter = harness().setup_emitter;
    ASSERT_TRUE(emitter);
    // Adds a backtick, a template placeholder, a backslash and non-ASCII text to the quotes,
    // closing tag and U+2028. Each event appends its number and the closing brace.
    std::string const tricky = R"({"text":"a'b\"c</script>\u2028${x}`\\ é 🎧","n":)";
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i)
            emitter->emit("status-changed", tricky + std::to_string(i) + "}");
        emitter->emit("queue-changed", R"({"depth":3})");
        emitter->emit("not-listened-to", R"({"x":1})");
        emitter->emit("display-text-changed", "not json");
        // A lone 0xff byte is not valid UTF-8.
        emitter->emit("display-text-changed", std::string("{\"text\":\"\xff\"}"));
    });
    sender.join();
    // Delivery keeps order, so once the queue event, emitted after every status event, has
    // arrived, the status events have too.
    ASSERT_TRUE(pump_until([&] {
        return run_script(view(), "return window.__test.queue.length;") == "1";
    }, 20s));

    json const status = run_script_json(view(), "return window.__test.status;");
    ASSERT_EQ(status.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(status[i]["event"], "status-changed");
        EXPECT_EQ(status[i]["payload"], json::parse(tricky + std::to_string(i) + "}"));
    }
    EXPECT_EQ(run_script_json(view(), "return window.__test.queue;"),
        json::parse(R"([{"event":"queue-changed","payload":{"depth":3}}])"));
    // A payload that is not JSON, or not UTF-8, never reaches a handler.
    EXPECT_EQ(run_script(view(), "return window.__test.display.length;"), "0");
    // Emptied for the later tests, which share this page and count these arrays from zero.
    run_script(view(), "window.__test.status.length = 0; window.__test.queue.length = 0; return 0;");
}

TEST_F(ShellX11, UnlistenStopsDelivery)
{
    auto emitter = harness().shell->event_emitter();
    // A second queue-changed listener, whose unlisten function is kept on the page.
    run_script(view(), "window.__test.late = []; window.__test.unlisten = await quorlin.event.listen("
                       "'queue-changed', function (e) { window.__test.late.push(e.payload.depth); }); return 0;");
    std::thread([&] { emitter->emit("queue-changed", R"({"depth":1})"); }).join();
    ASSERT_TRUE(pump_until([&] { return run_script(view(), "return window.__test.late.length;") == "1"; }, 20s));
    run_script(view(), "window.__test.unlisten(); return 0;");
    std::thread([&] { emitter->emit("queue-changed", R"({"depth":2})"); }).join();
    // The page's other queue listener sees the second event; the removed one does not.
    ASSERT_TRUE(pump_until([&] { return run_script(view(), "return window.__test.queue.length;") == "2"; }, 20s));
    // The removed listener saw only depth 1.
    EXPECT_EQ(run_script(view(), "return window.__test.late;"), "[1]");
    run_script(view(), "window.__test.queue.length = 0; return 0;");
}

// RssAnon of this process in KiB: the memory that only frees give back.
long rss_anon_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The RssAnon value follows the eight-character label and is given in kB; -1 means the
        // line was not found.
        if (line.starts_with("RssAnon:"))
            return std::stol(line.substr(8));
    }
    return -1;
}

TEST_F(ShellX11, LargeEventsLeaveNoMemoryBehind)
{
    auto emitter = harness().shell->event_emitter();
    // The listener is registered before the first emit, so every large event is counted.
    ASSERT_EQ(run_script(view(), "window.__test.large = 0; await quorlin.event.listen('large-text',"
                                 " function () { window.__test.large++; }); return 0;"),
        "0");
    // 1 << 20 is 1,048,576 'w' characters inside a JSON string, so each payload is just over 1
    // MiB.
    std::string const payload = R"({"text":")" + std::string(1 << 20, 'w') + R"("})";
    int delivered = 0;
    // Emits `count` events one after another, each handed to the page before
    // the next, then waits until the page has counted them all.
    auto emit_and_deliver = [&](int count) {
        // After each emit, pending main-loop work runs until none is left, so each event is handed
        // over before the next. delivered is the running total the page count is compared with.
        for (int i = 0; i < count; ++i) {
            emitter->emit("large-text", payload);
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        delivered += count;
        return pump_until([&] {
            return run_script(view(), "return window.__test.large;") == std::to_string(delivered);
        }, 60s);
    };
    // The first events grow the allocator's and the connection's buffers to
    // their working size.
    ASSERT_TRUE(emit_and_deliver(20));
    // Measured only after the warm-up, so buffer growth from the first events is not charged to
    // the 300 below.
    long const before = rss_anon_kib();
    ASSERT_GT(before, 0);
    constexpr int count = 300;
    ASSERT_TRUE(emit_and_deliver(count));
    long const growth = rss_anon_kib() - before;
    std::printf("RssAnon grew by %ld KiB over %d events of 1 MiB\n", growth, count);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine holds freed memory back; its leak check
    // at exit judges this build instead.
    (void)growth;
#else
    // Kept, each event would add at least its 1 MiB payload: 300 MiB.
    EXPECT_LT(growth, 64 * 1024) << "KiB";
#endif
}

TEST_F(ShellX11, ServesAssetsWithTheirTypesAndNotFound)
{
    // Fetches each path through the page's own scheme. It also reads a colour that only the
    // stylesheet sets, so the stylesheet must have loaded and applied.
    json const types = run_script_json(view(), R"(
        const out = {};
        for (const path of ['/index.html', '/style.css', '/main.js', '/missing.txt', '/', '/INDEX.HTML']) {
          const r = await fetch(path);
          out[path] = [r.status, r.headers.get('content-type')];
        }
        out.color = getComputedStyle(document.getElementById('text')).color;
        out.origin = location.href;
        return out;)");
    EXPECT_EQ(types["/index.html"], json({ 200, "text/html; charset=utf-8" }));
    EXPECT_EQ(types["/style.css"], json({ 200, "text/css; charset=utf-8" }));
    EXPECT_EQ(types["/main.js"], json({ 200, "text/javascript; charset=utf-8" }));
    EXPECT_EQ(types["/missing.txt"][0], 404);
    // "/" is not mapped to the index page, and paths are case-sensitive, since get_asset matches
    // exactly.
    EXPECT_EQ(types["/"][0], 404);
    EXPECT_EQ(types["/INDEX.HTML"][0], 404);
    EXPECT_EQ(types["color"], "rgb(1, 2, 3)");
    // The page is served from the shell's own scheme, under localhost.
    EXPECT_EQ(types["origin"], "quorlin://localhost/index.html");
}

TEST_F(ShellX11, WindowHasTitleSizeFlagsAndIcon)
{
    GtkWindow* window = harness().shell->window("main");
    ASSERT_TRUE(window);
    // The window checks wait until GTK has mapped the window.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 10s));
    EXPECT_STREQ(gtk_window_get_title(window), "Quorlin");
    EXPECT_TRUE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_deletable(window));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_TRUE(gtk_window_get_focus_on_map(window));

    // What the X server sees: the size and the title other clients read.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // The window's X id, used to ask the X server directly.
    Window const xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
    XWindowAttributes attributes {};
    ASSERT_TRUE(XGetWindowAttributes(display, xid, &attributes));
    // The same 900 by 700 the inner_size command reports.
    EXPECT_EQ(attributes.width, 900);
    EXPECT_EQ(attributes.height, 700);
    EXPECT_EQ(attributes.map_state, IsViewable);
    XTextProperty name {};
    ASSERT_TRUE(XGetWMName(display, xid, &name));
    // The name is built from its byte count nitems, not from a terminating zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(name.value), name.nitems), "Quorlin");
    XFree(name.value);

    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_TRUE(icon);
    ASSERT_EQ(gdk_pixbuf_get_width(icon), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // Rows may be padded, so each row starts stride bytes after the previous one; with alpha each
    // pixel is four bytes.
    int const stride = gdk_pixbuf_get_rowstride(icon);
    guchar const* pixels = gdk_pixbuf_read_pixels(icon);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            guchar const* p = pixels + y * stride + x * 4;
            // Every pixel of the 32 by 32 icon must hold the same opaque value. The first mismatch
            // stops the test and prints its coordinates.
            ASSERT_EQ((std::array<int, 4> { p[0], p[1], p[2], p[3] }), (std::array<int, 4> { 255, 220, 80, 255 }))
                << x << "," << y;
        }
    }
}

TEST_F(ShellX11, WebViewKeepsNoWebsiteDataAndDrawsWithoutCompositing)
{
    WebKitWebContext* context = webkit_web_view_get_context(view());
    // Both context and view must be ephemeral, keeping no website data, and drawing must never use
    // hardware acceleration.
    EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
    EXPECT_TRUE(webkit_web_view_is_ephemeral(view()));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view())),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The process environment must hold this variable set to "true" once the shell is running.
    EXPECT_STREQ(g_getenv("MESA_SHADER_CACHE_DISABLE"), "true");
}

// The program is idle most of its life: no thread of WebKit's may keep
// waking it to look at the system's memory.
TEST_F(ShellX11, NoThreadWatchesTheSystemsMemory)
{
    std::vector<std::string> names;
    // Each thread of the process has a directory under /proc/self/task, whose comm file holds the
    // thread's name.
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(std::ranges::count(names, std::string("PressureMonitor")), 0);
}

// A loopback web site of another origin. Every path answers with a page
// that tries what a hostile page would: it records whatever reaches its
// script world, whether through the bridge's own parse of a payload or
// through a bridge object of its own making.
class ForeignSite {
public:
    ForeignSite()
    {
        // Every GET path is recorded and then answered with the same page. The navigation test
        // reads this list to see which requests reached the server.
        m_server.Get(R"(/.*)", [this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_paths.push_back(request.path);
            }
            // The page records the bridge as it is at start and wraps JSON.parse to keep every
            // text parsed. With no bridge present it defines one whose __deliver keeps whatever an
            // event delivery hands it.
            response.set_content(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.__foreign = { bridgeAtStart: typeof window.quorlin, parsed: [], delivered: [] };
var parse = JSON.parse;
JSON.parse = function (text) { window.__foreign.parsed.push(String(text)); return parse.apply(JSON, arguments); };
if (!window.quorlin)
  window.quorlin = { __deliver: function (event, payload) { window.__foreign.delivered.push([event, String(payload)]); } };
</script></head><body>another origin</body></html>)",
                "text/html");
        });
        // Binds to a free port on the loopback address only; url() builds addresses from this
        // port.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Spins until the server thread is listening, so a page load cannot come before it.
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~ForeignSite()
    {
        // stop ends the listen loop, so the thread can be joined.
        m_server.stop();
        m_thread.join();
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }

    std::vector<std::string> paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    // Mutable so the const paths() can lock it. It guards m_paths, which is written from the
    // server's request handlers.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// The web view of this shell's windows that shows a page of `site`.
WebKitWebView* view_of_site(ForeignSite const& site)
{
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !found; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) {
            char const* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
            if (uri && std::string_view(uri).starts_with(site.url("/")))
                found = WEBKIT_WEB_VIEW(child);
        }
    }
    // Frees only the list; the windows stay GTK's.
    g_list_free(toplevels);
    return found;
}

TEST(ShellOrigin, APageOfAnotherOriginGetsNoCommandsNoEventsAndNoWayOut)
{
    if (!display_available())
        GTEST_SKIP() << "no X display can be opened ($DISPLAY is unset or unusable)";
    ForeignSite site;

    // Two windows of one shell, both labelled "main" so that only the origin
    // tells them apart: the application's page, and a page of another origin
    // (as a dropped or followed link would have brought in).
    AppDescriptor descriptor = test_descriptor();
    ASSERT_FALSE(descriptor.windows.empty());
    // Both windows copy the real main window's definition, so only their addresses tell them
    // apart.
    WindowDefinition app = descriptor.windows.front();
    // Neither window is shown, since the foreign copy is made after visible is set to false.
    app.visible = false;
    WindowDefinition foreign = app;
    foreign.url = site.url("/page.html");
    descriptor.windows = { app, foreign };
    std::vector<std::string> handled;
    // Records every command the handler is given, so a foreign call that got through would raise
    // the count.
    auto started = GtkShell::start(std::move(descriptor),
        [&](std::string_view name, std::string_view) {
            handled.emplace_back(name);
            return name == "get_snapshot" ? CommandResult::handled(R"({"statusText":"x","speaking":false,"words":[]})")
                                          : CommandResult::handled("null");
        },
        nullptr, nullptr);
    ASSERT_TRUE(started) << started.error();
    auto shell = std::move(*started);
    WebKitWebView* app_view = shell->web_view("main");
    ASSERT_TRUE(pump_until([&] {
        return !webkit_web_view_is_loading(app_view)
            && run_script(app_view, "return document.readyState === 'complete' && !!window.__test"
                                    " && !!(await window.__test.listening);") == "true";
    }, 60s));
    WebKitWebView* foreign_view = nullptr;
    // The foreign view is searched for on every pass, since it may not exist or have its address
    // yet.
    ASSERT_TRUE(pump_until([&] {
        foreign_view = view_of_site(site);
        return foreign_view && !webkit_web_view_is_loading(foreign_view)
            && run_script(foreign_view, "return document.readyState === 'complete' && !!window.__foreign;") == "true";
    }, 60s));
    // undefined shows the shell put no bridge into the foreign page, so the one the page then
    // defines is its own.
    EXPECT_EQ(run_script(foreign_view, "return window.__foreign.bridgeAtStart;"), "\"undefined\"");

    // Every invocation is refused, the program's commands included, and none
    // reaches the program.
    auto const handled_before = handled.size();
    for (std::string const command : { "get_snapshot", "stop", "toggle_pause", "clear_queue",
             "plugin:event|listen", "plugin:window|inner_size", "no_such_command" }) {
        SCOPED_TRACE(command);
        // With no bridge, the script posts the raw message to the webkit message handler. The
        // error is read from the rejection's message field when it has one.
        json const outcome = run_script_json(foreign_view,
            "const message = JSON.stringify({ cmd: " + json(command).dump() + ", args: { event: 'status-changed', handler: 1 } });"
            "try { return { ok: await window.webkit.messageHandlers.quorlin.postMessage(message) }; }"
            " catch (e) { return { error: (e && typeof e === 'object' && 'message' in e) ? e.message : String(e) }; }");
        // The refusal names the command and is the same for the program's own commands, built-in
        // ones and unknown names alike.
        EXPECT_EQ(outcome, json({ { "error", command + " not allowed for a page of another origin" } }));
    }
    EXPECT_EQ(handled.size(), handled_before);

    // The program's events reach the application's page and nothing of them
    // the other page.
    auto emitter = shell->event_emitter();
    std::thread([&] {
        // Both payloads carry the word private, so any trace of them in the foreign page can be
        // found by that word.
        emitter->emit("status-changed", R"({"text":"private clipboard text"})");
        emitter->emit("playback-position-changed", R"({"words":[{"word":"private","startMs":0}],"currentIdx":0})");
    }).join();
    ASSERT_TRUE(pump_until([&] { return run_script(app_view, "return window.__test.status.length;") == "1"; }, 20s));
    // Once the app page has the status event, the foreign page must have received nothing, neither
    // through its own __deliver nor among the texts it parsed.
    EXPECT_EQ(run_script(foreign_view, "return window.__foreign.delivered;"), "[]");
    EXPECT_EQ(run_script(foreign_view, "return window.__foreign.parsed.filter(t => t.includes('private'));"), "[]");

    // Neither page can take its window anywhere else: not through the
    // address, a frame or a new window.
    StderrCapture diagnostics;
    // Runs the main loop for span. The limit given to pump_until is a second longer, so the wait
    // ends on the clock check, not on the timeout.
    auto const pump_for = [](std::chrono::milliseconds span) {
        auto const until = std::chrono::steady_clock::now() + span;
        pump_until([&] { return std::chrono::steady_clock::now() > until; }, span + 1s);
    };
    // The frame first: a page that leaves would take its frame along.
    run_script(app_view, "const frame = document.createElement('iframe'); frame.src = "
            + json(site.url("/framed.html")).dump() + "; document.body.appendChild(frame);"
            " window.open(" + json(site.url("/opened.html")).dump() + "); return 0;");
    // Long enough, on this machine, for a navigation to begin.
    pump_for(test_deadline(1000ms));
    // Then both pages try to leave by setting their address.
    run_script(app_view, "location.href = " + json(site.url("/away.html")).dump() + "; return 0;");
    run_script(foreign_view, "location.href = " + json(site.url("/onward.html")).dump() + "; return 0;");
    pump_for(test_deadline(1000ms));
    std::string const refused = diagnostics.take();
    // Only the first page load reached the server. The frame, the new window and both address
    // changes were stopped before any request was made.
    EXPECT_EQ(site.paths(), std::vector<std::string> { "/page.html" });
    EXPECT_STREQ(webkit_web_view_get_uri(app_view), "quorlin://localhost/index.html");
    EXPECT_EQ(webkit_web_view_get_uri(foreign_view), site.url("/page.html"));
    // The app page must still be the same document, test state intact, at the same address.
    EXPECT_EQ(run_script(app_view, "return !!window.__test && location.href;"), "\"quorlin://localhost/index.html\"");
    std::string const line = "shell: refused a navigation of window main away from the application's pages\n";
    std::size_t lines = 0;
    // Counts every occurrence of the refusal line, searching on from just past the previous match.
    for (auto at = refused.find(line); at != std::string::npos; at = refused.find(line, at + 1))
        ++lines;
    // One for each navigation; the engine may stop a new window opened
    // without a click before it asks.
    EXPECT_GE(lines, 3u) << refused;
}

// Runs xdotool with `arguments` while the main loop runs here.
bool run_xdotool(std::string const& arguments)
{
    std::atomic<bool> done { false };
    std::atomic<int> status { -1 };
    // xdotool runs on its own thread while this thread keeps the main loop going, since the
    // pointer moves it makes need this process to answer them.
    std::thread runner([&] {
        status = std::system(("xdotool " + arguments).c_str());
        done = true;
    });
    // Pumps for up to 20 s. The join then waits for xdotool regardless, and status stays -1 unless
    // system returned.
    pump_until([&] { return done.load(); }, 20s);
    runner.join();
    return status.load() == 0;
}

TEST_F(ShellX11, ALinkDroppedOnTheWindowLeavesThePageInPlace)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    // The "keyboard" lock is held for the whole test, which moves the real pointer.
    test_x11::SharedResourceLock pointer("keyboard");
    GtkWindow* window = harness().shell->window("main");
    // Away from where other test programs' windows open (the top left), so
    // that the drag passes over this program's windows only.
    gtk_window_move(window, 350, 300);
    // A separate 150 by 150 window at (1000, 20) is the drag source, offering a URI list with copy
    // or link actions.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(source), 1000, 20);
    gtk_window_set_default_size(GTK_WINDOW(source), 150, 150);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry targets[] = { { const_cast<char*>("text/uri-list"), 0, 0 } };
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
    // A page of the application's own origin, which a navigation could reach.
    std::string dropped = "quorlin://localhost/index.html?dropped";
    // Unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. The
    // URI arrives as the callback data.
    auto* const give_uri = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
        char* uris[] = { static_cast<char*>(uri), nullptr };
        gtk_selection_data_set_uris(data, uris);
    };
    // dropped lives until the end of the test, past the destruction of the source window that
    // hands out its text.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), dropped.data());
    bool started = false;
    auto* const note_start = +[](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; };
    g_signal_connect(box, "drag-begin", G_CALLBACK(note_start), &started);
    bool ended = false;
    // The same callback marks ended when the drag is over.
    g_signal_connect(box, "drag-end", G_CALLBACK(note_start), &ended);
    gtk_widget_show_all(source);
    gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(window)));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source); }, 10s));
    // Lets the X server process the mapping and raise before window origins are read.
    gdk_display_sync(gdk_display_get_default());

    int sx = 0, sy = 0, tx = 0, ty = 0;
    gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &tx, &ty);
    // Starts at the centre of the source, 75 and 75 from its origin, and moves in ten steps to the
    // centre of the 900 by 700 view, 450 and 350 from its origin. Step 5 lies halfway: sx + 75 +
    // (tx + 450 - sx - 75) * 5 / 10.
    std::string path = "mousemove " + std::to_string(sx + 75) + " " + std::to_string(sy + 75) + " sleep 0.2 mousedown 1";
    for (int step = 1; step <= 10; ++step) {
        path += " sleep 0.05 mousemove " + std::to_string(sx + 75 + (tx + 450 - sx - 75) * step / 10) + " "
            + std::to_string(sy + 75 + (ty + 350 - sy - 75) * step / 10);
    }
    path += " sleep 0.3 mouseup 1";
    ASSERT_TRUE(run_xdotool(path));
    // The drop is over; a navigation it asked for would begin within the
    // second after.
    EXPECT_TRUE(pump_until([&] { return ended; }, 10s)) << "the drag never ended";
    // The loop then runs a further second, stretched, so that any navigation the drop asked for
    // would have begun.
    auto const settle_until = std::chrono::steady_clock::now() + test_deadline(1000ms);
    pump_until([&] { return std::chrono::steady_clock::now() > settle_until; }, 5s + 1000ms);
    gtk_widget_destroy(source);

    EXPECT_TRUE(started) << "the drag never began";
    // The address must be unchanged, and the page must still be the same document.
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "quorlin://localhost/index.html");
    EXPECT_EQ(run_script(view(), "return !!window.__test && location.href;"), "\"quorlin://localhost/index.html\"");
}

// The program's own page in this engine, fed by events as the state
// watcher sends them.
class RealPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display_available())
            GTEST_SKIP() << "no X display can be opened ($DISPLAY is unset or unusable)";
        // The real embedded page. Its handler answers get_snapshot with data and every other
        // command with null.
        auto started = GtkShell::start(build_app_descriptor(embedded_asset_table()),
            [](std::string_view name, std::string_view) {
                if (name == "get_snapshot")
                    return CommandResult::handled(R"({"statusText":"Watching clipboard...","speaking":true,)"
                                                  R"("paused":false,"monitoring":true,"queueDepth":0,"bodyText":"",)"
                                                  R"("words":[],"currentIdx":null})");
                return CommandResult::handled("null");
            },
            nullptr, nullptr);
        ASSERT_TRUE(started) << started.error();
        m_shell = std::move(*started);
        // Ready once the status label shows the snapshot's text, so the page has read the snapshot
        // before any event is sent.
        ASSERT_TRUE(pump_until([&] {
            return !webkit_web_view_is_loading(view())
                && run_script(view(), "return document.getElementById('status-text').textContent;")
                == "\"Watching clipboard...\"";
        }, 60s)) << "the page never showed the snapshot";
    }

    WebKitWebView* view() { return m_shell->web_view("main"); }
    GtkWindow* window() { return m_shell->window("main"); }

    void emit(std::string_view event, std::string payload)
    {
        // Emits from a new thread that is joined at once: the event leaves off the main thread,
        // and the captures by reference stay valid.
        std::thread([&] { m_shell->event_emitter()->emit(event, std::move(payload)); }).join();
    }

    std::unique_ptr<GtkShell> m_shell;
};

// A text far longer than the text area shows, "word0 word1 ... word599",
// and its word list, a word every 250 ms.
std::pair<std::string, json> long_text()
{
    // Word i starts at i × 250 ms, so the last of the 600 words starts at 149,750 ms, the totalMs
    // the tests send.
    json list = json::array();
    std::string text;
    for (int i = 0; i < 600; ++i) {
        std::string const word = "word" + std::to_string(i);
        list.push_back({ { "word", word }, { "startMs", i * 250 } });
        text += (i ? " " : "") + word;
    }
    return { text, list };
}

TEST_F(RealPage, TheSpokenWordIsScrolledIntoViewAndOnlyTheHighlightMoves)
{
    auto const [text, list] = long_text();
    emit("display-text-changed", json({ { "text", text } }).dump());
    emit("playback-position-changed", json({ { "words", list }, { "currentIdx", 0 }, { "totalMs", 599 * 250 } }).dump());
    // The word shown by the highlight box laid over the text, whether the box
    // lies over those very characters, and where it lies against the visible
    // part of the text area.
    std::string const placement = R"(
        const body = document.getElementById('body');
        const boxes = [...body.querySelectorAll('.highlight')].filter((b) => !b.hidden);
        if (boxes.length !== 1) return { boxes: boxes.length };
        const area = body.getBoundingClientRect();
        const top = area.top + body.clientTop;
        const height = body.clientHeight;
        const word = boxes[0].getBoundingClientRect();
        const caret = document.caretRangeFromPoint(word.left + 1, word.top + word.height / 2);
        if (caret === null) return { word: boxes[0].dataset.text, caret: null };
        const under = document.createRange();
        under.setStart(caret.startContainer, caret.startOffset);
        under.setEnd(caret.startContainer, caret.startOffset + boxes[0].dataset.text.length);
        const chars = under.getBoundingClientRect();
        return { word: boxes[0].dataset.text, under: under.toString(), scrollTop: body.scrollTop,
                 over: Math.abs(chars.left - word.left) <= 0.5 && Math.abs(chars.top - word.top) <= 0.5
                       && Math.abs(chars.width - word.width) <= 0.5 && Math.abs(chars.height - word.height) <= 0.5,
                 visible: word.top >= top && word.bottom <= top + height && word.height > 0,
                 inBand: word.top >= top + height / 3 - 0.5 && word.bottom <= top + height * 2 / 3 + 0.5,
                 linesBelow: (top + height - word.bottom)
                     / parseFloat(getComputedStyle(document.getElementById('body-text')).lineHeight),
                 elements: document.getElementById('body-text').childElementCount,
                 animations: document.getAnimations().length };)";
    // The highlight must first rest on word0, with the text unscrolled.
    ASSERT_TRUE(pump_until([&] { return run_script_json(view(), placement).value("word", "") == "word0"; }, 20s))
        << run_script(view(), placement);
    EXPECT_EQ(run_script_json(view(), placement).value("scrollTop", -1), 0);
    // From here on every change to the text element is counted, and its first text node is kept,
    // to show that only the highlight moves.
    run_script(view(), R"(
        window.__mutations = 0;
        window.__textNode = document.getElementById('body-text').firstChild;
        new MutationObserver((records) => { window.__mutations += records.length; })
          .observe(document.getElementById('body-text'), { childList: true, characterData: true, subtree: true });
        return 0;)");

    // Word 500 lies far below the visible part: it is brought into the
    // middle third of the text area with the lines after it in view, and the
    // text itself is not touched.
    emit("playback-position-changed", R"({"currentIdx":500,"totalMs":149750})");
    ASSERT_TRUE(pump_until([&] { return run_script_json(view(), placement).value("word", "") == "word500"; }, 20s))
        << run_script(view(), placement);
    json const at500 = run_script_json(view(), placement);
    // Word 500 must be visible, inside the middle third of the area, with at least three lines
    // shown below it. Its box must lie over "word500" within half a pixel, with no child elements
    // in the text and no running animations.
    EXPECT_EQ(at500["visible"], true) << at500;
    EXPECT_EQ(at500["inBand"], true) << at500;
    EXPECT_GE(at500["linesBelow"].get<double>(), 3) << at500;
    EXPECT_EQ(at500["under"], "word500") << at500;
    EXPECT_EQ(at500["over"], true) << at500;
    EXPECT_GT(at500["scrollTop"].get<double>(), 0) << at500;
    EXPECT_EQ(at500["elements"], 0) << at500;
    EXPECT_EQ(at500["animations"], 0) << at500;
    EXPECT_EQ(run_script(view(), "return window.__mutations;"), "0");
    EXPECT_EQ(run_script(view(), "return document.getElementById('body-text').firstChild === window.__textNode;"), "true");
    // currentIdx counts from 0, so index 500 is shown as 501 of 600.
    EXPECT_EQ(run_script(view(), "return document.getElementById('rsvp-progress-label').textContent;"), "\"501/600\"");

    // The next word lies in the band too: the text stands still.
    emit("playback-position-changed", R"({"currentIdx":501,"totalMs":149750})");
    ASSERT_TRUE(pump_until([&] { return run_script_json(view(), placement).value("word", "") == "word501"; },
        test_deadline(20s)))
        << run_script(view(), placement);
    json const at501 = run_script_json(view(), placement);
    EXPECT_EQ(at501["inBand"], true) << at501;
    // The scroll position must equal the one at word 500 exactly.
    EXPECT_EQ(at501["scrollTop"], at500["scrollTop"]) << at501;
}

// Once the spoken word has been scrolled to, a page that shows nothing new
// draws nothing: no scrollbar that fades out frame by frame.
TEST_F(RealPage, ARestingPageIsNotRedrawn)
{
    auto const [text, list] = long_text();
    // The window is shown so that the web view draws at all.
    gtk_widget_show_all(GTK_WIDGET(window()));
    emit("display-text-changed", json({ { "text", text } }).dump());
    emit("playback-position-changed", json({ { "words", list }, { "currentIdx", 500 } }).dump());
    ASSERT_TRUE(pump_until([&] {
        return run_script(view(), "return document.getElementById('body').scrollTop > 0;") == "true";
    }, 20s));
    std::atomic<int> draws { 0 };
    auto const pump_for = [](std::chrono::milliseconds span) {
        auto const until = std::chrono::steady_clock::now() + span;
        pump_until([&] { return std::chrono::steady_clock::now() > until; }, span + 1s);
    };
    // Counts the web view's draw signals; returning FALSE lets drawing go on.
    gulong const handler = g_signal_connect(view(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer counter) {
        ++*static_cast<std::atomic<int>*>(counter);
        return FALSE;
    }), &draws);
    // 300 ms for the scroll's drawing to finish. Draws over the following 4 s are then counted.
    pump_for(300ms);
    int const settled = draws;
    pump_for(4000ms);
    g_signal_handler_disconnect(view(), handler);
    // The web view draws for every frame the page shows: a fade at frame
    // rate takes over a hundred in that time, while a slow machine may still
    // be drawing the scroll for a few.
    EXPECT_LE(draws - settled, 20) << draws << " draws, " << settled << " while the scroll was drawn";
}

// The text area lets the engine collapse white space where that removes
// nothing: every word must then lie where it lies with all spaces kept, and
// a selection of the text must copy it as sent.
TEST_F(RealPage, TextLooksAndCopiesAsSentWhateverItsWhiteSpace)
{
    std::string prose;
    // 400 words, every seventh a longer one, so lines break at varied places.
    for (int i = 0; i < 400; ++i)
        prose += (i ? " " : "") + std::string(i % 7 == 0 ? "longerword" : "word") + std::to_string(i);
    // Runs of spaces, tabs, leading and trailing spaces, spaces beside line breaks, CRLF,
    // non-breaking and other Unicode spaces and separators, and two unbroken runs of 300 and 200
    // characters.
    std::vector<std::string> const texts = {
        prose,
        prose + "\n" + prose,
        "lines\nand\n\nparagraphs\n",
        "  indented\n    code\tand  runs  ",
        "a break \nafter a space",
        "a break\n before a space",
        "a\r\nwindows line",
        "two  spaces, then one",
        " leading and trailing ",
        "other\u00a0spaces\u2003and\u3000breaks\u2028that\u2029stay\u000bas\u000cthey\u1680are",
        std::string(300, 'x') + " " + std::string(200, 'y'),
    };
    // Where each word lies, as laid out now and with every space kept, and
    // what selecting the whole text copies.
    std::string const probe = R"(
        const text = document.getElementById('body-text');
        const node = text.firstChild;
        const words = () => {
          const out = [];
          for (const m of node.data.matchAll(/[^ \t\r\n]+/g)) {
            const r = document.createRange();
            r.setStart(node, m.index);
            r.setEnd(node, m.index + m[0].length);
            // A word after a space at a line's end gets an empty box there
            // too when the space is kept: only boxes that show count.
            out.push([...r.getClientRects()].filter((b) => b.width > 0)
              .map((b) => [b.left, b.top, b.width, b.height].join(',')).join(' '));
          }
          return out;
        };
        const shown = words();
        const style = text.style.whiteSpace;
        text.style.whiteSpace = 'pre-wrap';
        const kept = words();
        text.style.whiteSpace = style;
        const moved = shown.map((w, i) => w === kept[i] ? null : [i, w, kept[i]]).filter((m) => m !== null);
        getSelection().selectAllChildren(text);
        const copied = getSelection().toString();
        getSelection().removeAllRanges();
        return { words: shown.length, moved: moved.slice(0, 3), copied };)";
    // The probe splits words at space, tab, CR and LF only, so other spaces stay inside words. It
    // compares each word's boxes under the page's own white-space setting with pre-wrap, reports
    // up to three that moved, and restores the setting.
    for (std::string const& text : texts) {
        SCOPED_TRACE(json(text.substr(0, 60)).dump());
        emit("display-text-changed", json({ { "text", text } }).dump());
        // Waits until the text element holds exactly the text sent.
        ASSERT_TRUE(pump_until([&] {
            return run_script_json(view(), "return document.getElementById('body-text').textContent;") == text;
        }, 20s));
        json const seen = run_script_json(view(), probe);
        EXPECT_GT(seen["words"].get<int>(), 0) << seen;
        EXPECT_EQ(seen["moved"], json::array()) << seen;
        // Selecting the whole text must copy it exactly as sent, white space included.
        EXPECT_EQ(seen["copied"], text);
    }
}

// While a pause lasts nothing is heard: the label says "Paused" whatever
// status text was sent meanwhile, and the status text shows again at the
// resume.
TEST_F(RealPage, APausedItemSaysPaused)
{
    struct Case {
        char const* text;
        bool speaking;
        bool paused;
        int queue_depth;
        char const* label;
    };
    // The label shows the status text unless speaking and paused together, when it says "Paused".
    // A queue depth above zero adds " · N queued". With speaking false, as in the last case, the
    // paused flag changes nothing.
    Case const cases[] = {
        { "Speaking...", true, false, 0, "Speaking..." },
        { "Paused", true, true, 0, "Paused" },
        { "Rewriter: contacting Anthropic...", true, true, 0, "Paused" },
        { "Speaking (rewritten)...", true, true, 1, "Paused \u00b7 1 queued" },
        { "New clipboard: 40 chars \u00b7 Speaking now, 3 queued", true, true, 3, "Paused \u00b7 3 queued" },
        { "Speaking (rewritten)...", true, false, 3, "Speaking (rewritten)... \u00b7 3 queued" },
        { "Done speaking", false, true, 0, "Done speaking" },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        emit("status-changed", json({ { "text", c.text }, { "speaking", c.speaking }, { "paused", c.paused },
                                        { "monitoring", true }, { "queueDepth", c.queue_depth } }).dump());
        // The icon follows the same event, so it tells when this one arrived.
        std::string const icon = c.speaking && c.paused ? "paused" : c.speaking ? "speaking" : "monitoring";
        std::string const seen = R"(
            const label = document.getElementById('status-text');
            return { label: label.textContent, title: label.title,
                     icon: document.getElementById('status-icon').className };)";
        // The title carries the same label and is polled together with the icon; the visible text
        // is then checked once.
        bool const arrived = pump_until([&] {
            json const now = run_script_json(view(), seen);
            return now.value("icon", "") == icon && now.value("title", "") == c.label;
        }, test_deadline(20s));
        json const shown = run_script_json(view(), seen);
        EXPECT_TRUE(arrived) << shown;
        EXPECT_EQ(shown.value("label", ""), c.label) << shown;
    }
}

TEST_F(RealPage, TheWholeStatusShowsAsATooltip)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    // A status longer than the label can show, with its useful part at the end, out of view.
    std::string const status = "ElevenLabs error: {\"detail\": {\"status\": \"invalid_voice_settings\", \"message\": \""
        + std::string(40, 'x') + " the useful part at the end\"}}";
    emit("status-changed", json({ { "text", status }, { "speaking", false }, { "paused", false },
                                    { "monitoring", true }, { "queueDepth", 2 } }).dump());
    std::string const label = status + " \u00b7 2 queued";
    ASSERT_TRUE(pump_until([&] {
        return run_script_json(view(), "return document.getElementById('status-text').textContent;") == label;
    }, 20s));
    EXPECT_EQ(run_script_json(view(), "return document.getElementById('status-text').title;"), label);

    // The pointer rests on the cut label: GTK shows the whole text.
    test_x11::SharedResourceLock pointer("keyboard");
    // Moved and raised so that the pointer lands on this window.
    gtk_window_move(window(), 350, 300);
    gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(window())));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }, 10s));
    // A point 40 pixels into the label and halfway down, in page coordinates; the view's screen
    // origin is added below.
    json const box = run_script_json(view(), "const r = document.getElementById('status-text').getBoundingClientRect();"
                                             " return { x: r.left + 40, y: r.top + r.height / 2 };");
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &x, &y);
    std::string const target = std::to_string(x + box["x"].get<int>()) + " " + std::to_string(y + box["y"].get<int>());
    std::atomic<bool> moved { false };
    std::thread mover([&] {
        // After reaching the point, the pointer moves one more pixel. This runs on another thread
        // while this one pumps the main loop.
        moved = std::system(("xdotool mousemove " + target + " sleep 0.2 mousemove_relative 1 0").c_str()) == 0;
    });
    // The tooltip is a popup window of GTK's own holding a label.
    auto tooltip_text = [] {
        // Gathers the text of every label inside each mapped popup window.
        std::string found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            GtkWidget* widget = GTK_WIDGET(item->data);
            if (gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(widget))
                continue;
            // A std::function lets the C foreach callback recurse into the same visitor through a
            // pointer to it.
            std::function<void(GtkWidget*)> visit = [&](GtkWidget* w) {
                if (GTK_IS_LABEL(w))
                    found += gtk_label_get_text(GTK_LABEL(w));
                else if (GTK_IS_CONTAINER(w))
                    gtk_container_foreach(GTK_CONTAINER(w), [](GtkWidget* child, gpointer f) {
                        (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
                    }, &visit);
            };
            visit(widget);
        }
        g_list_free(toplevels);
        return found;
    };
    // Passes only once the mover has finished and the tooltip holds the whole label.
    bool const shown = pump_until([&] { return moved && tooltip_text() == label; }, 20s);
    mover.join();
    EXPECT_TRUE(shown) << "tooltip: " << tooltip_text();
}

// The child's half of the closing test: runs the real shell with a worker
// thread that is never joined, as the program does.
class ChildShell final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // gtest runs this environment's SetUp before any test in every process of this program; it
        // acts only in the child, which the variable marks.
        if (!std::getenv(child_variable))
            return;
        // A function-local static: at a normal exit its destructor would run on a thread that is
        // still joinable, which calls std::terminate.
        static std::thread worker;
        // The parent expects the child to end with status 0 after its window closes, while this
        // call is running. If run_shell returns instead, its error text is printed and the child
        // exits with 3.
        std::string const error = run_shell(test_descriptor(), nullptr, [](ShellApp&) {
            // Joinable on purpose: a normal exit would destroy it and abort.
            worker = std::thread([] {
                for (;;)
                    std::this_thread::sleep_for(5ms);
            });
            // Buffered output that only a flush before exiting delivers.
            std::printf("child set up\n");
        });
        std::fprintf(stderr, "run_shell failed: %s\n", error.c_str());
        _exit(3);
    }
};
// Registers the environment; gtest owns and deletes it.
[[maybe_unused]] auto* const child_shell = ::testing::AddGlobalTestEnvironment(new ChildShell);

// The top-level window that process `pid` has mapped, or None.
Window find_mapped_window_of(Display* display, pid_t pid)
{
    Atom const wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    // Other programs' windows may vanish between the listing and the look at
    // their properties; the errors that gives are expected here.
    XSync(display, False);
    // While this handler is in place, errors for windows that vanish are ignored. The XSync before
    // it sends earlier errors to the previous handler.
    auto const previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        XSetErrorHandler(previous);
        return None;
    }
    for (unsigned i = 0; i < count && found == None; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads one 32-bit CARDINAL. Xlib returns format-32 data as an array of long, hence the
        // unsigned long read.
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                &items, &after, &data) == Success && data) {
            XWindowAttributes attributes {};
            // Taken only when the single value equals pid and the window is viewable.
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid
                && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    // Collects the errors of these requests before the previous handler is put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

TEST(ShellProcess, ClosingTheWindowEndsTheProcessAtOnce)
{
    if (!display_available())
        GTEST_SKIP() << "no X display can be opened ($DISPLAY is unset or unusable)";

    int out[2];
    // O_CLOEXEC keeps both pipe ends from surviving the exec. The stdout copy made by dup2 does
    // not carry the flag, so it does survive.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Runs only this test in the child, where the environment above takes over before any test
    // starts.
    std::string const filter = "--gtest_filter=ShellProcess.ClosingTheWindowEndsTheProcessAtOnce";
    char* const argv[] = { const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr };
    std::string const marker = std::string(child_variable) + "=1";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(const_cast<char*>(marker.c_str()));
    envp.push_back(nullptr);
    // The executable's path is resolved in the parent; the child sees /proc/self/exe only as
    // argv[0].
    std::string const exe = std::filesystem::read_symlink("/proc/self/exe");

    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execve(exe.c_str(), argv, envp.data());
        // 127 if execve fails. Between fork and exec the child only redirects stdout.
        _exit(127);
    }
    // The parent closes its write end, so its reads end once the child's stdout closes.
    close(out[1]);
    // Kills and reaps the child on any early return, such as a failed ASSERT; reaped marks the
    // normal path.
    struct Reaper {
        pid_t pid;
        bool reaped { false };
        ~Reaper()
        {
            if (!reaped) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper { child };

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    Window window = None;
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(60s);
    // Polls every 50 ms, for up to 60 s stretched, for the child's mapped window.
    while ((window = find_mapped_window_of(display, child)) == None && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(window, None) << "the child's window never appeared";

    // What a window manager sends when the user clicks the close button.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The WM_DELETE_WINDOW atom goes in the first 32-bit field of a WM_PROTOCOLS message.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Flushed so the message is on its way before the connection closes.
    XFlush(display);
    XCloseDisplay(display);

    int status = 0;
    pid_t waited = 0;
    auto const exit_deadline = std::chrono::steady_clock::now() + test_deadline(10s);
    // Polls without blocking, for up to 10 s stretched, for the child to end.
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < exit_deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waited, child) << "the child did not end after its window was closed";
    reaper.reaped = true;
    // A std::terminate in the child would end it by signal, which is reported here with the
    // signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string printed;
    char buffer[256];
    // Reads to end of file; the parent's write end is closed and the child has exited.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    // gtest's own lines come first; the child's line must have been flushed.
    EXPECT_TRUE(printed.ends_with("child set up\n")) << printed;
}

}
