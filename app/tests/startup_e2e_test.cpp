// labels: e2e
// timeout: 240
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/own_network.h"
#include "support/paths.h"
#include "support/test_deadline.h"
#include "support/x11_lock.h"

namespace {

struct Ran {
    std::string text; // what it wrote on stderr
    int status { -1 }; // its wait status
};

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
// runtime folder of its own beside the binary for its socket; the caller has
// entered a network namespace of its own (test_isolation), so that the apps
// of other tests never count as another running instance. With
// `file_size_limit`, the app runs under that RLIMIT_FSIZE.
Ran run(std::filesystem::path const& binary, std::string const& until,
    std::optional<rlim_t> file_size_limit = std::nullopt)
{
    if (!hotkey_free())
        return Ran { "the hotkey stayed taken before the start" };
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
        if (file_size_limit) {
            rlimit const limit { *file_size_limit, *file_size_limit };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execl(binary.c_str(), binary.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    Ran ran;
    auto deadline = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(10));
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline && ran.text.find(until) == std::string::npos) {
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            ran.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || waitpid(pid, &ran.status, WNOHANG) == pid) {
            ended = true;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, &ran.status, 0);
    } else if (ran.status == -1) {
        waitpid(pid, &ran.status, 0);
    }
    close(out[0]);
    return ran;
}

std::string run_until(std::filesystem::path const& binary, std::string const& until)
{
    return run(binary, until).text;
}

// Every test here runs apps that take the user's instance lock, a name that
// lives in the network namespace.
void enter_own_network()
{
    std::string const isolated = test_isolation::enter_own_network();
    ASSERT_TRUE(isolated.empty()) << "no network namespace of this test's own: " << isolated;
}

// The app grabs the global hotkeys and reads the clipboard of the shared
// test display; other tests take turns through these locks, in this order.
struct DesktopLocks {
    test_x11::SharedResourceLock clipboard { "clipboard" };
    test_x11::SharedResourceLock keyboard { "keyboard" };
};

TEST(Startup, WritesTemplateBesideTheBinaryOnce)
{
    ASSERT_NO_FATAL_FAILURE(enter_own_network());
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
    ASSERT_NO_FATAL_FAILURE(enter_own_network());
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

// A file-size limit below the template's size makes its write fail; the
// program says so, leaves no file behind and starts all the same.
TEST(Startup, FileSizeLimitFailsTheTemplateWriteOnly)
{
    ASSERT_NO_FATAL_FAILURE(enter_own_network());
    DesktopLocks locks;
    auto dir = test_paths::make_temp_dir("quorlin-start");
    auto binary = dir / "quorlin";
    std::filesystem::copy_file(test_paths::quorlin_binary(), binary);
    auto config = dir / "config.toml";
    ASSERT_GT(test_paths::read_file(test_paths::fixture("config_template_unix.toml")).size(), 2048u);

    auto ran = run(binary, "speech-worker: started", 2048);
    EXPECT_EQ(ran.text.rfind("Note: could not write default config to " + config.string()
                  + ": File too large (os error 27)\n", 0),
        0u)
        << ran.text;
    EXPECT_NE(ran.text.find("speech-worker: started (max_depth=8, overflow=DropNewest)\n"), std::string::npos)
        << ran.text;
    // Ended by the SIGTERM that stopped it, not by SIGXFSZ.
    EXPECT_TRUE(WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGTERM) << "wait status " << ran.status;
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "quorlin", "run" }));
    std::filesystem::remove_all(dir);
}

}
