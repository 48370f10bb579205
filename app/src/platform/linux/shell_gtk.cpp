#include "platform/linux/shell_gtk.h"

#include "platform/linux/display_x11.h"
#include "platform/page_scripts.h"

#include <nlohmann/json.hpp>

#include <glib-unix.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUORLIN_CHECK_LEAKS_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIN_CHECK_LEAKS_AT_END 1
#endif
#endif
#ifdef QUORLIN_CHECK_LEAKS_AT_END
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr char const* scheme = "quorlin";
constexpr std::string_view app_origin = "quorlin://localhost/";
// The pattern that limits the injected scripts to the application's pages.
constexpr char const* app_pages_pattern = "quorlin://localhost/*";

// Whether `uri` is one of the application's own pages. Only those get the
// bridge's powers: the program's commands, the granted built-in commands and
// the program's events.
bool is_app_uri(char const* uri)
{
    return uri && std::string_view(uri).starts_with(app_origin);
}

struct ShellWindow {
    std::string label;
    // The page the window's definition names, which the shell loads itself.
    std::string start_uri;
    GtkWindow* window { nullptr };
    WebKitWebView* view { nullptr };
    ShellState* state { nullptr };
};

// The web views an event goes to. Only the main thread reads or changes the
// list; other threads only hold the pointer until their event is delivered.
struct Broadcast {
    std::vector<WebKitWebView*> views;
};

struct PendingEvent {
    std::shared_ptr<Broadcast> broadcast;
    std::string name;
    std::string payload;
};

// The page's bridge object receives the event name and the payload as string
// arguments and parses the payload itself, so nothing the program sends is
// ever part of the script's source text.
constexpr char const* deliver_script =
    "const q = window.quorlin; if (q && q.__deliver) q.__deliver(event, payload);";

gboolean deliver_event(gpointer data)
{
    auto const* pending = static_cast<PendingEvent const*>(data);
    GVariant* arguments = nullptr;
    for (WebKitWebView* view : pending->broadcast->views) {
        // The program's events carry the text being read and the word list:
        // a page from anywhere else never sees them.
        if (!is_app_uri(webkit_web_view_get_uri(view)))
            continue;
        if (!arguments) {
            GVariantDict dict;
            g_variant_dict_init(&dict, nullptr);
            g_variant_dict_insert(&dict, "event", "s", pending->name.c_str());
            g_variant_dict_insert(&dict, "payload", "s", pending->payload.c_str());
            // The call reads the arguments but does not take them: a floating
            // reference handed to it would never be freed.
            arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
        }
        webkit_web_view_call_async_javascript_function(view, deliver_script, -1,
            arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (arguments)
        g_variant_unref(arguments);
    return G_SOURCE_REMOVE;
}

class GtkEventEmitter final : public EventEmitter {
public:
    explicit GtkEventEmitter(std::shared_ptr<Broadcast> broadcast)
        : m_broadcast(std::move(broadcast))
    {
    }

    void emit(std::string_view event, std::string json_payload) override
    {
        // GVariant strings must be UTF-8 without NUL; the program's JSON
        // writers never produce anything else, so such an event is dropped.
        if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)
            || !g_utf8_validate(json_payload.data(), static_cast<gssize>(json_payload.size()), nullptr)) {
            std::fprintf(stderr, "shell: dropped event %.*s: not valid UTF-8\n",
                static_cast<int>(event.size()), event.data());
            return;
        }
        // Always through an idle source of the default context rather than
        // g_main_context_invoke: invoke would run the delivery on the calling
        // thread whenever it could acquire the context (before the loop
        // runs, or between iterations when a test drives the loop). Sources
        // of one priority run in the order they were added, so events keep
        // their order.
        auto* pending = new PendingEvent { m_broadcast, std::string(event), std::move(json_payload) };
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver_event, pending,
            [](gpointer data) { delete static_cast<PendingEvent*>(data); });
    }

