// labels: e2e x11
// timeout: 240
// The real quorlin binary on the X display: copies made with xclip, keys
// pressed with xdotool, clicks on the page's buttons, and the page read back
// from screenshots of the window, against a loopback ElevenLabs stand-in.

// GoogleTest and the libraries with C++ names come before Xlib, whose
// macros (None, Bool, Status, Success) clash with them.
#include <gtest/gtest.h>

#include "llm_rewriter.h"
#include "support/fake_anthropic.h"
#include "support/fake_elevenlabs.h"
#include "support/own_network.h"
#include "support/paths.h"
#include "support/test_deadline.h"
#include "support/x11_display.h"
#include "support/x11_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XRes.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Waiting

// `timeout` is the limit on a quiet machine; it is stretched by the
// deadline factor here, so that every wait of these tests follows the machine.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout,
    std::chrono::milliseconds step = 20ms)
{
    auto const deadline = Clock::now() + test_deadline(timeout);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// X connections

// Windows of other processes vanish at any moment (an app this test killed,
// another test's window); a request that names one must not end this
// process through Xlib's default handler, which exits.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

void install_error_handler()
{
    static bool const handler_set = [] {
        XSetErrorHandler(ignore_x_error);
        return true;
    }();
    (void)handler_set;
}

Display* open_display()
{
    install_error_handler();
    return test_x11::open_display_with_retries();
}

bool display_available()
{
    install_error_handler();
    return test_x11::display_available();
}

bool have_program(std::string const& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The process that owns an X resource (a window), through the X-Resource
// extension; -1 when it cannot be told.
pid_t client_pid(Display* display, XID resource)
{
    XResClientIdSpec spec { resource, XRES_CLIENT_ID_PID_MASK };
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success)
        return -1;
    pid_t pid = -1;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientPid(&values[i]) > 0)
            pid = XResGetClientPid(&values[i]);
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

// ---------------------------------------------------------------------------
// Child processes

// A process started from this test, killed when this object ends; it also
// dies with the test program (PR_SET_PDEATHSIG), so that a crashed test
// cannot leave an app behind that holds the hotkeys or the clipboard.
class Child {
public:
    Child() = default;
    // Starts argv[0] (searched in PATH when it has no slash) with this
    // environment, its standard input from `stdin_fd` (or /dev/null), its
    // standard output and error appended to `output`.
    static std::unique_ptr<Child> start(std::vector<std::string> const& argv, std::vector<std::string> const& env,
        int stdin_fd, std::filesystem::path const& output)
    {
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null_in < 0)
            return nullptr;
        pid_t const parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            // As from a terminal, even when the tests run with hang-ups
            // ignored (nohup): an ignored signal stays ignored across exec.
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigaction(SIGHUP, &fallback, nullptr);
            dup2(stdin_fd >= 0 ? stdin_fd : null_in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(null_in);
        if (pid < 0)
            return nullptr;
        auto child = std::make_unique<Child>();
        child->m_pid = pid;
        return child;
    }

    ~Child() { kill_now(); }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return m_pid; }

    // True once the process has ended; its wait status is then in status().
    bool exited()
    {
        if (m_reaped)
            return true;
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_reaped = true;
        return m_reaped;
    }
    int status() const { return m_status; }

    void kill_now()
    {
        if (m_pid <= 0 || m_reaped)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid { -1 };
    int m_status { 0 };
    bool m_reaped { false };
};

// Kills the processes that `pid` started (the children of each of its
// threads): one stuck between its fork and its exec would outlive the app.
void kill_children_of(pid_t pid)
{
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream children(test_paths::read_file(task.path() / "children"));
        for (pid_t child = 0; children >> child;)
            kill(child, SIGKILL);
    }
}

// This process's environment without the given variables.
std::vector<std::string> environment_without(std::vector<std::string> const& names)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (std::find(names.begin(), names.end(), name) == names.end())
            env.push_back(entry);
    }
    return env;
}

// ---------------------------------------------------------------------------
// Copies

// A copy made by a real `xclip -quiet`, which stays in the foreground and
// owns the CLIPBOARD selection until it is killed. With -verbose it prints a
// line before it waits for each paste request, which tells how many reads it
// has served.
class XclipCopy {
public:
    static std::unique_ptr<XclipCopy> start(std::string const& text, std::filesystem::path const& log)
    {
        std::filesystem::remove(log);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return nullptr;
        auto copy = std::unique_ptr<XclipCopy>(new XclipCopy(log));
        copy->m_child = Child::start({ "xclip", "-selection", "clipboard", "-quiet", "-verbose" },
            environment_without({}), in[0], log);
        close(in[0]);
        // xclip reads all of its input before it takes the selection, so the
        // write ends even for a text larger than the pipe.
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t n = write(in[1], rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        close(in[1]);
        if (!copy->m_child || !rest.empty())
            return nullptr;
        return copy;
    }

    // Paste requests answered so far.
    int served() const
    {
        std::string const out = test_paths::read_file(m_log);
        std::string const marker = "Waiting for selection request number ";
        int highest = 0;
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
            highest = std::max(highest, std::atoi(out.c_str() + at + marker.size()));
        return std::max(0, highest - 1);
    }

    pid_t pid() const { return m_child->pid(); }
    void end() { m_child->kill_now(); }

private:
    explicit XclipCopy(std::filesystem::path log)
        : m_log(std::move(log))
    {
    }

    std::filesystem::path m_log;
    std::unique_ptr<Child> m_child;
};

// A CLIPBOARD owner inside this test, on a connection and a thread of its
// own. It records which process read each text it offers, where xclip only
// counts the reads: the app reads the clipboard once when its poller starts
// and then once for each new copy (a text is not fetched again while its
// owner keeps the clipboard), so the first read by the app's process says
// that the poller runs and has taken the text as already seen. A copy is
// read by one cycle at a time: a read of a later copy says that the cycle
// of the earlier one has ended.
class TestClipboardOwner {
public:
    TestClipboardOwner()
        : m_thread([this] { run(); })
    {
    }

    ~TestClipboardOwner()
    {
        m_stop = true;
        m_thread.join();
    }

    TestClipboardOwner(TestClipboardOwner const&) = delete;
    TestClipboardOwner& operator=(TestClipboardOwner const&) = delete;

    // Takes the clipboard with this text; false when it could not.
    bool offer(std::string text)
    {
        std::unique_lock lock(m_mutex);
        m_offer = std::move(text);
        m_readers.clear();
        m_offer_result.reset();
        m_cv.wait_for(lock, test_deadline(10s), [&] { return m_offer_result.has_value() || m_failed; });
        return m_offer_result.value_or(false);
    }

    // Reads of the text last offered by that process.
    int reads_by(pid_t pid) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_readers.begin(), m_readers.end(), pid));
    }

private:
    void run()
    {
        Display* display = open_display();
        if (!display) {
            std::lock_guard lock(m_mutex);
            m_failed = true;
            m_cv.notify_all();
            return;
        }
        Window const window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        Atom const clipboard = XInternAtom(display, "CLIPBOARD", False);
        Atom const utf8 = XInternAtom(display, "UTF8_STRING", False);
        Atom const targets = XInternAtom(display, "TARGETS", False);
        std::string text;
        bool owned = false;
        while (!m_stop) {
            std::optional<std::string> offer;
            {
                std::lock_guard lock(m_mutex);
                offer.swap(m_offer);
            }
            if (offer) {
                text = std::move(*offer);
                XSetSelectionOwner(display, clipboard, window, CurrentTime);
                owned = XGetSelectionOwner(display, clipboard) == window;
                std::lock_guard lock(m_mutex);
                m_offer_result = owned;
                m_cv.notify_all();
            }
            pollfd connection { ConnectionNumber(display), POLLIN, 0 };
            if (XPending(display) == 0)
                poll(&connection, 1, 20);
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionClear) {
                    owned = false;
                    continue;
                }
                if (event.type != SelectionRequest)
                    continue;
                auto const& request = event.xselectionrequest;
                XEvent reply {};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = request.requestor;
                reply.xselection.selection = request.selection;
                reply.xselection.target = request.target;
                reply.xselection.time = request.time;
                reply.xselection.property = 0;
                Atom const property = request.property ? request.property : request.target;
                if (owned && (request.target == utf8 || request.target == XA_STRING)) {
                    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
                    reply.xselection.property = property;
                } else if (owned && request.target == targets) {
                    Atom const offered[] = { targets, utf8, XA_STRING };
                    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(offered), 3);
                    reply.xselection.property = property;
                }
                XSendEvent(display, request.requestor, False, NoEventMask, &reply);
                XFlush(display);
                if (owned && request.target != targets) {
                    pid_t const reader = client_pid(display, request.requestor);
                    std::lock_guard lock(m_mutex);
                    m_readers.push_back(reader);
                }
            }
        }
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<std::string> m_offer;
    std::optional<bool> m_offer_result;
    std::vector<pid_t> m_readers;
    bool m_failed { false };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// ---------------------------------------------------------------------------
// The window and the page in it

struct Rgb {
    int r, g, b;
};

// Colours of ui/style.css, as Xvfb's 24-bit screen shows them.
constexpr Rgb highlight_background { 0xff, 0xdc, 0x50 }; // --accent, behind the current word
constexpr Rgb monitoring_green { 0x8b, 0xe0, 0x8b }; // the status icon while watching the clipboard
constexpr Rgb dim_grey { 0x8a, 0x8a, 0x93 }; // --fg-dim: the icon while paused or not watching
constexpr Rgb panel_background { 0x1c, 0x1c, 0x20 }; // --bg-panel, the status bar
constexpr Rgb button_background { 0x25, 0x25, 0x2b }; // --bg-elev, an enabled button
constexpr Rgb button_hover { 0x30, 0x30, 0x3a }; // an enabled button under the pointer

