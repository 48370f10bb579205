// labels: x11
// timeout: 120

// GoogleTest comes before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "clipboard_poller.h"
#include "platform/linux/clipboard_x11.h"
#include "support/paths.h"
#include "support/recording_emitter.h"
#include "support/test_deadline.h"
#include "support/x11_lock.h"
#include "util/unicode_case.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ReadResult = std::expected<std::string, ClipboardReadError>;

std::string describe(ReadResult const& result)
{
    if (result)
        return "text of " + std::to_string(result->size()) + " bytes ending \""
            + result->substr(result->size() - std::min<std::size_t>(result->size(), 12)) + "\"";
    switch (result.error()) {
    case ClipboardReadError::NoText:
        return "NoText";
    case ClipboardReadError::OpenFailed:
        return "OpenFailed";
    case ClipboardReadError::NotUtf8:
        return "NotUtf8";
    case ClipboardReadError::Unchanged:
        return "Unchanged";
    case ClipboardReadError::TooLarge:
        return "TooLarge";
    }
    return "?";
}

// Starts a program with the given standard input (-1: /dev/null), its
// output thrown away unless stdout_fd is given; fd3, when given, becomes the
// child's descriptor 3.
pid_t spawn_process(std::vector<std::string> const& argv, int stdin_fd, int fd3 = -1, int stdout_fd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void end_process(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line of a child's output, without its line feed; empty when the
// child ends or says nothing until the deadline.
std::string read_line(int fd, Clock::time_point deadline)
{
    std::string line;
    char c = 0;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready { fd, POLLIN, 0 };
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0 || read(fd, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

// Runs a program to its end and gives what it wrote; nothing when it could
// not be started or did not end with status 0.
std::optional<std::string> output_of(std::vector<std::string> const& argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = spawn_process(argv, -1, -1, fds[1]);
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

std::filesystem::path find_in_path(std::string const& program)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::canonical(candidate);
        start = end + 1;
    }
    return {};
}

// A busy X server refuses a connection now and then (EAGAIN on its
// socket); a client tries again, as the reader does on its next read.
Display* open_display()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr))
            return display;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// Owner errors that the test provokes on purpose (answering into a window
// that the reader has since destroyed) must not end the test process.
std::mutex tolerant_displays_mutex;
std::vector<Display*> tolerant_displays;
XErrorHandler previous_error_handler = nullptr;

int tolerate_owner_errors(Display* display, XErrorEvent* error)
{
    {
        std::lock_guard lock(tolerant_displays_mutex);
        if (std::ranges::find(tolerant_displays, display) != tolerant_displays.end())
            return 0;
    }
    return previous_error_handler ? previous_error_handler(display, error) : 0;
}

// An X client of the test's own that owns the CLIPBOARD selection and
// answers text requests the way the test asks: never, late, or in chunks.
// It offers its text in one type (by default UTF8_STRING), names that type
// when asked for TARGETS and refuses every other.
class TestOwner {
public:
    enum class Behaviour {
        Answer,
        NeverAnswer,
        AnswerLate,
        // Only the first request is answered late.
        AnswerFirstLate,
        StallAfterFirstChunk,
        // A transfer in chunks that never ends: its text is sent over and
        // over, and the size it announces is that of the text once.
        EndlessChunks,
    };

    TestOwner(Behaviour behaviour, std::string text, std::size_t chunk_size = 64 * 1024,
        char const* type = "UTF8_STRING")
        : m_behaviour(behaviour)
        , m_text(std::move(text))
        , m_chunk_size(chunk_size)
    {
        m_display = open_display();
        if (!m_display)
            return;
        {
            std::lock_guard lock(tolerant_displays_mutex);
            tolerant_displays.push_back(m_display);
        }
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_type = XInternAtom(m_display, type, False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_incr = XInternAtom(m_display, "INCR", False);
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        m_owns = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        m_server = std::thread([this] { serve(); });
    }

    ~TestOwner()
    {
        if (!m_display)
            return;
        m_stop = true;
        m_server.join();
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
        std::lock_guard lock(tolerant_displays_mutex);
        std::erase(tolerant_displays, m_display);
    }

    bool owns() const { return m_owns; }

    // Conversion requests answered or ignored so far.
    int requests() const { return m_requests; }
    // Answers sent, and transfers in chunks taken to their end.
    int answers() const { return m_answers; }
    int transfers_finished() const { return m_transfers_finished; }

    // Takes the clipboard again from the same window, now with this text:
    // what a program does when the user copies in it a second time.
    bool copy_again(std::string text)
    {
        {
            std::lock_guard lock(m_again_mutex);
            m_again = std::move(text);
            m_again_done = false;
        }
        auto const give_up = Clock::now() + test_deadline(5s);
        while (Clock::now() < give_up) {
            {
                std::lock_guard lock(m_again_mutex);
                if (m_again_done)
                    return m_owns;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    struct Transfer {
        Window requestor { None };
        Atom property { None };
        std::size_t offset { 0 };
        int chunks_sent { 0 };
        bool active { false };
    };

    void serve()
    {
        while (!m_stop) {
            {
                std::lock_guard lock(m_again_mutex);
                if (m_again) {
                    m_text = std::move(*m_again);
                    m_again.reset();
                    XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
                    m_owns = XGetSelectionOwner(m_display, m_clipboard) == m_window;
                    m_again_done = true;
                }
            }
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == SelectionRequest)
                    answer(event.xselectionrequest);
                else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete)
                    send_next_chunk(event.xproperty);
            }
            pollfd connection { ConnectionNumber(m_display), POLLIN, 0 };
            poll(&connection, 1, 10);
        }
    }

    void answer(XSelectionRequestEvent const& request)
    {
        ++m_requests;
        if (m_behaviour == Behaviour::NeverAnswer)
            return;
        if (m_behaviour == Behaviour::AnswerLate || (m_behaviour == Behaviour::AnswerFirstLate && m_requests == 1))
            std::this_thread::sleep_for(150ms);
        Atom property = None;
        if (request.target == m_targets) {
            property = request.property;
            Atom const offered[] = { m_targets, m_type };
            XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(offered), 2);
        } else if (request.target == m_type) {
            property = request.property;
            if (m_text.size() > m_chunk_size || m_behaviour == Behaviour::EndlessChunks) {
                XSelectInput(m_display, request.requestor, PropertyChangeMask);
                long size_hint = static_cast<long>(m_text.size());
                XChangeProperty(m_display, request.requestor, property, m_incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(&size_hint), 1);
                m_transfers.push_back({ request.requestor, property, 0, 0, true });
            } else {
                XChangeProperty(m_display, request.requestor, property, m_type, 8, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(m_text.data()), static_cast<int>(m_text.size()));
            }
        }
        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = m_display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = property;
        reply.xselection.time = request.time;
        XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
        // Counted once the server has taken it: it is then on its way to the
        // requestor ahead of anything that a later request brings.
        XSync(m_display, False);
        ++m_answers;
    }

    // The requestor deleting the property asks for the next chunk; a chunk
    // of length zero ends the text. Each request has its own transfer.
    void send_next_chunk(XPropertyEvent const& deleted)
    {
        auto transfer = std::ranges::find_if(m_transfers, [&](Transfer const& t) {
            return t.active && t.requestor == deleted.window && t.property == deleted.atom;
        });
        if (transfer == m_transfers.end())
            return;
        if (m_behaviour == Behaviour::StallAfterFirstChunk && transfer->chunks_sent == 1) {
            transfer->active = false;
            return;
        }
        if (m_behaviour == Behaviour::EndlessChunks && transfer->offset == m_text.size())
            transfer->offset = 0;
        std::size_t n = std::min(m_chunk_size, m_text.size() - transfer->offset);
        XChangeProperty(m_display, transfer->requestor, transfer->property, m_type, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(m_text.data() + transfer->offset), static_cast<int>(n));
        transfer->offset += n;
        ++transfer->chunks_sent;
        if (n == 0) {
            transfer->active = false;
            ++m_transfers_finished;
        }
        XFlush(m_display);
    }

    Behaviour m_behaviour;
    std::string m_text;
    std::size_t m_chunk_size;
    Display* m_display { nullptr };
    Window m_window { None };
    Atom m_clipboard { None };
    Atom m_type { None };
    Atom m_targets { None };
    Atom m_incr { None };
    std::atomic<bool> m_owns { false };
    std::atomic<int> m_requests { 0 };
    std::mutex m_again_mutex;
    std::optional<std::string> m_again;
    bool m_again_done { false };
    std::vector<Transfer> m_transfers;
    std::atomic<int> m_answers { 0 };
    std::atomic<int> m_transfers_finished { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_server;
};

class ClipboardX11Test : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A copy helper that died early must fail the test, not kill it.
        std::signal(SIGPIPE, SIG_IGN);
        previous_error_handler = XSetErrorHandler(tolerate_owner_errors);
    }

    void SetUp() override
    {
        m_clipboard_lock.emplace("clipboard");
        m_probe = open_display();
        if (!m_probe)
            GTEST_SKIP() << "no X display could be opened (DISPLAY=" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                         << "); start Xvfb and export DISPLAY";
        if (find_in_path("xclip").empty())
            GTEST_SKIP() << "xclip is not installed";
        m_clipboard = XInternAtom(m_probe, "CLIPBOARD", False);
        clear_clipboard();
        m_reader = open_clipboard_reader();
        // Connects the reader, so that the tests start from a reader that
        // reached the server.
        ASSERT_EQ(read_settled(), std::unexpected(ClipboardReadError::NoText));
    }

    void TearDown() override
    {
        if (!m_probe)
            return;
        m_reader.reset();
        clear_clipboard();
        for (pid_t pid : m_children)
            end_process(pid);
        XCloseDisplay(m_probe);
    }

    Window clipboard_owner() { return XGetSelectionOwner(m_probe, m_clipboard); }

    void clear_clipboard()
    {
        XSetSelectionOwner(m_probe, m_clipboard, None, CurrentTime);
        XSync(m_probe, False);
    }

    // Waits until someone other than `previous` owns the clipboard, or until
    // the process that was to take it has ended.
    bool wait_for_new_owner(Window previous, pid_t taker = -1)
    {
        auto const give_up = Clock::now() + test_deadline(5s);
        while (Clock::now() < give_up) {
            Window owner = clipboard_owner();
            if (owner != None && owner != previous)
                return true;
            if (taker > 0 && waitpid(taker, nullptr, WNOHANG) == taker)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    enum class XclipMode {
        // Plain xclip: connects, then forks into the background and exits.
        Forking,
        // xclip -quiet stays in the foreground as the process that connected.
        Foreground,
    };

    // Puts data on the clipboard with xclip and waits until xclip owns it.
    void copy_with_xclip(std::string const& data, XclipMode mode, std::vector<std::string> extra_args = {})
    {
        std::vector<std::string> argv { "xclip", "-selection", "clipboard" };
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        if (mode == XclipMode::Foreground)
            argv.push_back("-quiet");
        // xclip gives up when its connection is refused, which a busy X
        // server does now and then; it is started again then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Window previous = clipboard_owner();
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            pid_t pid = spawn_process(argv, fds[0]);
            close(fds[0]);
            ASSERT_GT(pid, 0) << "xclip could not be started";
            write_all(fds[1], data);
            close(fds[1]);
            if (mode == XclipMode::Forking) {
                int status = 0;
                waitpid(pid, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && wait_for_new_owner(previous))
                    return;
            } else {
                if (wait_for_new_owner(previous, pid)) {
                    m_children.push_back(pid);
                    return;
                }
                end_process(pid);
            }
        }
        FAIL() << "xclip did not take the clipboard";
    }

    // The poller reads again 200 ms later when the clipboard was busy; a
    // loaded machine can make xclip miss one short answer bound.
    ReadResult read_settled()
    {
        ReadResult result = m_reader->read_clipboard_text();
        for (int attempt = 0; attempt < 10 && !result && result.error() == ClipboardReadError::OpenFailed; ++attempt) {
            std::this_thread::sleep_for(50ms);
            result = m_reader->read_clipboard_text();
        }
        return result;
    }

    std::optional<test_x11::SharedResourceLock> m_clipboard_lock;
    Display* m_probe { nullptr };
    Atom m_clipboard { None };
    std::unique_ptr<ClipboardReader> m_reader;
    std::vector<pid_t> m_children;
};

TEST_F(ClipboardX11Test, ReadsWhatXclipCopied)
{
    struct Case {
        char const* name;
        std::string bytes;
        ReadResult expected;
    };
    Case const cases[] = {
        { "ascii", "hello world", "hello world" },
        { "multi-byte", "h\xC3\xA9llo \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89", "h\xC3\xA9llo \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89" },
        { "white space only", "   ", "   " },
        { "empty text", "", "" },
        { "ends at the first NUL", std::string("before\0after", 12), "before" },
        { "invalid byte", "ab\xFF\xFE", std::unexpected(ClipboardReadError::NotUtf8) },
        { "overlong encoding", "\xC0\xAF", std::unexpected(ClipboardReadError::NotUtf8) },
        { "UTF-16 surrogate", "\xED\xA0\x80", std::unexpected(ClipboardReadError::NotUtf8) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        copy_with_xclip(c.bytes, XclipMode::Forking);
        ReadResult result = read_settled();
        EXPECT_EQ(result, c.expected) << describe(result);
    }
}

TEST_F(ClipboardX11Test, ClipboardWithoutTextGivesNoText)
{
    EXPECT_EQ(read_settled(), std::unexpected(ClipboardReadError::NoText)) << "no owner";

    std::string png_signature("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    copy_with_xclip(png_signature, XclipMode::Forking, { "-t", "image/png" });
    EXPECT_EQ(read_settled(), std::unexpected(ClipboardReadError::NoText)) << "an image only";
}

TEST_F(ClipboardX11Test, TextsInOtherTypesAreRead)
{
    // The same lines in Latin-1 and in UTF-8.
    std::string latin1_large;
    std::string utf8_large;
    for (int line = 0; latin1_large.size() < 300 * 1024; ++line) {
        latin1_large += "ligne " + std::to_string(line) + " \xE9t\xE9 \xE0 la for\xEAt, \xA9 \xFF\n";
        utf8_large += "ligne " + std::to_string(line) + " \xC3\xA9t\xC3\xA9 \xC3\xA0 la for\xC3\xAAt, \xC2\xA9 \xC3\xBF\n";
    }
    std::string const utf8 = "h\xC3\xA9llo \xE2\x80\x94 \xE6\x97\xA5";
    struct Case {
        char const* name;
        char const* type;
        std::string bytes;
        ReadResult expected;
    };
    Case const cases[] = {
        { "UTF-8 as text/plain", "text/plain;charset=utf-8", utf8, utf8 },
        { "invalid UTF-8 as text/plain", "text/plain;charset=utf-8", "ab\xFF", std::unexpected(ClipboardReadError::NotUtf8) },
        { "Latin-1 as STRING", "STRING", "caf\xE9 na\xEFve \xBD", "caf\xC3\xA9 na\xC3\xAFve \xC2\xBD" },
        { "ASCII as STRING", "STRING", "plain words", "plain words" },
        { "Latin-1 in chunks", "STRING", latin1_large, utf8_large },
        { "another text type only", "text/html", "<b>bold</b>", std::unexpected(ClipboardReadError::NoText) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Refuses UTF8_STRING; texts over 4 KiB come in chunks.
            TestOwner owner(TestOwner::Behaviour::Answer, c.bytes, 4096, c.type);
            ASSERT_TRUE(owner.owns());
            ReadResult result = read_settled();
            EXPECT_TRUE(result == c.expected) << "from an owner of one type: " << describe(result);
        }
        // xclip answers every request but TARGETS in the one type it holds.
        copy_with_xclip(c.bytes, XclipMode::Forking, { "-t", c.type });
        ReadResult result = read_settled();
        EXPECT_TRUE(result == c.expected) << "from xclip: " << describe(result);
    }
}

TEST_F(ClipboardX11Test, TextIsFetchedAgainOnlyAfterANewCopy)
{
    auto read_gives = [&](ReadResult const& expected) -> testing::AssertionResult {
        ReadResult result = read_settled();
        if (result == expected)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "read " << describe(result) << ", expected " << describe(expected);
    };
    auto count_unchanged = [&](int reads) {
        int unchanged = 0;
        for (int i = 0; i < reads; ++i)
            unchanged += m_reader->read_clipboard_text() == std::unexpected(ClipboardReadError::Unchanged);
        return unchanged;
    };

    struct Case {
        char const* name;
        std::string text;
    };
    // The large one comes in chunks from the test's own owner.
    Case const cases[] = {
        { "small", "small text" },
        { "large", std::string(100 * 1024, 'a') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const& text = c.text;
        {
            TestOwner owner(TestOwner::Behaviour::Answer, text + "1");
            ASSERT_TRUE(owner.owns());
            ASSERT_TRUE(read_gives(ReadResult(text + "1")));
            int const requests = owner.requests();
            EXPECT_EQ(count_unchanged(5), 5);
            EXPECT_EQ(owner.requests(), requests) << "the owner was asked again for a text it had given";

            // The same program copies again: a new text, or the same one.
            ASSERT_TRUE(owner.copy_again(text + "2"));
            EXPECT_TRUE(read_gives(ReadResult(text + "2")));
            EXPECT_EQ(count_unchanged(2), 2);
            ASSERT_TRUE(owner.copy_again(text + "2"));
            EXPECT_TRUE(read_gives(ReadResult(text + "2")));

            // Another program, and then another of the same kind.
            copy_with_xclip(text + "3", XclipMode::Foreground);
            EXPECT_TRUE(read_gives(ReadResult(text + "3")));
            EXPECT_EQ(count_unchanged(2), 2);
            copy_with_xclip(text + "3", XclipMode::Foreground);
            EXPECT_TRUE(read_gives(ReadResult(text + "3")));

            // The owner goes away.
            for (pid_t pid : m_children)
                end_process(pid);
            m_children.clear();
            EXPECT_TRUE(read_gives(std::unexpected(ClipboardReadError::NoText)));
            EXPECT_TRUE(read_gives(std::unexpected(ClipboardReadError::NoText)));

            // The first program copies once more after that.
            ASSERT_TRUE(owner.copy_again(text + "4"));
            EXPECT_TRUE(read_gives(ReadResult(text + "4")));
            EXPECT_EQ(count_unchanged(2), 2);
        }
        // That program ends: its copy goes with it.
        EXPECT_TRUE(read_gives(std::unexpected(ClipboardReadError::NoText)));
    }
}

// The poller's timed read after a wait that heard of nothing new: a copy
// made after that wait, even one the read did not yet see, is read when the
// next wait returns.
TEST_F(ClipboardX11Test, ACopyAfterAQuietWaitIsReadAtTheNextWait)
{
    ASSERT_TRUE(m_reader->notifies_changes());
    TestOwner owner(TestOwner::Behaviour::Answer, "before");
    ASSERT_TRUE(owner.owns());
    ASSERT_EQ(read_settled(), ReadResult("before"));

    struct Case {
        char const* name;
        // Whether the timed read comes before the copy or after it.
        bool read_before_copy;
    };
    Case const cases[] = {
        { "read, then copy", true },
        { "copy, then read", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const requests = owner.requests();
        m_reader->wait_for_change(20ms);
        if (c.read_before_copy) {
            EXPECT_EQ(m_reader->read_clipboard_text(), std::unexpected(ClipboardReadError::Unchanged));
        }
        EXPECT_EQ(owner.requests(), requests) << "the owner was asked again for a text it had given";
        std::string const text = std::string("after ") + c.name;
        ASSERT_TRUE(owner.copy_again(text));
        ReadResult result = c.read_before_copy ? std::unexpected(ClipboardReadError::Unchanged)
                                               : m_reader->read_clipboard_text();
        if (result == std::unexpected(ClipboardReadError::Unchanged)) {
            // The report of the copy may still have been on its way; the
            // wait returns for it long before this bound.
            m_reader->wait_for_change(test_deadline(20s));
            result = read_settled();
        }
        EXPECT_EQ(result, ReadResult(text)) << "read " << describe(result);
    }
}

// With nothing to fetch (no owner, or an owner that offers no text), the
// timed read after a quiet wait asks the server nothing, as it does with a
// text held; a copy made then, before the read or after it, is read when
// the next wait returns for its report.
TEST_F(ClipboardX11Test, EmptyClipboardIsTakenFromTheServersReportsAfterAQuietWait)
{
    ASSERT_TRUE(m_reader->notifies_changes());
    struct Case {
        char const* name;
        // The type the test's owner offers; none: the clipboard has no owner.
        char const* type;
        // Whether the timed read comes before the copy or after it.
        bool read_before_copy;
    };
    Case const cases[] = {
        { "no owner; read, then copy", nullptr, true },
        { "no owner; copy, then read", nullptr, false },
        { "an image only; read, then copy", "image/png", true },
        { "an image only; copy, then read", "image/png", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_clipboard();
        std::optional<TestOwner> image;
        if (c.type) {
            image.emplace(TestOwner::Behaviour::Answer, "\x89PNG", 64 * 1024, c.type);
            ASSERT_TRUE(image->owns());
        }
        ASSERT_EQ(read_settled(), std::unexpected(ClipboardReadError::NoText));
        int const requests = image ? image->requests() : 0;

        unsigned long const requests_before = x11_clipboard_requests_sent(*m_reader);
        ASSERT_GT(requests_before, 0u);
        for (int cycle = 0; cycle < 5; ++cycle) {
            m_reader->wait_for_change(20ms);
            ReadResult result = m_reader->read_clipboard_text();
            EXPECT_EQ(result, std::unexpected(ClipboardReadError::NoText)) << describe(result);
        }
        EXPECT_EQ(x11_clipboard_requests_sent(*m_reader) - requests_before, 0u) << "the X server was asked";
        if (image) {
            EXPECT_EQ(image->requests(), requests) << "the owner was asked again";
        }

        m_reader->wait_for_change(20ms);
        if (c.read_before_copy) {
            ReadResult result = m_reader->read_clipboard_text();
            EXPECT_EQ(result, std::unexpected(ClipboardReadError::NoText)) << describe(result);
        }
        std::string const text = std::string("copied: ") + c.name;
        TestOwner owner(TestOwner::Behaviour::Answer, text);
        ASSERT_TRUE(owner.owns());
        ReadResult result = c.read_before_copy ? std::unexpected(ClipboardReadError::NoText)
                                               : m_reader->read_clipboard_text();
        if (result == std::unexpected(ClipboardReadError::NoText)) {
            // The report of the copy may still have been on its way; the
            // wait returns for it. Were it missed, the read after the wait
            // would trust the reports and find nothing.
            m_reader->wait_for_change(test_deadline(20s));
            result = read_settled();
        }
        EXPECT_EQ(result, ReadResult(text)) << "read " << describe(result);
    }
}

TEST_F(ClipboardX11Test, LargeTextsArriveWhole)
{
    // Lines that number themselves, so a lost, doubled or reordered chunk
    // shows up as a difference.
    auto numbered_text = [](std::size_t at_least) {
        std::string text;
        for (int line = 0; text.size() < at_least; ++line)
            text += "line " + std::to_string(line) + " \xE2\x80\x94 quorlin\n";
        return text;
    };

    // xclip switches to INCR above a quarter of the server's largest
    // request (about 1 MiB here).
    std::string const from_xclip = numbered_text(2 * 1024 * 1024);
    copy_with_xclip(from_xclip, XclipMode::Forking);
    ReadResult result = read_settled();
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_TRUE(*result == from_xclip) << describe(result);

    std::string const in_chunks = numbered_text(1000 * 1000);
    TestOwner owner(TestOwner::Behaviour::Answer, in_chunks, 4096);
    ASSERT_TRUE(owner.owns());
    result = read_settled();
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_TRUE(*result == in_chunks) << describe(result);
}

// A text over the bound is not taken, whether its owner announces its size
// (xclip does) or keeps a transfer in chunks going without end; nor is it
// fetched again until the next copy. A text at the bound, and a 10 MB one,
// are read whole.
TEST_F(ClipboardX11Test, TextOverTheBoundIsNotTaken)
{
    auto numbered_text = [](std::size_t size) {
        std::string text;
        for (int line = 0; text.size() < size; ++line)
            text += "line " + std::to_string(line) + " \xE2\x80\x94 quorlin\n";
        text.resize(size, 'x');
        return text;
    };
    std::size_t const bound = 16 * 1024 * 1024;
    ASSERT_EQ(max_clipboard_text_bytes, bound);

    struct Case {
        char const* name;
        std::function<void()> copy;
        RefusedTextSize size;
    };
    std::optional<TestOwner> owner;
    Case const cases[] = {
        // xclip announces no size: its transfer is stopped at the chunk
        // that goes past the bound.
        { "xclip, one byte over", [&] { copy_with_xclip(numbered_text(bound + 1), XclipMode::Foreground); },
            { bound + 1, true } },
        { "announced as too large, nothing of it read",
            [&] { owner.emplace(TestOwner::Behaviour::Answer, numbered_text(bound + 64 * 1024), 64 * 1024); },
            { bound + 64 * 1024, false } },
        { "a transfer without end",
            [&] { owner.emplace(TestOwner::Behaviour::EndlessChunks, numbered_text(64 * 1024), 64 * 1024); },
            { bound + 64 * 1024, true } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        owner.reset();
        c.copy();
        if (owner) {
            ASSERT_TRUE(owner->owns());
        }
        ReadResult result = read_settled();
        EXPECT_EQ(result, std::unexpected(ClipboardReadError::TooLarge)) << describe(result);
        EXPECT_EQ(m_reader->refused_text_size(), c.size)
            << m_reader->refused_text_size().bytes << (m_reader->refused_text_size().at_least ? " at least" : "");
        int const requests = owner ? owner->requests() : 0;
        EXPECT_EQ(m_reader->read_clipboard_text(), std::unexpected(ClipboardReadError::Unchanged));
        if (owner) {
            EXPECT_EQ(owner->requests(), requests) << "the text was asked for again";
        }
    }
    owner.reset();

    for (std::size_t size : { bound, std::size_t(10'000'000) }) {
        SCOPED_TRACE(size);
        std::string const text = numbered_text(size);
        copy_with_xclip(text, XclipMode::Foreground);
        ReadResult result = read_settled();
        ASSERT_TRUE(result.has_value()) << describe(result);
        EXPECT_TRUE(*result == text) << describe(result);
    }
}

// What the user sees of a text over the bound: the status tells its size,
// once for the copy, and nothing is queued.
TEST_F(ClipboardX11Test, PollerTellsOfATextOverTheBound)
{
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));
    auto emitter = std::make_shared<RecordingEmitter>();
    ClipboardPoller poller(make_clipboard_poller_context(emitter, state, {}), *m_reader);
    poller.start();
    auto status = [&] { return state.ctx.status_text->with_locked([](std::string& s) { return s; }); };

    copy_with_xclip(std::string(20 * 1000 * 1000, 'a'), XclipMode::Foreground);
    for (int cycle = 0; cycle < 3; ++cycle)
        poller.cycle();
    // xclip announces no size: what had come when the transfer was stopped,
    // the bound and part of xclip's last chunk.
    std::string const refused = clipboard_too_large_text(m_reader->refused_text_size());
    EXPECT_TRUE(refused.starts_with("Clipboard text too large (over 1")) << refused;
    EXPECT_EQ(status(), refused);
    auto events = emitter->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "status-changed");
    EXPECT_NE(events[0].second.find(refused), std::string::npos);
    EXPECT_EQ(state.queue->len(), 0u);

    // The same copy again is told again.
    state.ctx.status_text->with_locked([](std::string& s) { s = "other"; });
    copy_with_xclip(std::string(20 * 1000 * 1000, 'a'), XclipMode::Foreground);
    poller.cycle();
    EXPECT_EQ(status(), refused);

    copy_with_xclip("small again", XclipMode::Foreground);
    poller.cycle();
    EXPECT_EQ(status(), "New clipboard: 11 chars");
    ASSERT_EQ(state.queue->len(), 1u);
    EXPECT_EQ(state.queue->pop_front_blocking().text, "small again");
}

TEST_F(ClipboardX11Test, OwnerThatNeverAnswersCostsABoundedWait)
{
    {
        TestOwner owner(TestOwner::Behaviour::NeverAnswer, "never sent");
        ASSERT_TRUE(owner.owns());
        auto const started = Clock::now();
        ReadResult result = m_reader->read_clipboard_text();
        auto const waited = Clock::now() - started;
        EXPECT_EQ(result, std::unexpected(ClipboardReadError::OpenFailed)) << describe(result);
        // A guard against hanging, far above the real bound.
        EXPECT_LT(waited, test_deadline(1s));
    }
    copy_with_xclip("after the silent owner", XclipMode::Forking);
    EXPECT_EQ(read_settled(), ReadResult("after the silent owner"));
}

TEST_F(ClipboardX11Test, StalledChunkedTransferGivesUp)
{
    {
        TestOwner owner(TestOwner::Behaviour::StallAfterFirstChunk, std::string(100 * 1024, 'x'), 4096);
        ASSERT_TRUE(owner.owns());
        auto const started = Clock::now();
        ReadResult result = m_reader->read_clipboard_text();
        auto const waited = Clock::now() - started;
        EXPECT_EQ(result, std::unexpected(ClipboardReadError::OpenFailed)) << describe(result);
        EXPECT_LT(waited, test_deadline(5s));
    }
    copy_with_xclip("after the stalled owner", XclipMode::Forking);
    EXPECT_EQ(read_settled(), ReadResult("after the stalled owner"));
}

TEST_F(ClipboardX11Test, LateAnswerIsNotTakenForALaterOne)
{
    TestOwner owner(TestOwner::Behaviour::AnswerLate, "late");
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(m_reader->read_clipboard_text(), std::unexpected(ClipboardReadError::OpenFailed));
    // The late answer arrives before the next request is made.
    auto const give_up = Clock::now() + test_deadline(10s);
    while (owner.answers() == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(owner.answers(), 1) << "the owner never answered";
    copy_with_xclip("fresh", XclipMode::Forking);
    EXPECT_EQ(read_settled(), ReadResult("fresh"));
}

// A late answer in chunks is taken to its end, unread, while a later
// request gets the text: an owner that serves one transfer at a time (xclip)
// would otherwise wait for the abandoned one for good.
TEST_F(ClipboardX11Test, LateTransferIsLetFinish)
{
    std::string const text(100 * 1024, 'l');
    TestOwner owner(TestOwner::Behaviour::AnswerFirstLate, text, 4096);
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(m_reader->read_clipboard_text(), std::unexpected(ClipboardReadError::OpenFailed));
    auto const give_up = Clock::now() + test_deadline(10s);
    while (owner.answers() == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(read_settled(), ReadResult(text));
    // The reader takes the rest of the late chunks as events come in.
    while (owner.transfers_finished() < 2 && Clock::now() < give_up)
        m_reader->wait_for_change(20ms);
    EXPECT_EQ(owner.transfers_finished(), 2);
}

// A busy owner that answers after the reader gave up on it must be able to
// deliver its answer: the reader's window is still there, so the owner gets
// no X error and keeps the copy; the reader reads the text on a later read.
TEST_F(ClipboardX11Test, LateOwnerKeepsItsCopy)
{
    // Debian's Python, which has python3-xlib, rather than one of a PATH.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (!output_of({ python, "-c", "import Xlib" }))
        GTEST_SKIP() << "python3-xlib is not installed";
    std::string const text = "answered after a pause";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t owner = spawn_process(
        { python, test_paths::fixture("late_clipboard_owner.py").string(), text, "0.1" }, -1, -1, fds[1]);
    close(fds[1]);
    ASSERT_GT(owner, 0);
    m_children.push_back(owner);
    ASSERT_EQ(read_line(fds[0], Clock::now() + test_deadline(10s)), "owning");

    EXPECT_EQ(m_reader->read_clipboard_text(), std::unexpected(ClipboardReadError::OpenFailed));
    EXPECT_FALSE(m_reader->notifies_changes()) << "a copy left unread must be read again on a timer";
    // The reader goes on reading, as the poller does, while the owner
    // still holds back its first answer.
    auto const give_up = Clock::now() + test_deadline(10s);
    bool text_read = false;
    for (pollfd said { fds[0], POLLIN, 0 }; poll(&said, 1, 20) == 0 && Clock::now() < give_up;) {
        ReadResult result = m_reader->read_clipboard_text();
        text_read = text_read || result == ReadResult(text);
        EXPECT_TRUE(result == ReadResult(text) || result == std::unexpected(ClipboardReadError::OpenFailed))
            << describe(result);
    }
    EXPECT_EQ(read_line(fds[0], give_up), "answered late");
    close(fds[0]);

    // The owner answers at once from then on; it may already have done so
    // for one of the reads above.
    if (!text_read) {
        EXPECT_EQ(read_settled(), ReadResult(text));
    }
    EXPECT_TRUE(m_reader->notifies_changes());
    EXPECT_EQ(output_of({ "xclip", "-selection", "clipboard", "-o" }), text);
    EXPECT_EQ(waitpid(owner, nullptr, WNOHANG), 0) << "the owner ended";
}

// The poller reads a new owner's text when the server reports it, with the
// timed safety net set too long to be what reads it; and a stop ends the
// poller's wait at once.
TEST_F(ClipboardX11Test, PollerReadsWhenTheClipboardChanges)
{
    ASSERT_TRUE(m_reader->notifies_changes());
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));
    ClipboardPoller poller(make_clipboard_poller_context(std::make_shared<RecordingEmitter>(), state, {}), *m_reader);
    poller.start();
    // A read that finds the owner busy is tried again on the short timer;
    // only the first read of each copy waits on the report.
    ClipboardPollIntervals const intervals { .unwatched = 200ms, .watched = std::chrono::hours(1) };
    std::jthread running([&](std::stop_token stop) { poller.run(stop, intervals); });

    auto wait_for_queued = [&](std::string const& expected) -> testing::AssertionResult {
        auto const give_up = Clock::now() + test_deadline(20s);
        while (state.queue->len() == 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        if (state.queue->len() == 0)
            return testing::AssertionFailure() << "nothing queued for \"" << expected << "\"";
        auto item = state.queue->pop_front_blocking();
        if (item.text != expected)
            return testing::AssertionFailure() << "queued \"" << item.text << "\"";
        return testing::AssertionSuccess();
    };
    copy_with_xclip("told, not timed", XclipMode::Forking);
    EXPECT_TRUE(wait_for_queued("told, not timed"));
    TestOwner owner(TestOwner::Behaviour::Answer, "and again");
    ASSERT_TRUE(owner.owns());
    EXPECT_TRUE(wait_for_queued("and again"));

    running.request_stop();
    running.join();
}

TEST_F(ClipboardX11Test, OwnerPathNamesTheProcessThatConnected)
{
    EXPECT_EQ(m_reader->clipboard_owner_path(), "") << "no owner";

    copy_with_xclip("from a foreground xclip", XclipMode::Foreground);
    EXPECT_EQ(m_reader->clipboard_owner_path(), unicode_case::to_lower(find_in_path("xclip").string()));

    // Plain xclip forks after connecting: the process that connected is
    // gone, so its path cannot be found.
    copy_with_xclip("from a forking xclip", XclipMode::Forking);
    EXPECT_EQ(m_reader->clipboard_owner_path(), "");

    TestOwner owner(TestOwner::Behaviour::Answer, "from this test");
    ASSERT_TRUE(owner.owns());
    EXPECT_EQ(m_reader->clipboard_owner_path(),
        unicode_case::to_lower(std::filesystem::read_symlink("/proc/self/exe").string()));
}

// An X server of the test's own, so that it can be taken away.
class PrivateXServer {
public:
    bool start(std::string const& display = {})
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> argv { "Xvfb" };
        if (!display.empty())
            argv.push_back(display);
        argv.insert(argv.end(), { "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24" });
        m_pid = spawn_process(argv, -1, fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        pollfd ready { fds[0], POLLIN, 0 };
        while (m_pid > 0 && poll(&ready, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        m_display = ":" + number;
        return true;
    }

    void stop()
    {
        end_process(m_pid);
        m_pid = -1;
    }

    ~PrivateXServer() { stop(); }

    std::string const& display() const { return m_display; }

private:
    pid_t m_pid { -1 };
    std::string m_display;
};

TEST(ClipboardX11ServerLoss, ReadsFailUntilTheServerIsBack)
{
    if (find_in_path("Xvfb").empty())
        GTEST_SKIP() << "Xvfb is not installed";
    PrivateXServer server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    auto reader = open_x11_clipboard_reader(server.display());
    EXPECT_EQ(reader->read_clipboard_text(), std::unexpected(ClipboardReadError::NoText));

    server.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader->read_clipboard_text(), std::unexpected(ClipboardReadError::OpenFailed));
        EXPECT_EQ(reader->clipboard_owner_path(), "");
    }

    std::string const display = server.display();
    ASSERT_TRUE(server.start(display)) << "Xvfb did not start again on " << display;
    EXPECT_EQ(reader->read_clipboard_text(), std::unexpected(ClipboardReadError::NoText));
}

}
