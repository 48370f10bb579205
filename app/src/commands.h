#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "hotkey.h"

// The page's commands. Answers the command's JSON value, or nothing when the
// name is not one of the program's commands (the shell then rejects it).
std::optional<std::string> handle_command(std::string_view name, AppState& state);

// The JSON answer of each command.
std::string command_stop(AppState&);
std::string command_toggle_pause(AppState&);
std::string command_clear_queue(AppState&);
std::string command_get_snapshot(AppState&);

// Pauses or resumes playback; true when playback is now paused.
bool toggle_pause(AppState&);

// The configured hotkey (is_escape false) or Esc (true).
void on_hotkey(AppState&, bool is_escape);

// What the shortcut handler holds.
struct ShortcutHandlerState {
    AppState state;
    Shortcut escape { esc_shortcut() };
    std::optional<Shortcut> hotkey;
};

void on_shortcut_event(ShortcutHandlerState&, Shortcut const& shortcut, bool pressed);