struct Rect {
    int x0, y0, x1, y1; // inclusive

    bool operator==(Rect const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Rect const& r)
{
    return out << "(" << r.x0 << "," << r.y0 << ")-(" << r.x1 << "," << r.y1 << ")";
}

// Where the page's parts sit in the 900x700 window (ui/style.css): a status
// bar about 41 pixels high with the icon at its left and the buttons at its
// right, the text area below it, the word strip at the bottom.
constexpr Rect icon_area { 4, 4, 34, 36 };
constexpr Rect text_area { 0, 44, 899, 560 };
constexpr int button_row = 12;

bool near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Shot {
    int width { 0 };
    int height { 0 };
    std::vector<Rgb> pixels;

    bool empty() const { return pixels.empty(); }

    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }

    int count(Rgb colour, Rect area, int tolerance = 0) const
    {
        int n = 0;
        for (int y = area.y0; y <= std::min(area.y1, height - 1); ++y)
            for (int x = area.x0; x <= std::min(area.x1, width - 1); ++x)
                n += near(at(x, y), colour, tolerance);
        return n;
    }

    std::optional<Rect> bounding_box(Rgb colour, Rect area) const
    {
        std::optional<Rect> box;
        for (int y = area.y0; y <= std::min(area.y1, height - 1); ++y) {
            for (int x = area.x0; x <= std::min(area.x1, width - 1); ++x) {
                if (!near(at(x, y), colour, 0))
                    continue;
                if (!box)
                    box = Rect { x, y, x, y };
                box->x0 = std::min(box->x0, x);
                box->y0 = std::min(box->y0, y);
                box->x1 = std::max(box->x1, x);
                box->y1 = std::max(box->y1, y);
            }
        }
        return box;
    }

    bool same_in(Shot const& other, Rect area) const
    {
        if (other.width != width || other.height != height)
            return false;
        for (int y = area.y0; y <= std::min(area.y1, height - 1); ++y)
            for (int x = area.x0; x <= std::min(area.x1, width - 1); ++x)
                if (!near(at(x, y), other.at(x, y), 0))
                    return false;
        return true;
    }

    void save_ppm(std::filesystem::path const& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (auto const& p : pixels)
            out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
    }
};

// What the page shows, read from a screenshot.
enum class Icon { Unknown, Speaking, Monitoring, Dim };

char const* icon_name(Icon icon)
{
    switch (icon) {
    case Icon::Speaking:
        return "speaking";
    case Icon::Monitoring:
        return "monitoring";
    case Icon::Dim:
        return "dim (paused or not watching)";
    case Icon::Unknown:
        break;
    }
    return "unknown";
}

Icon icon_of(Shot const& shot)
{
    // The glyphs are anti-aliased; their cores carry the exact colour.
    constexpr int enough = 6;
    if (shot.count(highlight_background, icon_area, 8) >= enough)
        return Icon::Speaking;
    if (shot.count(monitoring_green, icon_area, 8) >= enough)
        return Icon::Monitoring;
    // The hollow circle shown while not watching is a thin ring with no
    // pixel of the exact colour.
    if (shot.count(dim_grey, icon_area, 16) >= 4)
        return Icon::Dim;
    return Icon::Unknown;
}

std::optional<Rect> highlight_of(Shot const& shot)
{
    return shot.bounding_box(highlight_background, text_area);
}

// The buttons of the status bar from right to left (Clear queue, Stop,
// Pause): runs of anything but the bar's background across a row through
// their upper part, on the right half of the bar.
std::vector<Rect> buttons_of(Shot const& shot)
{
    std::vector<Rect> found;
    if (shot.empty())
        return found;
    int x = shot.width - 1;
    while (x > shot.width / 2) {
        if (near(shot.at(x, button_row), panel_background, 0)) {
            --x;
            continue;
        }
        int const right = x;
        while (x > 0 && !near(shot.at(x, button_row), panel_background, 0))
            --x;
        int const left = x + 1;
        if (right - left >= 30) {
            int top = button_row;
            int bottom = button_row;
            int const mid = (left + right) / 2;
            while (top > 0 && !near(shot.at(mid, top - 1), panel_background, 0))
                --top;
            while (bottom < shot.height - 1 && !near(shot.at(mid, bottom + 1), panel_background, 0))
                ++bottom;
            found.push_back(Rect { left, top, right, bottom });
        }
    }
    return found;
}

// Where the status label's text ends: the rightmost column of the bar,
// between the icon and the buttons, where anything is drawn. A label is
// told here by its length alone.
std::optional<int> status_label_end(Shot const& shot)
{
    auto const buttons = buttons_of(shot);
    if (buttons.empty())
        return std::nullopt;
    for (int x = buttons.back().x0 - 1; x > icon_area.x1; --x) {
        for (int y = icon_area.y0; y <= icon_area.y1; ++y) {
            if (!near(shot.at(x, y), panel_background, 24))
                return x;
        }
    }
    return std::nullopt;
}

bool button_enabled(Shot const& shot, Rect const& button)
{
    Rgb const inside = shot.at(button.x0 + 3, button.y0 + 3);
    return near(inside, button_background, 2) || near(inside, button_hover, 2);
}

// The app's top-level window: mapped, titled "Quorlin", with the app's PID
// in _NET_WM_PID.
Window find_app_window(Display* display, pid_t pid)
{
    Atom const wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                &data)
                == 0
            && data && items == 1 && format == 32) {
            ours = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        }
        if (data)
            XFree(data);
        char* name = nullptr;
        if (ours && XFetchName(display, children[i], &name) && name) {
            if (std::strcmp(name, "Quorlin") == 0)
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// Other test programs put windows on the same screen, often right over this
// one. With the window redirected through the Composite extension, the X
// server keeps its contents off-screen, and reading the window gives its
// own pixels whatever lies on top. The test programs link only what the app
// links, so the Composite client library is loaded here for this one call.
void keep_contents_offscreen(Display* display, Window window)
{
    using Redirect = void (*)(Display*, Window, int);
    static void* const library = dlopen("libXcomposite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    auto const redirect = reinterpret_cast<Redirect>(dlsym(library, "XCompositeRedirectWindow"));
    constexpr int automatic = 0; // CompositeRedirectAutomatic
    if (redirect) {
        redirect(display, window, automatic);
        XSync(display, False);
    }
}

Shot capture(Display* display, Window window)
{
    Shot shot;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return shot;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return shot;
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            unsigned long const p = XGetPixel(image, x, y);
            shot.pixels.push_back(Rgb { static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                static_cast<int>(p & 0xff) });
        }
    }
    XDestroyImage(image);
    return shot;
}

// The top-most mapped top-level window that holds this point of the screen.
Window window_at(Display* display, int x, int y)
{
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return 0;
    Window top = 0;
    // XQueryTree lists children from the bottom of the stack to the top.
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && x >= a.x
            && x < a.x + a.width && y >= a.y && y < a.y + a.height)
            top = children[i];
    }
    if (children)
        XFree(children);
    return top;
}

// ---------------------------------------------------------------------------
// Texts

std::string random_tag()
{
    static std::mt19937_64 generator(std::random_device {}());
    static char const* const syllables[] = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pu" };
    std::string tag;
    for (int i = 0; i < 4; ++i)
        tag += syllables[generator() % 10];
    return tag;
}

// A sentence of `n` plain words, different on every call.
std::string words(int n)
{
    static char const* const pool[] = { "amber", "brook", "cedar", "dune", "ember", "fjord", "grove", "heath",
        "islet", "juniper", "knoll", "lagoon", "meadow", "nectar", "orchard", "prairie", "quartz", "ridge",
        "summit", "tundra" };
    std::string text = "Tag " + random_tag();
    for (int i = 1; i < n; ++i)
        text += std::string(" ") + pool[i % 20];
    return text + ".";
}

int word_count(std::string const& text)
{
    int n = 0;
    bool in_word = false;
    for (char c : text) {
        bool const space = c == ' ' || c == '\n' || c == '\t';
        n += !space && !in_word;
        in_word = !space;
    }
    return n;
}

// ---------------------------------------------------------------------------
// The fixture: one app in its own folder, its own fake server, and the
// clipboard and the keyboard of the display to itself.

