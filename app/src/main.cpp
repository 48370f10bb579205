#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "app_state.h"
#include "clipboard_poller.h"
#include "commands.h"
#include "config.h"
#include "descriptor.h"
#include "direct_channel.h"
#include "hotkey.h"
#include "llm_rewriter.h"
#include "platform/audio.h"
#include "platform/memory.h"
#include "platform/hotkeys.h"
#include "platform/instance_lock.h"
#include "platform/pipe_server.h"
#include "platform/shell.h"
#include "scheduler.h"
#include "speech_text.h"
#include "state_watcher.h"
#include "tts_client.h"
#include "util/log.h"

namespace {

// What the set-up step holds, moved into it at start-up.
struct SetupContext {
    AppState state;
    SpeechContext speech;
    DirectChannel direct_channel;
    std::vector<std::string> suppressed_owners;
    std::expected<Shortcut, std::string> hotkey;
    std::shared_ptr<ShortcutHandlerState> shortcut_handler;
    // The first status text already names a problem the user must see first:
    // an ignored config.toml, which also leaves the configured hotkey unread.
    bool keep_first_status;
};

template<typename F>
void spawn_named(char const* name, char const* failure, F&& body)
{
    try {
        std::thread([name, body = std::forward<F>(body)]() mutable {
            set_current_thread_name(name);
            body();
        }).detach();
    } catch (std::system_error const& e) {
        log_line(std::string(failure) + ": " + e.what());
        std::exit(1);
    }
}

// The global-hotkey service lives as long as the process: its registrations
// end when it is destroyed.
std::unique_ptr<HotkeyService> g_hotkeys;

void setup_app(ShellApp& app, SetupContext& setup)
{
    auto handler = setup.shortcut_handler;
    auto service = create_hotkey_service([handler](Shortcut const& shortcut, KeyState state) {
        on_shortcut_event(*handler, shortcut, state == KeyState::Pressed);
    });
    if (!service) {
        log_line("Warning: global hotkeys unavailable: " + service.error());
    } else {
        g_hotkeys = std::move(*service);
    }
    auto shortcuts = register_app_shortcuts(g_hotkeys.get(), setup.hotkey);
    // Without a service no hotkey works, whatever was configured.
    if (!service)
        shortcuts.hotkey_unavailable = one_line(service.error());
    // Pressing a hotkey that does nothing tells the user nothing, and stderr
    // is rarely in view: the window says it, before any thread that could
    // write a status text of its own starts.
    if (shortcuts.hotkey_unavailable && !setup.keep_first_status) {
        setup.state.ctx.status_text->with_locked_unless_poisoned(
            [&](std::string& status) { status = hotkey_unavailable_status(*shortcuts.hotkey_unavailable); });
    }
    WorkerActivity on_activity;
    if (g_hotkeys)
        on_activity = escape_follows_activity(*g_hotkeys, shortcuts.esc_held);

    spawn_speech_worker(clone_speech_context(setup.speech), setup.state.queue, std::make_shared<SpeakItemHandler>(),
        std::move(on_activity));

    if (setup.direct_channel.enabled) {
        spawn_named("direct-channel", "failed to spawn direct-channel thread",
            [settings = setup.direct_channel, queue = setup.state.queue, status = setup.state.ctx.status_text]() {
                run_direct_channel(settings, queue, status);
            });
    } else {
        log_line("direct-channel: disabled in config");
    }

    auto emitter = app.event_emitter();
    auto poller_context = make_clipboard_poller_context(emitter,
        make_app_state(setup.state.ctx, setup.state.queue, setup.state.monitoring), setup.suppressed_owners);
    spawn_named("clipboard-poller", "failed to spawn clipboard-poller",
        [context = std::move(poller_context)]() mutable { run_clipboard_poller(std::move(context)); });

    auto watcher_state = make_app_state(setup.state.ctx, setup.state.queue, setup.state.monitoring);
    spawn_named("state-watcher", "failed to spawn state-watcher",
        [emitter, state = std::move(watcher_state)]() mutable { run_state_watcher(emitter, std::move(state)); });
}

// Interrupted, terminated or hung up on, the process still takes its socket
// file with it, then ends by the same signal as it would have without this
// handler. The handler stays in place until the file is gone: a second
// signal that arrives meanwhile (as `timeout` sends them) runs it again on
// another thread, instead of ending the process before the file is removed.
void end_by_signal(int signal)
{
    int const saved_errno = errno;
    remove_pipe_endpoint_files();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Blocked in this thread while the handler runs: the signal ends the
    // process once the handler returns.
    raise(signal);
    errno = saved_errno;
}

void remove_endpoint_files_on_end()
{
    std::at_quick_exit([] { remove_pipe_endpoint_files(); });
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    sigemptyset(&action.sa_mask);
    // One of them at a time per thread.
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&action.sa_mask, signal);
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction before {};
        // Started with the hang-up ignored (nohup), the program outlives its
        // terminal as asked.
        if (signal == SIGHUP && sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

}

int main()
{
    // First of all: the audio set-up below may launch the session-bus
    // helper, which inherits the environment and can outlive this process.
    static KeyVariables const keys = take_key_variables();

    // Before anything that shows: a second instance leaves at once, its
    // window never opened and its config untouched. A lock that cannot be
    // checked stops start-up too: a second instance must never run unseen.
    if (auto instance = take_instance_lock(); !instance) {
        log_line("Error: could not check for another running instance: " + instance.error());
        return 1;
    } else if (*instance == InstanceCheck::AlreadyRunning) {
        log_line("Quorlin is already running");
        return 1;
    }
    remove_endpoint_files_on_end();
    // While this is the only thread: see prepare_audio_output.
    prepare_audio_output();
    prepare_memory_allocator();

    ConfigStep step = run_config_step(current_exe_path(), [](char const* name) { return keys.lookup(name); });
    Config const& config = step.config;

    // Resolving the API base URLs once here puts any warning about a refused
    // override at start-up rather than at the first request.
    (void)elevenlabs_base_url();
    (void)anthropic_base_url();

    SpeechContext ctx = make_speech_context(config, std::move(step.status_text));
    auto queue = std::make_shared<SpeechQueue>(config.scheduler);
    auto monitoring = std::make_shared<std::atomic<bool>>(true);
    auto shell_state = std::make_shared<AppState>(make_app_state(ctx, queue, monitoring));

    SetupContext setup {
        make_app_state(ctx, queue, monitoring),
        clone_speech_context(ctx),
        config.direct_channel,
        config.suppressed_owners,
        parse_hotkey(config.hotkey),
        nullptr,
        step.file_ignored,
    };
    setup.shortcut_handler = std::make_shared<ShortcutHandlerState>(ShortcutHandlerState {
        make_app_state(ctx, queue, monitoring), esc_shortcut(), setup.hotkey ? std::optional(*setup.hotkey) : std::nullopt });

    auto descriptor = build_app_descriptor_on_large_stack(embedded_asset_table());
    if (!descriptor) {
        log_line("error while running application: " + descriptor.error());
        return 1;
    }

    auto on_command = [shell_state](std::string_view name, std::string_view) -> CommandResult {
        if (auto answer = handle_command(name, *shell_state))
            return CommandResult::handled(std::move(*answer));
        return CommandResult::not_handled();
    };
    auto on_setup = [setup = std::move(setup)](ShellApp& app) mutable { setup_app(app, setup); };

    std::string failure = run_shell(std::move(*descriptor), std::move(on_command), std::move(on_setup));
    log_line("error while running application: " + failure);
    return 1;
}