private:
    std::shared_ptr<Broadcast> m_broadcast;
};

class GtkShellApp final : public ShellApp {
public:
    explicit GtkShellApp(std::shared_ptr<EventEmitter> emitter)
        : m_emitter(std::move(emitter))
    {
    }
    std::shared_ptr<EventEmitter> event_emitter() const override { return m_emitter; }
    void* native_display() const override { return gdk_display_get_default(); }

private:
    std::shared_ptr<EventEmitter> m_emitter;
};

std::string_view mime_type_for(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Type types[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".css", "text/css" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain" },
    };
    for (auto const& type : types) {
        if (path.ends_with(type.extension))
            return type.mime;
    }
    return "application/octet-stream";
}

bool is_text_type(std::string_view mime)
{
    return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

void finish_request(WebKitURISchemeRequest* request, guint status, char const* reason,
    std::string_view mime, GBytes* body)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    std::string const type(mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page files are UTF-8; saying so spares the page a charset guess.
    if (is_text_type(mime)) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", (type + "; charset=utf-8").c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}

struct ShellState {
    AppDescriptor descriptor;
    CommandHandler on_command;
    std::function<void()> on_last_window_closed;
    WebKitWebContext* context { nullptr };
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::shared_ptr<Broadcast> broadcast { std::make_shared<Broadcast>() };
    std::shared_ptr<EventEmitter> emitter;
    bool closing_quietly { false };

    ShellWindow* find(std::string_view label) const
    {
        for (auto const& w : windows) {
            if (w->label == label)
                return w.get();
        }
        return nullptr;
    }
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto const* state = static_cast<ShellState const*>(data);
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    char* path = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
    std::optional<std::vector<std::uint8_t>> content;
    std::string_view mime;
    if (path && state->descriptor.assets) {
        content = state->descriptor.assets->get_asset(path);
        mime = mime_type_for(path);
    }
    g_free(path);
    if (!content) {
        static constexpr char not_found[] = "not found";
        finish_request(request, 404, "Not Found", "text/plain",
            g_bytes_new_static(not_found, sizeof not_found - 1));
        return;
    }
    finish_request(request, 200, "OK", mime, g_bytes_new(content->data(), content->size()));
}

InvokeOrigin origin_of(WebKitWebView* view)
{
    return is_app_uri(webkit_web_view_get_uri(view)) ? InvokeOrigin::App : InvokeOrigin::Remote;
}

// Built-in commands the shell implements. Everything else the access table
// grants is answered "not implemented": the page needs only event listening.
CommandResult run_builtin(ShellWindow const& window, std::string_view command, nlohmann::json const& args)
{
    if (command == "plugin:event|listen") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
            return CommandResult::failed("plugin:event|listen needs an event name");
        // Every event reaches every page; the bridge keeps the handlers and
        // filters by name, so the native side only vouches for the grant.
        auto const handler = args.value("handler", nlohmann::json(nullptr));
        return CommandResult::handled(handler.is_number_unsigned() ? handler.dump() : "null");
    }
    if (command == "plugin:event|unlisten")
        return CommandResult::handled("null");
    if (command == "plugin:window|inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(window.window, &width, &height);
        int const scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
        return CommandResult::handled("{\"width\":" + std::to_string(width * scale)
            + ",\"height\":" + std::to_string(height * scale) + "}");
    }
    return CommandResult::failed(std::string(command) + " is not implemented");
}

CommandResult dispatch(ShellWindow const& window, std::string_view command, nlohmann::json const& args)
{
    ShellState const& state = *window.state;
    InvokeOrigin const origin = origin_of(window.view);
    // The program's own commands read and change what is being spoken, so
    // they are for the application's pages only, like every grant.
    if (origin != InvokeOrigin::App)
        return CommandResult::failed(std::string(command) + " not allowed for a page of another origin");
    if (command.starts_with("plugin:")) {
        if (!state.descriptor.access.is_command_granted(window.label, command, origin))
            return CommandResult::failed(std::string(command) + " not allowed on window " + window.label);
        return run_builtin(window, command, args);
    }
    if (!state.on_command)
        return CommandResult::failed("command " + std::string(command) + " not found");
    CommandResult result = state.on_command(command, args.dump());
    if (result.kind == CommandResult::Kind::NotHandled)
        return CommandResult::failed("command " + std::string(command) + " not found");
    return result;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto const& window = *static_cast<ShellWindow const*>(data);
    CommandResult result = CommandResult::failed("malformed invocation");
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        auto const invocation = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (invocation.is_object() && invocation.contains("cmd") && invocation["cmd"].is_string()) {
            std::string const command = invocation["cmd"].get<std::string>();
            nlohmann::json const args = invocation.value("args", nlohmann::json::object());
            // The handler is the program's code; a fault in it must not take
            // down the loop through a C callback.
            try {
                result = dispatch(window, command, args);
            } catch (std::exception const& e) {
                result = CommandResult::failed("command " + command + " failed: " + e.what());
            }
        }
    }

    if (result.kind == CommandResult::Kind::Handled) {
        JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), result.text.c_str());
        if (value) {
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            return TRUE;
        }
        result = CommandResult::failed("the command's answer is not JSON");
    }
    webkit_script_message_reply_return_error_message(reply, result.text.c_str());
    return TRUE;
}