class AppE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!display_available())
            GTEST_SKIP() << "no X display can be opened ($DISPLAY is unset or unusable); start Xvfb and export DISPLAY";
        for (char const* tool : { "xclip", "xdotool" }) {
            if (!have_program(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        // The app's instance lock is one per user: this test's apps must not
        // meet those of other tests, or a Quorlin the user runs.
        std::string const isolated = test_isolation::enter_own_network();
        ASSERT_TRUE(isolated.empty()) << "no network namespace of this test's own: " << isolated;
        // Every test here copies and runs an app that grabs the hotkeys and
        // reads the clipboard: it holds both for the app's whole life, always
        // in this order.
        m_clipboard_lock.emplace("clipboard");
        m_keyboard_lock.emplace("keyboard");
        m_display = open_display();
        ASSERT_NE(m_display, nullptr);
        m_dir = test_paths::make_temp_dir("quorlin-e2e");
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override
    {
        m_copies.clear();
        // An app still running after a failure may be stuck: where each of
        // its threads stands is kept with its folder before it is killed.
        if (m_app && HasFailure() && !m_app->exited() && have_program("gdb")) {
            auto const threads = m_dir / "app-threads.txt";
            std::string const command = "timeout " + std::to_string(test_deadline(120s).count() / 1000) + " gdb -p " + std::to_string(m_app->pid())
                + " -batch -ex 'thread apply all bt' >'" + threads.string() + "' 2>&1";
            if (std::system(command.c_str()) == 0)
                std::cout << "threads of the running app: " << threads << std::endl;
        }
        if (m_app && !m_app->exited())
            kill_children_of(m_app->pid());
        if (m_app)
            m_app->kill_now();
        m_owner.reset();
        if (m_display)
            XCloseDisplay(m_display);
        if (HasFailure()) {
            std::cout << "app folder kept for inspection: " << m_dir << "\n"
                      << "app stderr:\n"
                      << app_stderr() << std::endl;
        } else if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir);
        }
    }

    enum class Hotkeys { NotNeeded, Needed };

    // Starts the app in a fresh folder with `config` in its config.toml and
    // waits until its clipboard poller runs. The app gets a runtime folder of
    // its own, for the direct channel's socket. The direct channel stays off
    // unless the test calls with_direct_channel first.
    // `extra_env` entries ("NAME=value") are added to the app's environment.
    void start_app(FakeElevenLabs& server, std::string const& config = "", Hotkeys hotkeys = Hotkeys::NotNeeded,
        std::vector<std::string> const& extra_env = {})
    {
        m_server = &server;
        std::filesystem::copy_file(test_paths::quorlin_binary(), m_dir / "quorlin",
            std::filesystem::copy_options::overwrite_existing);
        {
            std::ofstream out(m_dir / "config.toml", std::ios::binary);
            out << config << "\n[direct_channel]\n" << m_direct_channel_section;
        }
        m_owner = std::make_unique<TestClipboardOwner>();

        auto env = environment_without({ "ELEVENLABS_API_KEY", "ELEVENLABS_VOICE_ID", "ANTHROPIC_API_KEY",
            "QUORLIN_ELEVENLABS_BASE_URL", "QUORLIN_ANTHROPIC_BASE_URL", "QUORLIN_DIRECT_CHANNEL", "SDL_AUDIODRIVER",
            "GDK_BACKEND" });
        env.push_back("ELEVENLABS_API_KEY=testkey");
        env.push_back("QUORLIN_ELEVENLABS_BASE_URL=" + server.base_url());
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("GDK_BACKEND=x11");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        make_runtime_dir();
        std::erase_if(env, [](std::string const& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
        env.push_back("XDG_RUNTIME_DIR=" + m_runtime_dir.string());
        m_app_env = env;

        // Other programs (another test's app) may hold Ctrl+Shift+S or Esc for
        // a moment; a test that presses them starts again until its app got both.
        for (int attempt = 1;; ++attempt) {
            // The app takes what is on the clipboard at start as seen: offer a
            // text of our own, then watch for the app's first read of it.
            ASSERT_TRUE(m_owner->offer("quorlin e2e baseline " + random_tag())) << "could not take the clipboard";
            std::filesystem::remove(m_dir / "stderr.txt");
            std::vector<std::string> argv = m_launcher;
            argv.push_back((m_dir / "quorlin").string());
            m_app = Child::start(argv, env, -1, m_dir / "stderr.txt");
            ASSERT_TRUE(m_app) << "could not start " << (m_dir / "quorlin");
            bool const polling = wait_until([&] { return m_owner->reads_by(m_app->pid()) > 0 || m_app->exited(); }, 90s);
            ASSERT_FALSE(m_app->exited()) << "the app ended early:\n" << app_stderr();
            ASSERT_TRUE(polling) << "the app's clipboard poller never read the clipboard:\n" << app_stderr();
            bool const grabbed = app_stderr().find("could not register") == std::string::npos;
            if (hotkeys == Hotkeys::NotNeeded || grabbed)
                break;
            ASSERT_LT(attempt, 20) << "the hotkeys stayed taken by another program:\n" << app_stderr();
            m_app->kill_now();
            std::this_thread::sleep_for(1s);
        }
        ASSERT_TRUE(wait_until([&] { return (m_window = find_app_window(m_display, m_app->pid())) != 0; }, 90s))
            << "the app's window never appeared";
        keep_contents_offscreen(m_display, m_window);
    }

    // The next app serves its direct channel on a socket of its own, in a
    // runtime folder inside the app's folder; returns the socket's path.
    std::filesystem::path with_direct_channel()
    {
        make_runtime_dir();
        m_direct_channel_section = "pipe_name = '\\\\.\\pipe\\quorlin-e2e'\n";
        return m_runtime_dir / "quorlin-e2e";
    }

    void make_runtime_dir()
    {
        m_runtime_dir = m_dir / "run";
        std::filesystem::create_directories(m_runtime_dir);
        std::filesystem::permissions(m_runtime_dir, std::filesystem::perms::owner_all);
    }

    std::string app_stderr() const { return m_dir.empty() ? "" : test_paths::read_file(m_dir / "stderr.txt"); }

    // The "text" of every request the fake server received, in order.
    std::vector<std::string> requested_texts() const
    {
        std::vector<std::string> texts;
        for (auto const& request : m_server->requests()) {
            auto body = nlohmann::json::parse(request.body, nullptr, false);
            texts.push_back(body.is_object() && body.contains("text") && body["text"].is_string()
                    ? body["text"].get<std::string>()
                    : "<no text in " + request.body.substr(0, 200) + ">");
        }
        return texts;
    }

    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 60s) const
    {
        return wait_until([&] { return m_server->requests().size() >= n; }, timeout);
    }

    XclipCopy& copy(std::string const& text)
    {
        auto log = m_dir / ("xclip-" + std::to_string(m_copies.size()) + ".log");
        auto started = XclipCopy::start(text, log);
        if (!started)
            throw std::runtime_error("could not start xclip");
        m_copies.push_back(std::move(started));
        return *m_copies.back();
    }

    // Waits until the copy has been read `reads` times, by the app as far
    // as xclip can tell: it counts the reads of every process.
    void wait_for_reads(XclipCopy const& copy, int reads)
    {
        ASSERT_TRUE(wait_until([&] { return copy.served() >= reads; }, 30s))
            << "the app read the copy " << copy.served() << " times, expected " << reads;
    }

    // Offers a text from this test's own clipboard owner `copies` times in
    // a row, each time waiting until the app has read it: after the second,
    // the cycle that took the first copy has ended.
    void offer_and_wait(std::string const& text, int copies)
    {
        for (int copy = 1; copy <= copies; ++copy) {
            ASSERT_TRUE(m_owner->offer(text)) << "could not take the clipboard";
            ASSERT_TRUE(wait_until([&] { return m_owner->reads_by(m_app->pid()) >= 1; }, 30s))
                << "the app did not read copy " << copy << " of the text";
        }
    }

    // Presses Esc with another X client in focus until that client gets
    // it: the app lets go of Esc as it falls idle, which can take a moment
    // after start-up or after a stop.
    void expect_escape_reaches_focused_program()
    {
        test_x11::FocusedWindow editor;
        ASSERT_TRUE(editor.ok());
        bool reached = false;
        for (auto const give_up = Clock::now() + test_deadline(10s); !reached && Clock::now() < give_up;) {
            ASSERT_NO_FATAL_FAILURE(press("Escape"));
            std::this_thread::sleep_for(200ms);
            reached = editor.take_escapes() > 0;
        }
        EXPECT_TRUE(reached) << "Esc never reached the program in focus while the app was idle";
    }

    void press(std::string const& keys)
    {
        ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << "xdotool key " << keys;
    }

    Shot shot() { return capture(m_display, m_window); }

    // Moves the window to the bottom-right corner: windows of other tests
    // open at the top-left one, and the page's buttons stay clear of them.
    void move_window_clear_of_others()
    {
        int const screen_width = DisplayWidth(m_display, DefaultScreen(m_display));
        int const screen_height = DisplayHeight(m_display, DefaultScreen(m_display));
        XMoveWindow(m_display, m_window, std::max(0, screen_width - 900), std::max(0, screen_height - 700));
        XRaiseWindow(m_display, m_window);
        XSync(m_display, False);
    }

    // Clicks the middle of a button seen on a screenshot of the window.
    void click(Rect const& button)
    {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, m_window, DefaultRootWindow(m_display), (button.x0 + button.x1) / 2,
            (button.y0 + button.y1) / 2, &x, &y, &child);
        XRaiseWindow(m_display, m_window);
        XSync(m_display, False);
        ASSERT_EQ(window_at(m_display, x, y), m_window) << "another window covers the button at " << x << "," << y;
        ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str()), 0);
    }

    // Polls screenshots until `done` holds for one; keeps the last one.
    bool wait_for_page(std::function<bool(Shot const&)> const& done, std::chrono::milliseconds timeout, Shot* last = nullptr)
    {
        Shot current;
        bool const ok = wait_until([&] {
            current = shot();
            return !current.empty() && done(current);
        }, timeout, 50ms);
        if (!ok && !current.empty()) {
            auto path = m_dir / ("unexpected-" + std::to_string(++m_saved_shots) + ".ppm");
            current.save_ppm(path);
            std::cout << "last screenshot: " << path << std::endl;
        }
        if (last)
            *last = std::move(current);
        return ok;
    }

    // Waits until the first request is being spoken: its word timings
    // arrived and the page highlights a word.
    void wait_until_speaking()
    {
        ASSERT_TRUE(wait_until([&] { return app_stderr().find(" word timings from API") != std::string::npos; }, 60s))
            << app_stderr();
        ASSERT_TRUE(wait_for_page([](Shot const& s) { return highlight_of(s) && icon_of(s) == Icon::Speaking; }, 30s))
            << "the page never showed speech";
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_runtime_dir;
    // The environment the app was started with.
    std::vector<std::string> m_app_env;
    // What the app is started through, if anything (a program that execs
    // its arguments, so that the app keeps its process id).
    std::vector<std::string> m_launcher;
    std::string m_direct_channel_section { "enabled = false\n" };
    Display* m_display { nullptr };
    Window m_window { 0 };
    FakeElevenLabs* m_server { nullptr };
    std::unique_ptr<Child> m_app;
    std::unique_ptr<TestClipboardOwner> m_owner;
    std::vector<std::unique_ptr<XclipCopy>> m_copies;
    int m_saved_shots { 0 };

private:
    std::optional<test_x11::SharedResourceLock> m_clipboard_lock;
    std::optional<test_x11::SharedResourceLock> m_keyboard_lock;
};

