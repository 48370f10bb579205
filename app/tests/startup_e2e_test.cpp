// labels: e2e
// timeout: 60
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/paths.h"
#include "support/test_deadline.h"
#include "support/x11_lock.h"

namespace {

bool grab_refused = false;

// The X server lets go of a client's key grabs when it sees the client's
// connection close, which may come a moment after the process has ended: a
// start that came first would find the hotkey "already registered". Waits
// until Ctrl+Shift+S can be grabbed (and lets it go at once).
bool hotkey_free()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    auto* const previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
        if (error->error_code == BadAccess)
            grab_refused = true;
        return 0;
    });
    KeyCode const key = XKeysymToKeycode(display, XK_s);
    Window const root = DefaultRootWindow(display);
    bool free = false;
    for (auto const give_up = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(10));
         !free && std::chrono::steady_clock::now() < give_up;) {
        grab_refused = false;
        XGrabKey(display, key, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        free = !grab_refused;
        if (free) {
            XUngrabKey(display, key, ControlMask | ShiftMask, root);
            XSync(display, False);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return free;
}

// Starts the binary in `dir`, waits until its stderr holds `until` (or a
// time-out), stops it with SIGTERM and returns what it wrote. The app gets a
// runtime folder of its own beside the binary, so that the apps of other
// tests never count as another running instance.
std::string run_until(std::filesystem::path const& binary, std::string const& until)
{
    if (!hotkey_free())
        return "the hotkey stayed taken before the start";
    auto const runtime = binary.parent_path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        unsetenv("ELEVENLABS_API_KEY");
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        execl(binary.c_str(), binary.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline && text.find(until) == std::string::npos) {
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return text;
}

// The app grabs the global hotkeys and reads the clipboard of the shared
// test display; other tests take turns through these locks, in this order.
struct DesktopLocks {
    test_x11::SharedResourceLock clipboard { "clipboard" };
    test_x11::SharedResourceLock keyboard { "keyboard" };
};

TEST(Startup, WritesTemplateBesideTheBinaryOnce)
{
    DesktopLocks locks;
    auto dir = test_paths::make_temp_dir("quorlin-start");
    auto binary = dir / "quorlin";
    std::filesystem::copy_file(test_paths::quorlin_binary(), binary);
    auto config = dir / "config.toml";

    auto first = run_until(binary, "speech-worker: started");
    EXPECT_EQ(first.rfind("Generated default config at " + config.string() + "\n", 0), 0u) << first;
    EXPECT_NE(first.find("speech-worker: started (max_depth=8, overflow=DropNewest)\n"), std::string::npos) << first;
    EXPECT_EQ(test_paths::read_file(config), test_paths::read_file(test_paths::fixture("config_template_unix.toml")));

    auto second = run_until(binary, "speech-worker: started");
    EXPECT_EQ(second.find("Warning"), std::string::npos) << second;
    EXPECT_EQ(second.find("Generated"), std::string::npos) << second;
    EXPECT_NE(second.find("speech-worker: started"), std::string::npos) << second;
    std::filesystem::remove_all(dir);
}

TEST(Startup, MalformedConfigFallsBackToDefaults)
{
    DesktopLocks locks;
    auto dir = test_paths::make_temp_dir("quorlin-start");
    auto binary = dir / "quorlin";
    std::filesystem::copy_file(test_paths::quorlin_binary(), binary);
    {
        std::ofstream out(dir / "config.toml", std::ios::binary);
        out << "[scheduler]\nmax_depth = 3\noverflow = \"Coalesce\"\n";
    }
    auto text = run_until(binary, "speech-worker: started");
    EXPECT_EQ(text.rfind("Warning: failed to parse " + (dir / "config.toml").string()
                  + ": unknown variant `Coalesce`, expected one of `drop-oldest`, `drop-newest`, `coalesce`\n", 0),
        0u)
        << text;
    EXPECT_NE(text.find("speech-worker: started (max_depth=8, overflow=DropNewest)"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

}
