#pragma once

#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct ShellState;

// The GTK 3 + WebKitGTK shell. run_shell drives it for the program; tests
// start it directly so that they can run the loop themselves and look at the
// windows.
class GtkShell {
public:
    // Initialises GTK, creates every window whose definition says `create`,
    // then runs `setup` once. Does not run the message loop.
    // `on_last_window_closed` runs on the main thread when the last window is
    // destroyed.
    static std::expected<std::unique_ptr<GtkShell>, std::string> start(AppDescriptor descriptor,
        CommandHandler on_command, SetupHandler setup, std::function<void()> on_last_window_closed);

    ~GtkShell();
    GtkShell(GtkShell const&) = delete;
    GtkShell& operator=(GtkShell const&) = delete;

    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    std::shared_ptr<EventEmitter> event_emitter() const;

    // The URI that the page of a definition with `url` is loaded from.
    static std::string page_uri(std::string_view url);

private:
    explicit GtkShell(std::shared_ptr<ShellState>);
    std::shared_ptr<ShellState> m_state;
};