std::string speech10s()
{
    return test_paths::read_file(test_paths::fixture("speech10s.mp3"));
}

// Speech that plays on for longer than `window`, stretched for the machine,
// and the steps before it: a test that watches for nothing to happen while
// an item plays must not see the item end by itself. MP3 frames follow one
// another, so the ten seconds are repeated.
std::string speech_outlasting(std::chrono::milliseconds window)
{
    auto const needed = 3 * test_deadline(window) + std::chrono::seconds(10);
    std::string const once = speech10s();
    std::string mp3 = once;
    for (auto covered = std::chrono::milliseconds(std::chrono::seconds(10)); covered < needed;
         covered += std::chrono::seconds(10))
        mp3 += once;
    return mp3;
}

// ---------------------------------------------------------------------------
// Clipboard to speech

TEST_F(AppE2E, CopyIsSpokenOnceAsCleanedText)
{
    FakeElevenLabs server;
    ASSERT_NO_FATAL_FAILURE(start_app(server));

    std::string const tag = random_tag();
    std::string const copied = "# Notes " + tag + "\n\n- the **first**   point\n- see [the guide](guide.md) now\n"
                               "1. `code` and <b>bold</b> words\n";
    std::string const cleaned = "Notes " + tag + " the first point see the guide now code and bold words";

    copy(copied);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(requested_texts(), std::vector<std::string> { cleaned });
    auto const request = server.requests().front();
    EXPECT_EQ(request.header("xi-api-key").value_or(""), "testkey");
    ASSERT_TRUE(wait_until([&] { return app_stderr().find(" word timings from API") != std::string::npos; }, 30s));
    EXPECT_NE(app_stderr().find("TTS request: key_len=7, text_len=" + std::to_string(cleaned.size()) + "\n"),
        std::string::npos)
        << app_stderr();
    EXPECT_NE(app_stderr().find("Got " + std::to_string(word_count(cleaned)) + " word timings from API\n"),
        std::string::npos)
        << app_stderr();

    // The same text from another owner is not new; a different text after it is.
    ASSERT_NO_FATAL_FAILURE(offer_and_wait(copied, 2));
    std::string const next = words(6);
    copy(next);
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { cleaned, next }));
}

// ---------------------------------------------------------------------------
// One instance per user

TEST_F(AppE2E, SecondStartSaysSoAndLeavesBeforeItsWindow)
{
    FakeElevenLabs server;
    // The direct channel is off: the lock does not hang on it.
    ASSERT_NO_FATAL_FAILURE(start_app(server));

    auto const second_log = m_dir / "second-stderr.txt";
    auto second = Child::start({ (m_dir / "quorlin").string() }, m_app_env, -1, second_log);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] { return second->exited(); }, 60s))
        << "the second instance kept running:\n" << test_paths::read_file(second_log);
    ASSERT_TRUE(WIFEXITED(second->status())) << "ended by signal " << WTERMSIG(second->status());
    EXPECT_NE(WEXITSTATUS(second->status()), 0);
    EXPECT_EQ(test_paths::read_file(second_log), "Quorlin is already running\n");
    EXPECT_EQ(find_app_window(m_display, second->pid()), 0u);

    // Every copy is asked for once, by the first instance alone.
    std::string const first = words(5);
    copy(first);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    std::string const next = words(7);
    copy(next);
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { first, next }));
    EXPECT_FALSE(m_app->exited());
}

// The lock is a name the kernel keeps for the running app: where a second
// start looks for its runtime folder, what became of the first one's, and
// what files lie in it change nothing.
TEST_F(AppE2E, SecondStartIsRefusedWhateverTheRuntimeFolder)
{
    FakeElevenLabs server;
    // The direct channel is on, so that the first app's runtime folder holds
    // its socket and the socket's lock file.
    auto const socket = with_direct_channel();
    // A lock file linked elsewhere, as someone else may leave it: the first
    // start neither warns about it nor runs without its lock.
    auto const elsewhere = m_dir / "elsewhere";
    std::ofstream(elsewhere) << "keep me";
    std::filesystem::create_symlink(elsewhere, m_runtime_dir / "quorlin.instance.lock");
    ASSERT_NO_FATAL_FAILURE(start_app(server));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, test_deadline(30s))) << app_stderr();
    EXPECT_EQ(app_stderr().find("instance"), std::string::npos) << app_stderr();

    auto const other_runtime = m_dir / "other-run";
    std::filesystem::create_directory(other_runtime);
    std::filesystem::permissions(other_runtime, std::filesystem::perms::owner_all);
    auto with_runtime = [&](std::optional<std::filesystem::path> const& folder) {
        auto env = m_app_env;
        std::erase_if(env, [](std::string const& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
        if (folder)
            env.push_back("XDG_RUNTIME_DIR=" + folder->string());
        return env;
    };
    auto empty_first_runtime = [&] {
        for (auto const& entry : std::filesystem::directory_iterator(m_runtime_dir))
            std::filesystem::remove(entry.path());
    };
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::vector<std::string> env;
    };
    Case const cases[] = {
        { "the same runtime folder, its lock file linked elsewhere", [] { }, m_app_env },
        { "another XDG_RUNTIME_DIR", [] { }, with_runtime(other_runtime) },
        { "XDG_RUNTIME_DIR unset", [] { }, with_runtime(std::nullopt) },
        { "XDG_RUNTIME_DIR naming no folder", [] { }, with_runtime(m_dir / "no-such-folder") },
        { "the first one's runtime folder emptied meanwhile", empty_first_runtime, m_app_env },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto const log = m_dir / ("second-stderr-" + std::to_string(n++) + ".txt");
        auto second = Child::start({ (m_dir / "quorlin").string() }, c.env, -1, log);
        ASSERT_TRUE(second);
        if (!wait_until([&] { return second->exited(); }, test_deadline(20s))) {
            ADD_FAILURE() << "the second instance kept running:\n" << test_paths::read_file(log);
            continue;
        }
        EXPECT_TRUE(WIFEXITED(second->status()) && WEXITSTATUS(second->status()) == 1)
            << "wait status " << second->status();
        EXPECT_EQ(test_paths::read_file(log), "Quorlin is already running\n");
    }
    EXPECT_FALSE(m_app->exited()) << app_stderr();
    EXPECT_EQ(test_paths::read_file(elsewhere), "keep me");
}

// ---------------------------------------------------------------------------
// The key variables

// Neither key reaches a process the app starts. Where no session bus is
// named, the audio set-up has libdbus launch the bus helper, and a bus
// daemon started so outlives the app and passes its environment on to
// every service it starts.
TEST_F(AppE2E, KeysNeverReachTheSessionBusHelper)
{
    if (std::filesystem::exists("/usr/bin/dbus-launch"))
        GTEST_SKIP() << "the installed dbus-launch would be launched instead of the stand-in";
    // The stand-in saves its environment, one file per launch, and gives
    // no bus: the app goes on without one.
    auto const helper_dir = m_dir / "bus-helper";
    std::filesystem::create_directory(helper_dir);
    {
        std::ofstream script(helper_dir / "dbus-launch");
        script << "#!/bin/sh\ncd '" << helper_dir.string() << "' && env >env.$$.part && mv env.$$.part env.$$\nexit 1\n";
    }
    std::filesystem::permissions(helper_dir / "dbus-launch", std::filesystem::perms::owner_all);
    char const* path = std::getenv("PATH");
    ScopedEnv search_path("PATH", helper_dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::optional<std::string> bus_address;
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        bus_address = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    struct RestoreBusAddress {
        std::optional<std::string> const& saved;
        ~RestoreBusAddress()
        {
            if (saved)
                setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
        }
    } restore_bus_address { bus_address };

    std::string const anthropic_key = "sk-ant-e2e-9f3c1d";
    FakeElevenLabs server;
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::NotNeeded, { "ANTHROPIC_API_KEY=" + anthropic_key }));
    // The keys were read all the same.
    EXPECT_NE(app_stderr().find("ElevenLabs API key found (len=7)\n"), std::string::npos) << app_stderr();

    auto saved = [&] {
        std::vector<std::filesystem::path> files;
        for (auto const& entry : std::filesystem::directory_iterator(helper_dir)) {
            if (entry.path().filename().string().starts_with("env.") && entry.path().extension() != ".part")
                files.push_back(entry.path());
        }
        return files;
    };
    ASSERT_TRUE(wait_until([&] { return !saved().empty(); }, test_deadline(30s)))
        << "the stand-in bus helper was never launched:\n" << app_stderr();
    for (auto const& file : saved()) {
        SCOPED_TRACE(file.string());
        std::string const env = "\n" + test_paths::read_file(file);
        EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
        for (std::string const name : { "ELEVENLABS_API_KEY", "ANTHROPIC_API_KEY" })
            EXPECT_EQ(env.find("\n" + name + "="), std::string::npos) << name;
        for (std::string const& key : { std::string("testkey"), anthropic_key })
            EXPECT_EQ(env.find(key), std::string::npos) << key;
    }
}

// ---------------------------------------------------------------------------
// Direct channel

// Hands a text to the app's socket as another program of the user would:
// writes it, shuts down writing and waits until the app lets go.
bool send_to_socket(std::filesystem::path const& socket, std::string const& text)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0
        && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())
        && ::shutdown(fd, SHUT_WR) == 0;
    char byte;
    while (sent && ::recv(fd, &byte, 1, 0) > 0) { }
    ::close(fd);
    return sent;
}

