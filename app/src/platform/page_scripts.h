#pragma once

#include <string_view>

// The two scripts the shell runs in every page before the page's own script.

// Defines the global bridge object `quorlin` with the groups
// `core.invoke(cmd, args) -> Promise` and
// `event.listen(name, handler) -> Promise<unlisten>`; a handler receives
// `{event, payload}` with the payload parsed from JSON.
std::string_view bridge_script();

// The global-hotkey service's page script: adds a `hotkey` group to the bridge
// object when that object exists. Its commands are built-in commands of the
// module "hotkey" and go through the access table like any other.
std::string_view hotkey_page_script();

// The name of the script message handler that carries invocations from the
// page to the shell.
inline constexpr char const* bridge_message_handler_name = "quorlin";
