#pragma once

#include "descriptor.h"
#include "platform/event_emitter.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The desktop shell: one native window per WindowDefinition hosting a web
// view, pages served from the descriptor's assets, a script bridge between
// page and program, and the message loop on the main thread.

// The program's answer to one command invoked by the page.
struct CommandResult {
    enum class Kind {
        Handled,    // `text` is the JSON value handed back to the page
        NotHandled, // not a program command; the shell rejects the call
        Failed,     // `text` is the error handed back to the page
    };
    Kind kind { Kind::NotHandled };
    std::string text;

    static CommandResult handled(std::string json) { return { Kind::Handled, std::move(json) }; }
    static CommandResult not_handled() { return { Kind::NotHandled, {} }; }
    static CommandResult failed(std::string error) { return { Kind::Failed, std::move(error) }; }
};

// Called on the main thread for every command the page invokes that is not a
// built-in command ("plugin:<module>|<command>"): the bare command name and
// its arguments as JSON text.
using CommandHandler = std::function<CommandResult(std::string_view name, std::string_view args_json)>;

// What the set-up step gets from the shell.
class ShellApp {
public:
    virtual ~ShellApp() = default;

    // Broadcasts to every window's page; may be kept and used from any thread.
    virtual std::shared_ptr<EventEmitter> event_emitter() const = 0;

    // The native display connection for the global-hotkey service: a
    // GdkDisplay* on Linux.
    virtual void* native_display() const = 0;
};

// Runs once on the main thread after the windows are created.
using SetupHandler = std::function<void(ShellApp&)>;

// Creates the windows, runs `setup`, then runs the message loop on the
// calling (main) thread. Closing a window ends the process at once with
// status 0: nothing is joined or saved. Returns only when the shell cannot
// start, with the reason.
[[nodiscard]] std::string run_shell(AppDescriptor descriptor, CommandHandler on_command, SetupHandler setup);