TEST_F(AppE2E, DirectChannelMessageIsSpokenAsCleanedText)
{
    FakeElevenLabs server;
    auto const socket = with_direct_channel();
    ASSERT_NO_FATAL_FAILURE(start_app(server));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, 30s)) << app_stderr();
    // The start line names the socket that clients connect to.
    EXPECT_NE(app_stderr().find("direct-channel: listener starting on " + socket.string() + " (max_bytes=262144, "
                                "bypass_rewriter=false)\n"),
        std::string::npos)
        << app_stderr();

    std::string const tag = random_tag();
    std::string const sent = R"({"source": "e2e", "session": null, "text": "## Report )" + tag
        + R"(\n\n- the **first**   point\n- see [the guide](guide.md) now"})";
    std::string const cleaned = "Report " + tag + " the first point see the guide now";
    ASSERT_TRUE(send_to_socket(socket, sent));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(requested_texts(), std::vector<std::string> { cleaned });
    EXPECT_EQ(server.requests().front().header("xi-api-key").value_or(""), "testkey");

    // Raw text waits its turn behind the item being spoken.
    std::string const raw = words(5);
    ASSERT_TRUE(send_to_socket(socket, raw));
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { cleaned, raw }));
}

TEST_F(AppE2E, DirectChannelSocketGoesWithTheProcess)
{
    struct Case {
        char const* name;
        int ending; // the signal; 0: the window is closed
        // Another program's listening socket is renamed over the path first:
        // that file is theirs and stays.
        bool replaced;
        // Started with hang-ups ignored: a SIGHUP is ignored, and a SIGTERM
        // after it ends the program.
        bool nohup;
    };
    Case const cases[] = {
        { "SIGINT", SIGINT, false, false },
        { "SIGTERM", SIGTERM, false, false },
        { "SIGHUP", SIGHUP, false, false },
        { "window closed", 0, false, false },
        { "replaced, then SIGTERM", SIGTERM, true, false },
        { "SIGHUP under nohup, then SIGTERM", SIGTERM, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeElevenLabs server;
        auto const socket = with_direct_channel();
        m_launcher = c.nohup ? std::vector<std::string> { "nohup" } : std::vector<std::string> {};
        ASSERT_NO_FATAL_FAILURE(start_app(server));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, test_deadline(30s))) << app_stderr();
        int other = -1;
        struct stat theirs {};
        if (c.replaced) {
            auto const elsewhere = socket.parent_path() / "other-program";
            other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, elsewhere.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(other, 16), 0);
            ASSERT_EQ(::lstat(elsewhere.c_str(), &theirs), 0);
            ASSERT_EQ(::rename(elsewhere.c_str(), socket.c_str()), 0);
            std::string const line = "direct-channel: " + socket.string() + " was removed or replaced: listening anew\n";
            EXPECT_TRUE(wait_until([&] { return app_stderr().find(line) != std::string::npos; }, test_deadline(30s)))
                << app_stderr();
        }
        if (c.nohup) {
            kill(m_app->pid(), SIGHUP);
            // Still there to take a message after the hang-up.
            ASSERT_TRUE(send_to_socket(socket, "after the hang-up")) << app_stderr();
            ASSERT_TRUE(wait_until([&] { return m_app->exited() || !server.requests().empty(); }, test_deadline(60s)));
            ASSERT_FALSE(m_app->exited()) << "wait status " << m_app->status();
        }
        if (c.ending) {
            kill(m_app->pid(), c.ending);
        } else {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = m_window;
            event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_display, m_window, False, NoEventMask, &event);
            XFlush(m_display);
        }
        ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, test_deadline(30s))) << "the app did not end";
        if (c.ending) {
            EXPECT_TRUE(WIFSIGNALED(m_app->status()) && WTERMSIG(m_app->status()) == c.ending)
                << "wait status " << m_app->status();
        } else {
            EXPECT_TRUE(WIFEXITED(m_app->status()) && WEXITSTATUS(m_app->status()) == 0)
                << "wait status " << m_app->status();
        }
        if (c.replaced) {
            struct stat after {};
            EXPECT_EQ(::lstat(socket.c_str(), &after), 0) << "the app removed another program's socket file";
            EXPECT_EQ(after.st_ino, theirs.st_ino);
            ::close(other);
            std::filesystem::remove(socket);
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)))
                << "the socket file outlived the app";
        }
        m_app.reset();
    }
}

// A second signal that arrives while the first one's handler runs (as
// `timeout` sends them, or a user pressing Ctrl+C twice) still leaves no
// socket file behind.
TEST_F(AppE2E, DirectChannelSocketGoesWithTheProcessOnRepeatedSignals)
{
    enum class Sending {
        // Two kill calls, one straight after the other.
        TwoInARow,
        // The process is stopped, each of its threads is sent one of its
        // own, and the process goes on: the threads take them at once.
        OnePerThread,
    };
    struct Case {
        char const* name;
        Sending sending;
    };
    Case const cases[] = {
        { "two SIGTERMs in a row, 1", Sending::TwoInARow },
        { "two SIGTERMs in a row, 2", Sending::TwoInARow },
        { "a SIGTERM to every thread, 1", Sending::OnePerThread },
        { "a SIGTERM to every thread, 2", Sending::OnePerThread },
        { "a SIGTERM to every thread, 3", Sending::OnePerThread },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeElevenLabs server;
        auto const socket = with_direct_channel();
        ASSERT_NO_FATAL_FAILURE(start_app(server));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, test_deadline(30s))) << app_stderr();
        pid_t const pid = m_app->pid();
        if (c.sending == Sending::TwoInARow) {
            kill(pid, SIGTERM);
            kill(pid, SIGTERM);
        } else {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            int stopped = 0;
            ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(stopped)) << "wait status " << stopped;
            int sent = 0;
            for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
                pid_t const tid = std::stoi(task.path().filename().string());
                sent += syscall(SYS_tgkill, pid, tid, SIGTERM) == 0;
            }
            EXPECT_GT(sent, 1);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        }
        ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, test_deadline(30s))) << "the app did not end";
        EXPECT_TRUE(WIFSIGNALED(m_app->status()) && WTERMSIG(m_app->status()) == SIGTERM)
            << "wait status " << m_app->status();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)))
            << "the socket file outlived the app";
        m_app.reset();
    }
}

TEST_F(AppE2E, CopiesBySuppressedOwnerAreIgnored)
{
    FakeElevenLabs server;
    // Written in another case than the path /usr/bin/xclip: the match ignores case.
    ASSERT_NO_FATAL_FAILURE(start_app(server, "suppressed_owners = [\"XClip\"]"));

    std::string const text = words(5);
    auto& suppressed = copy(text);
    // A copy that got through would be requested right after its read.
    ASSERT_NO_FATAL_FAILURE(wait_for_reads(suppressed, 1));
    std::this_thread::sleep_for(test_deadline(1s));
    EXPECT_TRUE(server.requests().empty());
    suppressed.end();

    // The very same text from another program is spoken.
    ASSERT_TRUE(m_owner->offer(text));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(requested_texts(), std::vector<std::string> { text });
}

TEST_F(AppE2E, TwoMebibyteCopyArrivesWhole)
{
    FakeElevenLabs server;
    // The default answer would align two million characters; a short one
    // is enough here.
    server.set_response(FakeElevenLabs::Response { 200, FakeElevenLabs::default_body("ok", server.audio(), 1.0) });
    ASSERT_NO_FATAL_FAILURE(start_app(server));

    // Plain words on lines of ten, with doubled spaces here and there:
    // cleaning only joins the lines and collapses the spaces.
    static char const* const pool[] = { "amber", "brook", "cedar", "dune", "ember", "fjord", "grove", "heath",
        "islet", "juniper", "knoll", "lagoon", "meadow" };
    std::string copied;
    std::string cleaned;
    std::size_t constexpr size = 2 * 1024 * 1024;
    copied.reserve(size + 64);
    cleaned.reserve(size);
    copied += random_tag();
    cleaned += copied;
    for (std::size_t i = 1; copied.size() < size; ++i) {
        std::string const word = pool[(i * 7) % 13];
        copied += i % 10 == 0 ? "\n" : i % 17 == 0 ? "  " : " ";
        cleaned += ' ';
        copied += word;
        cleaned += word;
    }
    ASSERT_GE(copied.size(), size);

    // FIXME: when a read gives up on a transfer that xclip has begun (its
    // 30 ms answer bound or its chunk bounds pass on a loaded machine), xclip,
    // which serves one transfer at a time, waits for that reader for ever and
    // the copy is never read. A fresh xclip is a new copy of the same text.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto& made = copy(copied);
        if (wait_for_requests(1, 30s))
            break;
        std::cout << "copy " << attempt << " was not read whole (xclip answered " << made.served()
                  << " reads); copying again" << std::endl;
        made.end();
    }
    ASSERT_TRUE(wait_for_requests(1, 1s)) << app_stderr();
    auto const texts = requested_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), cleaned.size());
    auto const mismatch = std::mismatch(texts[0].begin(), texts[0].end(), cleaned.begin(), cleaned.end());
    EXPECT_TRUE(texts[0] == cleaned) << "first difference at byte " << (mismatch.first - texts[0].begin());
}

