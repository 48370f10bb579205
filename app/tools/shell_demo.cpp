// Runs the shell with the embedded page and a stand-in command handler, to
// look at the window without the rest of the program:
//   quorlin_shell_demo
// A thread sends a status event every second; the page's buttons answer
// like the real commands would with nothing speaking.

#include "descriptor.h"
#include "platform/shell.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main()
{
    auto descriptor = build_app_descriptor_on_large_stack(embedded_asset_table());
    if (!descriptor) {
        std::fprintf(stderr, "%s\n", descriptor.error().c_str());
        return 1;
    }
    auto handle_command = [](std::string_view name, std::string_view) -> CommandResult {
        if (name == "get_snapshot")
            return CommandResult::handled(R"({"statusText":"Watching clipboard...","speaking":false,)"
                                          R"("paused":false,"monitoring":true,"queueDepth":0,)"
                                          R"("bodyText":"The shell demo is running.","words":[],"currentIdx":null})");
        if (name == "stop")
            return CommandResult::handled("null");
        if (name == "toggle_pause")
            return CommandResult::handled("false");
        if (name == "clear_queue")
            return CommandResult::handled("0");
        return CommandResult::not_handled();
    };
    auto setup = [](ShellApp& app) {
        std::thread([emitter = app.event_emitter()] {
            for (unsigned long tick = 1;; ++tick) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                emitter->emit("status-changed", R"({"text":"Demo tick )" + std::to_string(tick)
                        + R"(","speaking":false,"paused":false,"monitoring":true,"queueDepth":0})");
            }
        }).detach();
    };
    std::string const error = run_shell(std::move(*descriptor), handle_command, setup);
    std::fprintf(stderr, "running the application failed: %s\n", error.c_str());
    return 1;
}