// Keeps every frame of the window on the application's own pages: a link, a
// script, a redirect or a dropped URI that leads anywhere else is refused.
// The one exception is the page the window's definition names, which the
// shell loads itself. No page opens windows of its own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto const& window = *static_cast<ShellWindow const*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_app_uri(uri) || (uri && window.start_uri == uri))
            return FALSE;
    }
    std::fprintf(stderr, "shell: refused a navigation of window %s away from the application's pages\n",
        window.label.c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_window_destroyed(GtkWidget* widget, gpointer data)
{
    auto* state = static_cast<ShellState*>(data);
    std::erase_if(state->windows, [&](auto const& w) {
        if (GTK_WIDGET(w->window) != widget)
            return false;
        std::erase(state->broadcast->views, w->view);
        return true;
    });
    if (state->windows.empty() && !state->closing_quietly && state->on_last_window_closed)
        state->on_last_window_closed();
}

GdkPixbuf* icon_from_rgba(std::vector<std::uint8_t> const& rgba)
{
    if (rgba.size() != default_icon_byte_count)
        return nullptr;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
        default_icon_size, default_icon_size, default_icon_size * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void apply_window_settings(GtkWindow* window, WindowDefinition const& def, GdkPixbuf* icon)
{
    gtk_window_set_title(window, def.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(std::lround(def.width)), static_cast<int>(std::lround(def.height)));
    gtk_window_set_resizable(window, def.resizable);
    gtk_window_set_deletable(window, def.closable);
    gtk_window_set_decorated(window, def.decorations);
    gtk_window_set_focus_on_map(window, def.focus);
    gtk_window_set_accept_focus(window, def.focusable);
    gtk_window_set_keep_above(window, def.always_on_top);
    gtk_window_set_keep_below(window, def.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, def.skip_taskbar);
    gtk_window_set_position(window, def.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (def.x && def.y)
        gtk_window_move(window, static_cast<int>(std::lround(*def.x)), static_cast<int>(std::lround(*def.y)));

    GdkGeometry geometry {};
    int hints = 0;
    if (def.min_width || def.min_height) {
        geometry.min_width = static_cast<int>(std::lround(def.min_width.value_or(0)));
        geometry.min_height = static_cast<int>(std::lround(def.min_height.value_or(0)));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (def.max_width || def.max_height) {
        geometry.max_width = static_cast<int>(std::lround(def.max_width.value_or(G_MAXSHORT)));
        geometry.max_height = static_cast<int>(std::lround(def.max_height.value_or(G_MAXSHORT)));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (def.maximized)
        gtk_window_maximize(window);
    if (def.fullscreen)
        gtk_window_fullscreen(window);
    if (icon)
        gtk_window_set_icon(window, icon);
}

WebKitWebView* create_web_view(ShellState& state, ShellWindow& window, WindowDefinition const& def)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into the application's pages only.
    char const* const allowed[] = { app_pages_pattern, nullptr };
    for (auto const& source : state.descriptor.global_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    std::string const signal = std::string("script-message-with-reply-received::") + bridge_message_handler_name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_message_handler_name, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", state.context,
        "user-content-manager", content,
        nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    // A URI dropped on the view would replace the page with another; the page
    // takes no drops, so the view is no drop target at all.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
    // The page is a few blocks of text of which a word changes at a time.
    // Composited through GL, every step costs a frame of the whole window,
    // and where GL is drawn in software (no GPU, a virtual display) those
    // frames take about a core while speech runs; painted without
    // compositing, a step redraws what changed.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (def.user_agent)
        webkit_settings_set_user_agent(settings, def.user_agent->c_str());
    if (def.background_color) {
        GdkRGBA colour { def.background_color->r / 255.0, def.background_color->g / 255.0,
            def.background_color->b / 255.0, def.background_color->a / 255.0 };
        webkit_web_view_set_background_color(view, &colour);
    }
    return view;
}

}

GtkShell::GtkShell(std::shared_ptr<ShellState> state)
    : m_state(std::move(state))
{
}

GtkShell::~GtkShell()
{
    m_state->closing_quietly = true;
    while (!m_state->windows.empty())
        gtk_widget_destroy(GTK_WIDGET(m_state->windows.back()->window));
    if (m_state->context)
        g_object_unref(m_state->context);
    m_state->context = nullptr;
}

std::string GtkShell::page_uri(std::string_view url)
{
    if (url.find("://") != std::string_view::npos)
        return std::string(url);
    while (url.starts_with('/'))
        url.remove_prefix(1);
    return std::string(app_origin) + std::string(url);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::start(AppDescriptor descriptor,
    CommandHandler on_command, SetupHandler setup, std::function<void()> on_last_window_closed)
{
    // The web view draws through GL, and Mesa keeps compiled shaders under
    // the user's cache folder unless told otherwise; the program keeps
    // nothing on disk but its settings. Set before any thread or helper
    // process starts, which all inherit it; a user's own choice stands.
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
    // WebKit watches the system's free memory from a thread of this process
    // that wakes every one to five seconds for as long as the program runs,
    // whatever WebKitMemoryPressureSettings say (those tune the helper
    // processes' own checks, which stay). All it could do for us under
    // pressure is ask our one small page to drop its caches; the program
    // sits idle most of its life, and those wake-ups were a third of its
    // idle cost. Read when the web context starts; a user's choice stands.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    end_process_when_display_lost();

    auto state = std::make_shared<ShellState>();
    state->descriptor = std::move(descriptor);
    state->on_command = std::move(on_command);
    state->on_last_window_closed = std::move(on_last_window_closed);
    state->emitter = std::make_shared<GtkEventEmitter>(state->broadcast);
    if (state->descriptor.assets)
        state->descriptor.assets->set_up();

    // A context of our own, so that the scheme handler belongs to this shell.
    // Its website data lives in memory only: the page comes from the
    // program's own scheme and needs no cache, cookies or storage, and the
    // program keeps nothing on disk but its settings file.
    state->context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(state->context, scheme, serve_asset, state.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    GdkPixbuf* icon = icon_from_rgba(state->descriptor.default_icon_rgba);
    for (auto const& def : state->descriptor.windows) {
        if (!def.create)
            continue;
        auto window = std::make_unique<ShellWindow>();
        window->label = def.label;
        window->start_uri = page_uri(def.url);
        window->state = state.get();
        window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        apply_window_settings(window->window, def, icon);
        window->view = create_web_view(*state, *window, def);
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), state.get());
        webkit_web_view_load_uri(window->view, window->start_uri.c_str());
        if (def.visible) {
            gtk_widget_show_all(GTK_WIDGET(window->window));
        } else {
            gtk_widget_show(GTK_WIDGET(window->view));
            gtk_widget_realize(GTK_WIDGET(window->window));
        }
        state->broadcast->views.push_back(window->view);
        state->windows.push_back(std::move(window));
    }
    if (icon)
        g_object_unref(icon);

    auto shell = std::unique_ptr<GtkShell>(new GtkShell(state));
    if (setup) {
        GtkShellApp app(state->emitter);
        setup(app);
    }
    return shell;
}

GtkWindow* GtkShell::window(std::string_view label) const
{
    auto const* w = m_state->find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const
{
    auto const* w = m_state->find(label);
    return w ? w->view : nullptr;
}

std::shared_ptr<EventEmitter> GtkShell::event_emitter() const
{
    return m_state->emitter;
}

namespace {

#ifdef QUORLIN_CHECK_LEAKS_AT_END
// The leak checker of a sanitizer build runs from the handlers of a normal
// exit, which quick_exit and a deadly signal both skip: the ways this process
// ends run it themselves. It reports what no thread, global or register can
// reach any more; the exit status then says so too.
constexpr int leak_found_status = 23;

bool leaks_found()
{
    std::cout.flush();
    std::fflush(nullptr);
    return __lsan_do_recoverable_leak_check() != 0;
}

// The handlers of SIGINT and SIGTERM that were in place before the loop took
// these signals over.
struct sigaction g_previous_interrupt {};
struct sigaction g_previous_terminate {};

// Runs in the main loop, outside any signal handler, where the checker may
// stop the other threads; then the earlier handler ends the process by the
// same signal as without this step.
gboolean check_leaks_then_end_by_signal(gpointer data)
{
    int const signal = GPOINTER_TO_INT(data);
    bool const leaked = leaks_found();
    sigaction(signal, signal == SIGINT ? &g_previous_interrupt : &g_previous_terminate, nullptr);
    if (leaked)
        std::quick_exit(leak_found_status);
    std::raise(signal);
    return G_SOURCE_REMOVE;
}

void check_leaks_on_deadly_signals()
{
    sigaction(SIGINT, nullptr, &g_previous_interrupt);
    sigaction(SIGTERM, nullptr, &g_previous_terminate);
    for (int signal : { SIGINT, SIGTERM })
        g_unix_signal_add(signal, check_leaks_then_end_by_signal, GINT_TO_POINTER(signal));
}
#endif

// The shell of the running process. It stays reachable through this pointer
// for the whole run, so that the shell and the state it holds are never lost
// memory.
GtkShell* g_running_shell = nullptr;

[[noreturn]] void end_process()
{
    // The user closed the window: the process ends here, without joining
    // any thread or running destructors, so a busy worker cannot hold it up.
    // Only the handlers registered with at_quick_exit run (they remove files
    // the process leaves behind).
    std::cout.flush();
    std::fflush(nullptr);
#ifdef QUORLIN_CHECK_LEAKS_AT_END
    if (leaks_found())
        std::quick_exit(leak_found_status);
#endif
    std::quick_exit(0);
}

}

std::string run_shell(AppDescriptor descriptor, CommandHandler on_command, SetupHandler setup)
{
    auto shell = GtkShell::start(std::move(descriptor), std::move(on_command), std::move(setup), end_process);
    if (!shell)
        return shell.error();
    // The shell is never destroyed: the process ends from inside the loop.
    g_running_shell = shell->release();
#ifdef QUORLIN_CHECK_LEAKS_AT_END
    check_leaks_on_deadly_signals();
#endif
    gtk_main();
    end_process();
}