// A large text left on the clipboard is not fetched again on every cycle;
// each new copy still is, also when the same program copies again.
TEST_F(AppE2E, LargeCopiesFromTheSameProgramAreEachSpoken)
{
    FakeElevenLabs server;
    // The default answer would align every character; a short one is enough.
    server.set_response(FakeElevenLabs::Response { 200, FakeElevenLabs::default_body("ok", server.audio(), 1.0) });
    ASSERT_NO_FATAL_FAILURE(start_app(server));

    std::vector<std::string> copied;
    auto large = [] { return words(16 * 1024); };
    // One program copies twice from the same window.
    for (int i = 0; i < 2; ++i) {
        copied.push_back(large());
        ASSERT_TRUE(m_owner->offer(copied.back())) << "could not take the clipboard";
        ASSERT_TRUE(wait_for_requests(copied.size())) << app_stderr();
    }
    // A copy by one xclip, then by another one.
    for (int i = 0; i < 2; ++i) {
        copied.push_back(large());
        copy(copied.back());
        ASSERT_TRUE(wait_for_requests(copied.size())) << app_stderr();
    }
    EXPECT_TRUE(requested_texts() == copied);
    EXPECT_EQ(requested_texts().size(), copied.size());
}

// ---------------------------------------------------------------------------
// Hotkeys

TEST_F(AppE2E, HotkeyWhileIdleTurnsMonitoringOffAndOn)
{
    FakeElevenLabs server;
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::Needed));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Monitoring; }, 30s));

    ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+s"));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Dim; }, 10s))
        << "monitoring did not turn off";

    // While monitoring is off the poller does not even read the clipboard.
    std::string const text = words(5);
    ASSERT_TRUE(m_owner->offer(text));
    std::this_thread::sleep_for(test_deadline(1500ms));
    EXPECT_EQ(m_owner->reads_by(m_app->pid()), 0);
    EXPECT_TRUE(server.requests().empty());

    // Back on, the copy is still on the clipboard and new: it is spoken.
    ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+s"));
    EXPECT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) != Icon::Dim; }, 10s))
        << "monitoring did not turn on";
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(requested_texts(), std::vector<std::string> { text });
}

TEST_F(AppE2E, HotkeyWhileSpeakingStopsSpeech)
{
    FakeElevenLabs server(speech10s());
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::Needed));

    std::string const first = words(20);
    copy(first);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());
    std::string const second = words(4);
    ASSERT_NO_FATAL_FAILURE(offer_and_wait(second, 2));

    // The stop ends the current item only: the waiting one starts at once,
    // long before the ~12 s of the first would have run out.
    auto const pressed = Clock::now();
    ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+s"));
    ASSERT_TRUE(wait_for_requests(2, 30s)) << app_stderr();
    auto const stopped_after = ms_since(pressed);
    std::cout << "next item requested " << stopped_after << " ms after the hotkey" << std::endl;
    EXPECT_LT(stopped_after, 6000) << "the hotkey did not stop the speech";
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { first, second }));

    // Monitoring stayed on: a new copy is read.
    ASSERT_NO_FATAL_FAILURE(offer_and_wait(words(3), 1));
}

TEST_F(AppE2E, EscClearsQueueAndStops)
{
    FakeElevenLabs server(speech10s());
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::Needed));

    // Idle, Esc belongs to the program in focus.
    ASSERT_NO_FATAL_FAILURE(expect_escape_reaches_focused_program());

    std::string const first = words(20);
    copy(first);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(offer_and_wait(words(4), 2));

    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    EXPECT_TRUE(wait_for_page([](Shot const& s) { return !highlight_of(s) && icon_of(s) == Icon::Monitoring; }, 10s))
        << "the speech did not stop";
    // The worker would take a waiting item within about 50 ms.
    std::this_thread::sleep_for(test_deadline(1500ms));
    EXPECT_EQ(requested_texts(), std::vector<std::string> { first });
    // Idle again: Esc is given back.
    ASSERT_NO_FATAL_FAILURE(expect_escape_reaches_focused_program());

    std::string const after = words(4);
    copy(after);
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { first, after }));
}

TEST_F(AppE2E, UnparsableHotkeyLeavesOnlyEsc)
{
    constexpr auto nothing_happens_within = std::chrono::milliseconds(1500);
    FakeElevenLabs server(speech_outlasting(nothing_happens_within));
    ASSERT_NO_FATAL_FAILURE(start_app(server, "hotkey = \"Hyper+S\"", Hotkeys::Needed));
    EXPECT_NE(app_stderr().find("Warning: no valid hotkey configured\n"), std::string::npos) << app_stderr();

    std::string const first = words(20);
    copy(first);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());
    ASSERT_NO_FATAL_FAILURE(offer_and_wait(words(4), 2));

    // Ctrl+Shift+S is nobody's: the speech goes on and the queue waits.
    ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+s"));
    std::this_thread::sleep_for(test_deadline(nothing_happens_within));
    EXPECT_EQ(requested_texts(), std::vector<std::string> { first });
    Icon const icon = icon_of(shot());
    EXPECT_EQ(icon, Icon::Speaking) << "the status icon shows " << icon_name(icon);

    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    EXPECT_TRUE(wait_for_page([](Shot const& s) { return !highlight_of(s) && icon_of(s) == Icon::Monitoring; }, 10s))
        << "Esc did not stop the speech";
    std::string const after = words(4);
    copy(after);
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(requested_texts(), (std::vector<std::string> { first, after }));
}

// A configured hotkey the app cannot have is named in the status label the
// window starts with ("hotkey not available: {reason}", some sixty
// characters and more), in place of the usual start-up text, which ends far
// sooner; stderr warns as before.
TEST_F(AppE2E, AHotkeyThatCannotBeUsedIsNamedInTheWindow)
{
    FakeElevenLabs server(speech10s());
    struct Case {
        char const* name;
        char const* config;
        bool held_elsewhere;
        char const* warning; // nullptr: the hotkey works
    };
    Case const cases[] = {
        { "free", "", false, nullptr },
        { "a typo", "hotkey = \"Ctrl+Shft+S\"", false, "Warning: unknown modifier 'Shft' in hotkey 'Ctrl+Shft+S'\n" },
        { "held by another program", "", true,
            "Warning: could not register hotkey: HotKey Ctrl+Shift+S already registered by another program\n" },
    };
    // "Watching clipboard... (TTS ready)" ends near x = 290, "Starting..."
    // near 120, the named problem beyond 550.
    constexpr int usual_end = 420;
    KeyCode const s_key = XKeysymToKeycode(m_display, XK_s);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held_elsewhere) {
            XGrabKey(m_display, s_key, ControlMask | ShiftMask, DefaultRootWindow(m_display), False, GrabModeAsync,
                GrabModeAsync);
            XSync(m_display, False);
        }
        ASSERT_NO_FATAL_FAILURE(start_app(server, c.config, c.warning ? Hotkeys::NotNeeded : Hotkeys::Needed));
        std::optional<int> end;
        if (c.warning) {
            EXPECT_NE(app_stderr().find(c.warning), std::string::npos) << app_stderr();
            EXPECT_TRUE(wait_for_page([&](Shot const& s) {
                end = status_label_end(s);
                return end && *end > usual_end;
            }, test_deadline(30s))) << "the label ends at " << end.value_or(-1);
        } else {
            EXPECT_EQ(app_stderr().find("hotkey"), std::string::npos) << app_stderr();
            // The usual label, once the page has it, stays the usual one.
            EXPECT_TRUE(wait_for_page([&](Shot const& s) {
                end = status_label_end(s);
                return end && *end > 200;
            }, test_deadline(30s))) << "the label ends at " << end.value_or(-1);
            EXPECT_LT(end.value_or(-1), usual_end);
        }
        if (c.held_elsewhere) {
            XUngrabKey(m_display, s_key, ControlMask | ShiftMask, DefaultRootWindow(m_display));
            XSync(m_display, False);
        }
        // The next case starts its own app from the same folder.
        kill_children_of(m_app->pid());
        m_app->kill_now();
    }
}

// ---------------------------------------------------------------------------
// The page

TEST_F(AppE2E, PageFollowsSpeechAndItsButtonsAct)
{
    FakeElevenLabs server(speech10s());
    ASSERT_NO_FATAL_FAILURE(start_app(server));

    move_window_clear_of_others();

    copy(words(20));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());

    // The highlight walks through the text with the audio.
    auto const walked_from = highlight_of(shot());
    ASSERT_TRUE(walked_from) << "no highlight while speaking";
    Shot after;
    ASSERT_TRUE(wait_for_page([&](Shot const& s) { auto h = highlight_of(s); return h && *h != *walked_from; }, 10s, &after))
        << "the highlight stayed on " << *walked_from;

    auto const buttons = buttons_of(after);
    ASSERT_EQ(buttons.size(), 3u) << "expected Clear queue, Stop and Pause in the status bar";
    Rect const pause = buttons[2];
    Rect const stop = buttons[1];
    EXPECT_TRUE(button_enabled(after, pause));
    EXPECT_TRUE(button_enabled(after, stop));

    // Pause holds the highlight where it is.
    ASSERT_NO_FATAL_FAILURE(click(pause));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Dim; }, 10s)) << "Pause did not pause";
    Shot paused = shot();
    std::this_thread::sleep_for(test_deadline(1000ms));
    Shot still_paused = shot();
    auto const held_at = highlight_of(paused);
    ASSERT_TRUE(held_at) << "no highlight while paused";
    EXPECT_TRUE(paused.same_in(still_paused, text_area)) << "the text area changed while paused";

    // The same button resumes, and the highlight walks on.
    ASSERT_NO_FATAL_FAILURE(click(pause));
    EXPECT_TRUE(wait_for_page([&](Shot const& s) { auto h = highlight_of(s); return h && *h != *held_at; }, 10s))
        << "the highlight did not move on after resuming";

    // Stop ends the speech: no highlight, the clipboard icon, Stop disabled.
    ASSERT_NO_FATAL_FAILURE(click(stop));
    Shot ended;
    EXPECT_TRUE(wait_for_page(
        [](Shot const& s) { return !highlight_of(s) && icon_of(s) == Icon::Monitoring; }, 10s, &ended))
        << "Stop did not end the speech";
    if (!ended.empty()) {
        EXPECT_FALSE(button_enabled(ended, stop));
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// Sound output libraries may catch these signals for an event loop of their
// own that this program never reads.
TEST_F(AppE2E, InterruptAndTerminateEndProcessAfterItSpoke)
{
    for (int const signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(signal));
        FakeElevenLabs server(speech10s());
        ASSERT_NO_FATAL_FAILURE(start_app(server));
        copy(words(4));
        ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
        ASSERT_NO_FATAL_FAILURE(wait_until_speaking());

        kill(m_app->pid(), signal);
        ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, 30s)) << "the app ignored the signal";
        EXPECT_TRUE(WIFSIGNALED(m_app->status()) && WTERMSIG(m_app->status()) == signal)
            << "wait status " << m_app->status();
    }
}

TEST_F(AppE2E, ClosingWindowWhileSpeakingEndsProcess)
{
    FakeElevenLabs server(speech10s());
    ASSERT_NO_FATAL_FAILURE(start_app(server));
    copy(words(20));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());

    // What a window manager sends when the user clicks the close button.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = m_window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    auto const sent = Clock::now();
    XSendEvent(m_display, m_window, False, NoEventMask, &event);
    XFlush(m_display);

    // About ten seconds of speech are left; the process must not wait for them.
    ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, 30s, 5ms)) << "the app did not end";
    auto const ended_after = ms_since(sent);
    std::cout << "process ended " << ended_after << " ms after the close request" << std::endl;
    EXPECT_LT(ended_after, 6000);
    ASSERT_TRUE(WIFEXITED(m_app->status())) << "ended by signal " << WTERMSIG(m_app->status());
    EXPECT_EQ(WEXITSTATUS(m_app->status()), 0);
}

// ---------------------------------------------------------------------------
// What the app leaves behind and hands on

// The processes below `pid` (children, their children and so on), each with
// its command name.
std::vector<std::pair<pid_t, std::string>> descendants_of(pid_t pid)
{
    std::vector<std::pair<pid_t, std::string>> all; // pid, name
    std::vector<pid_t> parents;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string const name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string const stat = test_paths::read_file(entry.path() / "stat");
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        // After the name: " S ppid ..."
        all.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
        parents.push_back(std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1));
    }
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> frontier { pid };
    while (!frontier.empty()) {
        pid_t const parent = frontier.back();
        frontier.pop_back();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (parents[i] == parent) {
                found.push_back(all[i]);
                frontier.push_back(all[i].first);
            }
        }
    }
    return found;
}

TEST_F(AppE2E, KeysStayInTheAppAndOutOfTheWebViewsProcesses)
{
    FakeElevenLabs server;
    std::string const anthropic_key = "sk-ant-env-" + random_tag();
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::NotNeeded, { "ANTHROPIC_API_KEY=" + anthropic_key }));

    // The web view's helpers run once the page is up.
    std::vector<std::pair<pid_t, std::string>> helpers;
    ASSERT_TRUE(wait_until([&] {
        helpers = descendants_of(m_app->pid());
        return std::any_of(helpers.begin(), helpers.end(), [](auto const& p) { return p.second.starts_with("WebKitWebProces"); });
    }, 60s)) << "no web process under the app";
    int web_processes = 0;
    for (auto const& [pid, name] : helpers) {
        SCOPED_TRACE(name + " " + std::to_string(pid));
        web_processes += name.starts_with("WebKitWebProces");
        std::string const environ_text = test_paths::read_file("/proc/" + std::to_string(pid) + "/environ");
        EXPECT_FALSE(environ_text.empty());
        EXPECT_EQ(environ_text.find("ELEVENLABS_API_KEY"), std::string::npos);
        EXPECT_EQ(environ_text.find("ANTHROPIC_API_KEY"), std::string::npos);
        EXPECT_EQ(environ_text.find(anthropic_key), std::string::npos);
        EXPECT_EQ(environ_text.find("=testkey"), std::string::npos);
    }
    EXPECT_GE(web_processes, 1);

    // The app itself read the key before it let the variable go.
    copy(words(5));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(server.requests().front().header("xi-api-key").value_or(""), "testkey");
}

// Every file and folder below `root`, as paths relative to it.
std::vector<std::string> tree_of(std::filesystem::path const& root)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        found.push_back(std::filesystem::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(AppE2E, ARunLeavesNothingInTheHomeAndDataFolders)
{
    FakeElevenLabs server;
    std::filesystem::path const home = m_dir / "home";
    std::vector<std::string> env;
    std::vector<std::filesystem::path> folders;
    for (auto const& [variable, folder] : std::vector<std::pair<std::string, std::string>> { { "HOME", "home" },
             { "XDG_DATA_HOME", "home/.local/share" }, { "XDG_CACHE_HOME", "home/.cache" },
             { "XDG_CONFIG_HOME", "home/.config" }, { "XDG_STATE_HOME", "home/.local/state" } }) {
        std::filesystem::create_directories(m_dir / folder);
        env.push_back(variable + "=" + (m_dir / folder).string());
    }
    auto const before = tree_of(home);
    ASSERT_NO_FATAL_FAILURE(start_app(server, "", Hotkeys::NotNeeded, env));

    copy(words(8));
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    ASSERT_TRUE(wait_until([&] { return app_stderr().find(" word timings from API") != std::string::npos; }, 60s))
        << app_stderr();
    // The item has been spoken once the page is back to watching the clipboard.
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Monitoring; }, 60s));

    // The user closes the window.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = m_window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, m_window, False, NoEventMask, &event);
    XFlush(m_display);
    ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, 30s)) << "the app did not end";

    EXPECT_EQ(tree_of(home), before);
    auto const beside = tree_of(m_dir);
    EXPECT_TRUE(std::find(beside.begin(), beside.end(), "config.toml") != beside.end());
}

// ---------------------------------------------------------------------------
// The rewriter

class RewriterE2E : public AppE2E {
protected:
    static constexpr char const* anthropic_key = "sk-ant-e2e-secret-4f9c2a";

    void start_rewriting_app(FakeElevenLabs& tts, FakeAnthropic& anthropic)
    {
        ASSERT_NO_FATAL_FAILURE(start_app(tts, "[llm_rewriter]\nenabled = true", Hotkeys::NotNeeded,
            { std::string("ANTHROPIC_API_KEY=") + anthropic_key, "QUORLIN_ANTHROPIC_BASE_URL=" + anthropic.base_url() }));
    }

    // A one-line diagram, so that the cleaned text is the copied text.
    static std::string diagram(std::string const& tag, std::size_t pad_to = 0)
    {
        std::string text = "Browser " + tag + " \xE2\x94\x80\xE2\x94\x80\xE2\x86\x92 Proxy \xE2\x94\x82 Cache";
        while (text.size() < pad_to)
            text += pad_to - text.size() >= 2 ? " x" : "x";
        return text;
    }

    void expect_no_key_in_stderr()
    {
        std::string const out = app_stderr();
        EXPECT_EQ(out.find(anthropic_key), std::string::npos) << out;
        EXPECT_EQ(out.find("testkey"), std::string::npos) << out;
    }
};

TEST_F(RewriterE2E, DiagramIsRewrittenThenServedFromTheCache)
{
    FakeElevenLabs tts;
    FakeAnthropic anthropic;
    anthropic.set_script(FakeAnthropic::answer({ "A browser talks ", "to a proxy in front of a cache." }));
    ASSERT_NO_FATAL_FAILURE(start_rewriting_app(tts, anthropic));

    // A diagram: its request reaches the service byte for byte, and the
    // rewrite is what is spoken.
    std::string const first = diagram(random_tag());
    copy(first);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    auto const requests = anthropic.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    LlmRewriter defaults;
    defaults.anthropic_api_key = anthropic_key;
    std::string const body = anthropic_request_body(defaults, first);
    EXPECT_EQ(nlohmann::json::parse(body)["system"].get<std::string>().size(), 641u);
    EXPECT_EQ(request.body, body);
    EXPECT_TRUE(request.raw.starts_with("POST /v1/messages HTTP/1.1\r\n")) << request.raw;
    std::size_t const key_at = request.raw.find(std::string("\r\nx-api-key: ") + anthropic_key + "\r\n");
    std::size_t const version_at = request.raw.find("\r\nanthropic-version: 2023-06-01\r\n");
    std::size_t const type_at = request.raw.find("\r\ncontent-type: application/json\r\n");
    ASSERT_NE(key_at, std::string::npos) << request.raw.substr(0, request.raw.find("\r\n\r\n"));
    EXPECT_LT(key_at, version_at);
    EXPECT_LT(version_at, type_at);
    EXPECT_NE(type_at, std::string::npos);
    EXPECT_EQ(requested_texts(), std::vector<std::string> { "A browser talks to a proxy in front of a cache." });

    // A text without a trigger goes straight to ElevenLabs.
    std::string const plain = words(5);
    copy(plain);
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_EQ(anthropic.requests().size(), 1u);

    // The same diagram again, later: spoken from the cache, untrimmed.
    copy(first);
    ASSERT_TRUE(wait_for_requests(3)) << app_stderr();
    EXPECT_EQ(anthropic.requests().size(), 1u);
    EXPECT_EQ(requested_texts(),
        (std::vector<std::string> { "A browser talks to a proxy in front of a cache.", plain,
            "A browser talks to a proxy in front of a cache." }));
    expect_no_key_in_stderr();
}

TEST_F(RewriterE2E, FailedRewriteFallsBackAndLongDiagramsStream)
{
    FakeElevenLabs tts;
    FakeAnthropic anthropic;
    anthropic.set_script(FakeAnthropic::Script { 500, { { R"({"type":"error","error":{"type":"api_error"}})", {} } } });
    ASSERT_NO_FATAL_FAILURE(start_rewriting_app(tts, anthropic));

    // The service fails: the line, and the text as it came in is spoken.
    std::string const failing = diagram(random_tag());
    copy(failing);
    ASSERT_TRUE(wait_for_requests(1)) << app_stderr();
    EXPECT_EQ(requested_texts(), std::vector<std::string> { failing });
    std::string const out = app_stderr();
    EXPECT_NE(out.find("Anthropic HTTP 500 body: {\"type\":\"error\",\"error\":{\"type\":\"api_error\"}}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("speak_rewritten_full: rewrite failed (anthropic http error: status 500: "
                       "{\"type\":\"error\",\"error\":{\"type\":\"api_error\"}}), falling back\n"),
        std::string::npos)
        << out;

    // A long diagram is spoken sentence by sentence while its stream is open.
    anthropic.set_script(FakeAnthropic::answer(
        { "The browser sends every request to the proxy. ", "The proxy answers from its cache when it can. ",
            "Otherwise it asks the origin." },
        800ms));
    copy(diagram(random_tag(), 600));
    ASSERT_TRUE(wait_for_requests(2)) << app_stderr();
    EXPECT_FALSE(anthropic.answer_ended_at(1).has_value()) << "the first sentence waited for the whole answer";
    ASSERT_TRUE(wait_for_requests(3)) << app_stderr();
    EXPECT_FALSE(anthropic.answer_ended_at(1).has_value()) << "the second sentence waited for the whole answer";
    ASSERT_TRUE(wait_for_requests(4)) << app_stderr();
    EXPECT_EQ(requested_texts(),
        (std::vector<std::string> { failing, "The browser sends every request to the proxy.",
            "The proxy answers from its cache when it can.", "Otherwise it asks the origin." }));
    expect_no_key_in_stderr();
}

// One session of every kind of input, ended by SIGTERM. A sanitizer build of
// the app checks for leaks before the signal ends it; any report of the
// address, leak or undefined-behaviour checkers fails the test.
TEST_F(RewriterE2E, WholeSessionEndsByTerminateWithoutSanitizerReport)
{
    FakeElevenLabs tts(speech10s());
    FakeAnthropic anthropic;
    anthropic.set_script(FakeAnthropic::answer({ "A browser talks to a proxy. ", "The proxy keeps a cache." }));
    auto const socket = with_direct_channel();
    ASSERT_NO_FATAL_FAILURE(start_app(tts, "[llm_rewriter]\nenabled = true", Hotkeys::Needed,
        { std::string("ANTHROPIC_API_KEY=") + anthropic_key, "QUORLIN_ANTHROPIC_BASE_URL=" + anthropic.base_url() }));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, 30s)) << app_stderr();
    move_window_clear_of_others();
    std::size_t expected = 0;

    // A copy, paused, resumed and stopped from the page.
    copy(words(20));
    ASSERT_TRUE(wait_for_requests(++expected)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());
    auto const buttons = buttons_of(shot());
    ASSERT_EQ(buttons.size(), 3u) << "expected Clear queue, Stop and Pause in the status bar";
    ASSERT_NO_FATAL_FAILURE(click(buttons[2]));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Dim; }, 20s)) << "Pause did not pause";
    ASSERT_NO_FATAL_FAILURE(click(buttons[2]));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return icon_of(s) == Icon::Speaking; }, 20s)) << "no resume";
    ASSERT_NO_FATAL_FAILURE(click(buttons[1]));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return !highlight_of(s) && icon_of(s) == Icon::Monitoring; }, 20s))
        << "Stop did not end the speech";

    // Socket messages, JSON and raw, then Esc over the speech and the queue:
    // the raw ones are never spoken.
    ASSERT_TRUE(send_to_socket(socket, R"({"source": "e2e", "text": "## Socket\n\n- the **first** point"})"));
    ASSERT_TRUE(wait_for_requests(++expected)) << app_stderr();
    ASSERT_TRUE(send_to_socket(socket, words(6)));
    ASSERT_TRUE(send_to_socket(socket, words(7)));
    ASSERT_NO_FATAL_FAILURE(wait_until_speaking());
    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    ASSERT_TRUE(wait_for_page([](Shot const& s) { return !highlight_of(s) && icon_of(s) == Icon::Monitoring; }, 20s))
        << "Esc did not stop the speech";

    // A diagram rewritten whole, a long one rewritten in a stream, one whose
    // rewrite fails, and a large copy.
    copy(diagram(random_tag()));
    ASSERT_TRUE(wait_for_requests(++expected)) << app_stderr();
    copy(diagram(random_tag(), 600));
    expected += 2;
    ASSERT_TRUE(wait_for_requests(expected)) << app_stderr();
    anthropic.set_script(FakeAnthropic::Script { 500, { { R"({"type":"error","error":{"type":"api_error"}})", {} } } });
    copy(diagram(random_tag()));
    ASSERT_TRUE(wait_for_requests(++expected)) << app_stderr();
    std::string large;
    while (large.size() < 300'000)
        large += "Paragraph " + std::to_string(large.size()) + " of a long **copy** with `code` in it.\n\n";
    copy(large);
    ASSERT_TRUE(wait_for_requests(++expected, 120s)) << app_stderr();
    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    ASSERT_NO_FATAL_FAILURE(offer_and_wait(words(3), 1));

    kill(m_app->pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return m_app->exited(); }, 120s)) << "the app ignored SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(m_app->status()) && WTERMSIG(m_app->status()) == SIGTERM)
        << "wait status " << m_app->status() << "\n" << app_stderr();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << "the socket file outlived the app";
    std::string const out = app_stderr();
    for (char const* report : { "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:" })
        EXPECT_EQ(out.find(report), std::string::npos) << out;
    expect_no_key_in_stderr();
}

}

// ---------------------------------------------------------------------------
// The display going away

// An X server of the test's own, so that it can be taken away under the app.
class PrivateXServer {
public:
    PrivateXServer()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_t const parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(fds[1], 3);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c = 0;
        pollfd ready { fds[0], POLLIN, 0 };
        while (m_pid > 0 && poll(&ready, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }

    ~PrivateXServer() { stop(); }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Empty when the server did not start.
    std::string const& display() const { return m_display; }

private:
    pid_t m_pid { -1 };
    std::string m_display;
};

TEST(AppDisplayLoss, EndsWithStatusOneAndSaysSo)
{
    if (!have_program("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    std::string const isolated = test_isolation::enter_own_network();
    ASSERT_TRUE(isolated.empty()) << "no network namespace of this test's own: " << isolated;
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    FakeElevenLabs tts;
    auto const dir = test_paths::make_temp_dir("quorlin-e2e-display");
    std::filesystem::copy_file(test_paths::quorlin_binary(), dir / "quorlin");
    // The direct channel serves a socket in a runtime folder of this test's own.
    auto const runtime = dir / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto const socket = runtime / "quorlin-e2e-display";
    {
        std::ofstream out(dir / "config.toml", std::ios::binary);
        out << "[direct_channel]\npipe_name = '\\\\.\\pipe\\quorlin-e2e-display'\n";
    }
    auto env = environment_without({ "DISPLAY", "ELEVENLABS_API_KEY", "ELEVENLABS_VOICE_ID", "ANTHROPIC_API_KEY",
        "QUORLIN_ELEVENLABS_BASE_URL", "QUORLIN_DIRECT_CHANNEL", "SDL_AUDIODRIVER", "GDK_BACKEND" });
    env.push_back("DISPLAY=" + server.display());
    env.push_back("ELEVENLABS_API_KEY=testkey");
    env.push_back("QUORLIN_ELEVENLABS_BASE_URL=" + tts.base_url());
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("GDK_BACKEND=x11");
    std::erase_if(env, [](std::string const& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    auto const log = dir / "stderr.txt";
    auto app = Child::start({ (dir / "quorlin").string() }, env, -1, log);
    ASSERT_TRUE(app);
    // Running: its set-up step has started the worker and the poller.
    ASSERT_TRUE(wait_until([&] { return test_paths::read_file(log).find("speech-worker: started") != std::string::npos
                                     || app->exited(); },
        90s));
    ASSERT_FALSE(app->exited()) << test_paths::read_file(log);
    // And its page is shown, so that WebKit's helper processes are past
    // their own start-up (one that is still connecting complains apart).
    {
        install_error_handler();
        Display* display = XOpenDisplay(server.display().c_str());
        ASSERT_NE(display, nullptr);
        Window window = 0;
        bool const shown = wait_until([&] {
            if (!window)
                window = find_app_window(display, app->pid());
            return window && icon_of(capture(display, window)) == Icon::Monitoring;
        }, 90s, 50ms);
        // This test's own connection must not be the one to find the
        // server gone.
        XCloseDisplay(display);
        ASSERT_TRUE(shown) << "the app's page never showed:\n" << test_paths::read_file(log);
    }
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_socket(socket); }, 30s)) << test_paths::read_file(log);
    std::string const before = test_paths::read_file(log);

    server.stop();
    ASSERT_TRUE(wait_until([&] { return app->exited(); }, 30s)) << "the app outlived its display";
    std::string const written = test_paths::read_file(log).substr(before.size());
    ASSERT_TRUE(WIFEXITED(app->status())) << "ended by signal " << WTERMSIG(app->status()) << "\n" << written;
    EXPECT_EQ(WEXITSTATUS(app->status()), 1);
    EXPECT_EQ(written, "error while running application: lost the connection to display " + server.display() + "\n");
    // Its socket went with it: a client finds no socket rather than one
    // nobody serves.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
    if (!HasFailure())
        std::filesystem::remove_all(dir);
}
