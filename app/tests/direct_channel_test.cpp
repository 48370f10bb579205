// labels: unit concurrency
// timeout: 240
// The direct channel over a real Unix socket: the listener on a thread of its
// own, clients connecting from the test (and from a process of another user).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_poller.h"
#include "direct_channel.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "support/recording_emitter.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"
#include "support/worker_idle_reports.h"

using namespace std::chrono_literals;
using namespace push_outcome;
namespace fs = std::filesystem;

namespace {

template<typename F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = test_deadline(10s))
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t open_fd_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

int connect_to(fs::path const& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until the server closes the connection.
void wait_for_server_close(int fd)
{
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) { }
}

enum class Ending { ShutDownWriting, Close };

// One client: connects, writes the message, ends it and, after a shut-down,
// waits until the server lets it go (by then the text is handled).
bool send_message(fs::path const& path, std::string const& bytes, Ending ending = Ending::ShutDownWriting)
{
    int fd = connect_to(path);
    if (fd < 0)
        return false;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server stopped reading at its limit
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ending == Ending::ShutDownWriting) {
        ::shutdown(fd, SHUT_WR);
        wait_for_server_close(fd);
    }
    ::close(fd);
    return true;
}

// A client's connection, closed when the object ends.
struct Client {
    int fd { -1 };
    Client() = default;
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

constexpr char test_pipe_name[] = "\\\\.\\pipe\\quorlin-test";

// A listener on a socket in a fresh runtime folder of its own.
class Channel {
public:
    explicit Channel(std::uint64_t max_message_bytes = 262144, SchedulerConfig scheduler = {}, fs::path dir = {})
        : m_dir(dir.empty() ? test_paths::make_temp_dir("quorlin-dc") : dir)
        , m_env("XDG_RUNTIME_DIR", m_dir.string())
    {
        settings.pipe_name = test_pipe_name;
        settings.max_message_bytes = max_message_bytes;
        queue = std::make_shared<SpeechQueue>(scheduler);
        status = std::make_shared<Guarded<std::string>>("initial");
    }

    ~Channel()
    {
        stop();
        if (m_owns_dir)
            fs::remove_all(m_dir);
    }

    void start(DirectChannelRuntime runtime = {})
    {
        runtime.stop = m_stop.get_token();
        m_thread = std::jthread([this, runtime] {
            serve_direct_channel(settings, queue, status, runtime);
            m_finished = true;
        });
    }

    // Starts and waits for the socket to take clients.
    void start_serving()
    {
        start();
        ASSERT_TRUE(wait_until([&] {
            int fd = connect_to(socket());
            if (fd < 0)
                return false;
            // This first client sends nothing: an empty text, taken out again.
            ::shutdown(fd, SHUT_WR);
            wait_for_server_close(fd);
            ::close(fd);
            return true;
        })) << "the socket never took a client";
        queue->clear();
        set_status("initial");
    }

    // A listener waiting for a client wakes up for a client that connects:
    // unless `wake` is false (the socket belongs to another listener). A
    // listener whose socket is not there yet is woken once it is.
    void stop(bool wake = true)
    {
        if (!m_thread.joinable())
            return;
        m_stop.request_stop();
        if (wake) {
            wait_until(
                [&] {
                    if (m_finished)
                        return true;
                    int fd = connect_to(socket());
                    if (fd < 0)
                        return false;
                    ::close(fd);
                    return true;
                },
                test_deadline(30s));
        }
        m_thread.join();
    }

    fs::path socket() const { return m_socket.empty() ? m_dir / "quorlin-test" : m_socket; }
    void set_socket(fs::path path) { m_socket = std::move(path); }
    fs::path const& dir() const { return m_dir; }
    void keep_dir() { m_owns_dir = false; }

    std::string current_status() { return status->with_locked([](std::string& s) { return s; }); }
    void set_status(std::string text)
    {
        status->with_locked([&](std::string& s) { s = std::move(text); });
    }

    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        while (queue->len() > 0)
            out.push_back(queue->pop_front_blocking().text);
        return out;
    }

    DirectChannel settings;
    std::shared_ptr<SpeechQueue> queue;
    SharedText status;

private:
    fs::path m_dir;
    fs::path m_socket;
    ScopedEnv m_env;
    bool m_owns_dir { true };
    std::stop_source m_stop;
    std::atomic<bool> m_finished { false };
    std::jthread m_thread;
};

std::string const nbsp = "\xC2\xA0";

TEST(DirectChannelStatus, EachOutcomeAndTheTruncationMark)
{
    struct Case {
        PushOutcome outcome;
        std::size_t chars;
        bool truncated;
        char const* status;
    };
    Case const cases[] = {
        { Accepted { 1 }, 12, false, "Direct channel: 12 chars" },
        { Accepted { 2 }, 5, false, "Direct channel: 5 chars \xC2\xB7 2 queued" },
        { Accepted { 7 }, 0, true, "Direct channel: 0 chars \xC2\xB7 7 queued (truncated)" },
        { Filtered { "source-disabled" }, 3, false, "Direct channel filtered: source-disabled" },
        { Dropped { true }, 3, false, "Queue full \xE2\x80\x94 dropped oldest" },
        { Dropped { false }, 3, true, "Queue full \xE2\x80\x94 dropped newest (truncated)" },
        { Coalesced { 0 }, 3, false, "Coalesced into queue head" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(direct_channel_status_text(c.outcome, c.chars, c.truncated), c.status);
}

TEST(DirectChannel, MessagesOverTheSocket)
{
    std::string const block(16384, 'a');
    std::string const json_all_types = R"({"session": null, "source": "claude", "n": 1, "u": 18446744073709551615,)"
                                       R"( "f": -2.5e3, "b": true, "z": null, "s": "x", "a": [1, {"text": 2}, []],)"
                                       R"( "o": {"text": 5, "deep": {"k": [null]}}, "text": "Read \"this\"\n\u00e9"})";
    struct Case {
        char const* name;
        std::string message;
        std::optional<std::string> queued; // none: nothing queued
        std::string status;
        std::uint64_t max_bytes { 262144 };
        Ending ending { Ending::ShutDownWriting };
    };
    std::vector<Case> const cases = {
        { "raw text keeps its white space", " \t hello there \n\n", " \t hello there \n\n", "Direct channel: 17 chars" },
        { "white space only", "  \n", "  \n", "Direct channel: 3 chars" },
        { "message with text and keys of every type", json_all_types, "Read \"this\"\n\xC3\xA9",
            "Direct channel: 13 chars" },
        { "JSON white space around the object", "\r\n\t {\"text\": \"hi\"} \n", "hi", "Direct channel: 2 chars" },
        { "session and source as strings", R"({"source": "a", "session": "b", "text": "x"})", "x",
            "Direct channel: 1 chars" },
        { "text null", R"({"text": null})", R"({"text": null})", "Direct channel: 14 chars" },
        { "text a number", R"({"text": 5})", R"({"text": 5})", "Direct channel: 11 chars" },
        { "text an object", R"({"text": {}})", R"({"text": {}})", "Direct channel: 12 chars" },
        { "text missing", R"({"source": "a"})", R"({"source": "a"})", "Direct channel: 15 chars" },
        { "text twice", R"({"text": "a", "text": "b"})", R"({"text": "a", "text": "b"})", "Direct channel: 26 chars" },
        { "session twice", R"({"text": "a", "session": null, "session": null})",
            R"({"text": "a", "session": null, "session": null})", "Direct channel: 47 chars" },
        { "source a number", R"({"text": "a", "source": 1})", R"({"text": "a", "source": 1})",
            "Direct channel: 26 chars" },
        { "session an array", R"({"text": "a", "session": []})", R"({"text": "a", "session": []})",
            "Direct channel: 28 chars" },
        { "data after the object", R"({"text": "a"} x)", R"({"text": "a"} x)", "Direct channel: 15 chars" },
        { "a second object", R"({"text": "a"}{})", R"({"text": "a"}{})", "Direct channel: 15 chars" },
        { "NUL after the object", std::string(R"({"text": "a"})") + '\0' + "x",
            std::string(R"({"text": "a"})") + '\0' + "x", "Direct channel: 15 chars" },
        { "NUL at the end", std::string(R"({"text": "a"})") + '\0', std::string(R"({"text": "a"})") + '\0',
            "Direct channel: 14 chars" },
        { "byte order mark before the brace", "\xEF\xBB\xBF" R"({"text": "a"})", "\xEF\xBB\xBF" R"({"text": "a"})",
            "Direct channel: 14 chars" },
        { "malformed", R"({"text": "a",})", R"({"text": "a",})", "Direct channel: 14 chars" },
        { "an array", R"([{"text": "a"}])", R"([{"text": "a"}])", "Direct channel: 15 chars" },
        { "no-break space before the brace", nbsp + R"({"text": "a"})", nbsp + R"({"text": "a"})",
            "Direct channel: 14 chars" },
        { "exactly one chunk", block, block, "Direct channel: 16384 chars" },
        { "three chunks", block + block + block, block + block + block, "Direct channel: 49152 chars" },
        { "exactly the limit", std::string(100, 'b'), std::string(100, 'b'), "Direct channel: 100 chars (truncated)",
            100 },
        { "over the limit", std::string(100, 'c') + std::string(5000, 'd'), std::string(100, 'c'),
            "Direct channel: 100 chars (truncated)", 100 },
        { "cut inside a character at the limit", "abcd\xC3\xA9", std::nullopt,
            "Direct channel: invalid UTF-8: incomplete utf-8 byte sequence from index 4", 5 },
        { "invalid byte", "ab\xFF" "cd", std::nullopt, "Direct channel: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2" },
        { "surrogate", "a\xED\xA0\x80", std::nullopt,
            "Direct channel: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1" },
        { "limit 0", "hello", "", "Direct channel: 0 chars (truncated)", 0 },
        { "limit 0, empty message", "", "", "Direct channel: 0 chars (truncated)", 0 },
        { "empty message", "", "", "Direct channel: 0 chars" },
        { "connect and close", "", "", "Direct channel: 0 chars", 262144, Ending::Close },
        { "written and closed", "bye", "bye", "Direct channel: 3 chars", 262144, Ending::Close },
        { "a credential passes", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
            "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "Direct channel: 49 chars" },
        { "mojibake repaired without a note", "caf\xE2\x94\x9C\xE2\x8C\x90 \xCE\x93\xC3\x87\xC3\xB6 ok",
            "caf\xC3\xA9 \xE2\x80\x94 ok", "Direct channel: 9 chars" },
        { "mojibake inside a message", R"({"text": "caf├⌐"})", "caf\xC3\xA9", "Direct channel: 4 chars" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel(c.max_bytes);
        ASSERT_NO_FATAL_FAILURE(channel.start_serving());
        ASSERT_TRUE(send_message(channel.socket(), c.message, c.ending));
        ASSERT_TRUE(wait_until([&] { return channel.current_status() != "initial"; }));
        EXPECT_EQ(channel.current_status(), c.status);
        auto queued = channel.queued();
        if (c.queued) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0], *c.queued);
        } else {
            EXPECT_TRUE(queued.empty());
        }
    }
}

TEST(DirectChannel, ItemsCarryTheirSourceAndTheQueuePosition)
{
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    channel.queue->push(SpeechItem { "waiting", Clock::now(), ItemSource::Clipboard });
    ASSERT_TRUE(send_message(channel.socket(), "hello"));
    // The clipboard would count one queued here; the channel gives the position.
    EXPECT_EQ(channel.current_status(), "Direct channel: 5 chars \xC2\xB7 2 queued");
    channel.queue->pop_front_blocking();
    auto item = channel.queue->pop_front_blocking();
    EXPECT_EQ(item.text, "hello");
    EXPECT_EQ(item.source, ItemSource::DirectChannel);
}

TEST(DirectChannel, RefusedPushesAreReported)
{
    struct Case {
        char const* name;
        SchedulerConfig scheduler;
        int waiting;
        std::string status;
        std::size_t left;
    };
    SchedulerConfig off;
    off.direct_channel_enabled = false;
    SchedulerConfig full;
    full.max_depth = 1;
    SchedulerConfig full_oldest = full;
    full_oldest.overflow = OverflowPolicy::DropOldest;
    SchedulerConfig coalesce;
    coalesce.overflow = OverflowPolicy::Coalesce;
    coalesce.coalesce_window_ms = 60000;
    Case const cases[] = {
        { "channel switched off", off, 0, "Direct channel filtered: source-disabled", 0 },
        { "full, newest dropped", full, 1, "Queue full \xE2\x80\x94 dropped newest", 1 },
        { "full, oldest dropped", full_oldest, 1, "Queue full \xE2\x80\x94 dropped oldest", 1 },
        { "joined to the waiting item", coalesce, 1, "Coalesced into queue head", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel(262144, c.scheduler);
        ASSERT_NO_FATAL_FAILURE(channel.start_serving());
        for (int i = 0; i < c.waiting; ++i)
            channel.queue->push(SpeechItem { "first", Clock::now(), ItemSource::DirectChannel });
        ASSERT_TRUE(send_message(channel.socket(), "second"));
        EXPECT_EQ(channel.current_status(), c.status);
        EXPECT_EQ(channel.queue->len(), c.left);
    }
}

// Without a key nothing can be spoken, and the status says why after every
// message: the worker takes each item the moment it is queued, and its
// outcome must not be overwritten by the message's own "Direct channel" note.
TEST(DirectChannel, WithoutAKeyEveryMessageEndsWithTheNoKeyStatus)
{
    // The worker and the intake on one CPU: the worker, woken by the push,
    // then takes the item before the intake's next step.
    OnOneCpu one_cpu;
    ASSERT_TRUE(one_cpu.pinned());
    auto ctx = make_speech_context(default_config(), "initial");
    ctx.api_key.reset();
    Channel channel;
    channel.queue = std::make_shared<SpeechQueue>(SchedulerConfig {});
    channel.status = ctx.status_text;
    // The listener is started from a thread of the lowest priority, and
    // keeps it: the worker displaces it as soon as the push wakes it.
    std::thread([&] {
        ASSERT_TRUE(yield_to_woken_threads());
        channel.start_serving();
    }).join();
    // Started once the channel's first client has been taken out again.
    WorkerIdleReports idle;
    start_speech_worker(ctx, channel.queue, idle);
    ASSERT_TRUE(idle.wait_for(1));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        ASSERT_TRUE(send_message(channel.socket(), "message number " + std::to_string(i + 1) + " with no key to say it"));
        ASSERT_TRUE(idle.wait_for(i + 2)) << "the worker never took the message";
        EXPECT_EQ(channel.current_status(), "No API key \xE2\x80\x94 set api_key in config.toml or ELEVENLABS_API_KEY");
    }
}

TEST(DirectMessage, ReadOnlyWhenTheWholeMessageIsTheObject)
{
    struct Case {
        char const* name;
        std::string message;
        std::optional<std::string> text;
    };
    std::string const object = R"({"text": "a"})";
    Case const cases[] = {
        { "the object alone", object, "a" },
        { "JSON white space around it", " \r\n\t" + object + "\n ", "a" },
        { "an escaped NUL inside the text", R"({"text": "a\u0000b"})", std::string("a\0b", 3) },
        { "a NUL after it", object + '\0', std::nullopt },
        { "a NUL and more after it", object + '\0' + "}", std::nullopt },
        { "a NUL before it", '\0' + object, std::nullopt },
        { "a byte order mark before it", "\xEF\xBB\xBF" + object, std::nullopt },
        { "a form feed before it", "\f" + object, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_direct_message(c.message);
        ASSERT_EQ(parsed.has_value(), c.text.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->text, *c.text);
        }
    }
}

TEST(DirectChannel, ClientOverTheLimitIsLetGoAtOnce)
{
    Channel channel(100);
    DirectChannelRuntime runtime;
    // Far beyond the test's own deadline: a listener that read on until the
    // client closed or went quiet would fail the test.
    runtime.idle_limit = std::chrono::minutes(5);
    runtime.message_limit = std::chrono::minutes(5);
    channel.start(runtime);
    // Declared after the channel, so closed before the channel stops: a
    // listener that still waits for this client then sees it go, and the
    // test ends at its own deadline instead of hanging in the join.
    Client client;
    ASSERT_TRUE(wait_until([&] { return (client.fd = connect_to(channel.socket())) >= 0; }));
    // More than the limit, and the connection stays open.
    std::string const sent = std::string(100, 'c') + std::string(5000, 'd');
    ASSERT_EQ(::send(client.fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(wait_until([&] { return channel.current_status() != "initial"; }, test_deadline(30s)));
    EXPECT_EQ(channel.current_status(), "Direct channel: 100 chars (truncated)");
    EXPECT_EQ(channel.queued(), std::vector<std::string> { std::string(100, 'c') });
    // The listener let the client go: its end of the connection is closed.
    pollfd p { client.fd, POLLIN, 0 };
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(test_deadline(30s).count())), 1);
    char byte;
    EXPECT_LE(::recv(client.fd, &byte, 1, MSG_DONTWAIT), 0);
}

TEST(DirectChannel, SocketFileRemovedFromOutsideIsMadeAgain)
{
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    // The listener is waiting for a client by now; a removal between two
    // clients would be seen at the start of the next cycle instead.
    std::this_thread::sleep_for(300ms);
    StderrCapture log;
    // A cleanup of the runtime folder.
    ASSERT_TRUE(fs::remove(channel.socket()));
    ASSERT_TRUE(wait_until([&] { return fs::is_socket(fs::symlink_status(channel.socket())); }, test_deadline(30s)))
        << "the socket file was not made again";
    ASSERT_TRUE(send_message(channel.socket(), "after the cleanup"));
    EXPECT_EQ(channel.queued(), std::vector<std::string> { "after the cleanup" });
    struct stat st {};
    ASSERT_EQ(::lstat(channel.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string const lines = log.take();
    EXPECT_NE(lines.find("direct-channel: " + channel.socket().string() + " was removed or replaced: listening anew\n"),
        std::string::npos)
        << lines;
}

TEST(DirectChannel, SocketPathAtTheLengthLimit)
{
    // A socket's path fits in 108 bytes with its terminating NUL.
    struct Case {
        std::size_t length;
        bool serves;
    };
    Case const cases[] = { { 107, true }, { 108, false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        fs::path const base = test_paths::make_temp_dir("quorlin-len");
        std::string const name = "/quorlin-test";
        std::size_t const padding = c.length - name.size() - base.string().size() - 1;
        fs::path const dir = base / std::string(padding, 'p');
        fs::create_directory(dir);
        fs::path const socket = dir.string() + name;
        ASSERT_EQ(socket.string().size(), c.length);
        {
            Channel channel(262144, {}, dir);
            channel.keep_dir();
            if (c.serves) {
                ASSERT_NO_FATAL_FAILURE(channel.start_serving());
                ASSERT_TRUE(send_message(socket, "fits"));
                EXPECT_EQ(channel.queued(), std::vector<std::string> { "fits" });
            } else {
                StderrCapture log;
                channel.start();
                ASSERT_TRUE(wait_until([&] { return channel.current_status() == "Direct channel unavailable"; }));
                channel.stop(false);
                std::string const lines = log.take();
                EXPECT_NE(lines.find("direct-channel: bind failed (File name too long (os error 36): " + socket.string()
                              + "): entering backoff\n"),
                    std::string::npos)
                    << lines;
                EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
            }
        }
        fs::remove_all(base);
    }
}

TEST(DirectChannel, SymlinkedLockFileIsNeverFollowed)
{
    Channel channel;
    fs::path const elsewhere = channel.dir() / "elsewhere";
    std::ofstream(elsewhere) << "keep me";
    fs::create_symlink(elsewhere, channel.socket().string() + ".lock");
    StderrCapture log;
    channel.start();
    ASSERT_TRUE(wait_until([&] { return channel.current_status() == "Direct channel unavailable"; }));
    channel.stop(false);
    std::string const lines = log.take();
    EXPECT_NE(lines.find("direct-channel: open failed (Too many levels of symbolic links (os error 40): "
                  + channel.socket().string() + ".lock): entering backoff\n"),
        std::string::npos)
        << lines;
    EXPECT_EQ(test_paths::read_file(elsewhere), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(channel.socket())));
}

TEST(DirectChannel, SocketFileIsPrivateAndGoesWithTheListener)
{
    Channel channel;
    channel.keep_dir();
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    struct stat st {};
    ASSERT_EQ(::lstat(channel.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    channel.stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(channel.socket())));
    fs::remove_all(channel.dir());
}

TEST(DirectChannel, WithoutRuntimeFolderUsesPrivateFolderUnderTmp)
{
    Channel channel;
    ::unsetenv("XDG_RUNTIME_DIR");
    channel.settings.pipe_name = "\\\\.\\pipe\\quorlin-test-" + std::to_string(::getpid());
    fs::path const folder = "/tmp/quorlin-" + std::to_string(::geteuid());
    fs::path const socket = folder / ("quorlin-test-" + std::to_string(::getpid()));
    channel.set_socket(socket);
    channel.start();
    ASSERT_TRUE(wait_until([&] { return send_message(socket, "in tmp"); }));
    EXPECT_EQ(channel.queued(), std::vector<std::string> { "in tmp" });
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    channel.stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    fs::remove(socket.string() + ".lock");
}

TEST(DirectChannel, SecondInstanceLeavesTheFirstAlone)
{
    Channel first;
    first.keep_dir();
    ASSERT_NO_FATAL_FAILURE(first.start_serving());
    struct stat before {};
    ASSERT_EQ(::lstat(first.socket().c_str(), &before), 0);

    StderrCapture log;
    {
        Channel second(262144, {}, first.dir());
        second.keep_dir();
        second.start();
        ASSERT_TRUE(wait_until([&] { return second.current_status() == "Direct channel unavailable"; }));
        second.stop(false);
        EXPECT_TRUE(second.queued().empty());
    }
    std::string const lines = log.take();
    EXPECT_NE(lines.find("direct-channel: bind failed (Address already in use (os error 98): " + first.socket().string()
                  + " is served by another running instance): entering backoff\n"),
        std::string::npos)
        << lines;

    // The first one's socket is the same file, and nothing reached it.
    struct stat after {};
    ASSERT_EQ(::lstat(first.socket().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(first.current_status(), "initial");
    ASSERT_TRUE(send_message(first.socket(), "still here"));
    EXPECT_EQ(first.queued(), std::vector<std::string> { "still here" });
    first.stop();
    fs::remove_all(first.dir());
}

TEST(DirectChannel, StaleSocketIsReplacedButOtherFilesAreLeftAlone)
{
    {
        // A socket left by an earlier run: bound, never served, its process gone.
        Channel channel;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, channel.socket().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_NO_FATAL_FAILURE(channel.start_serving());
        ASSERT_TRUE(send_message(channel.socket(), "replaced"));
        EXPECT_EQ(channel.queued(), std::vector<std::string> { "replaced" });
    }
    {
        // A socket that another program serves.
        Channel channel;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, channel.socket().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        StderrCapture log;
        channel.start();
        ASSERT_TRUE(wait_until([&] { return channel.current_status() == "Direct channel unavailable"; }));
        channel.stop();
        EXPECT_NE(log.take().find("is served by another program): entering backoff"), std::string::npos);
        int probe = ::accept(fd, nullptr, nullptr);
        EXPECT_GE(probe, 0) << "the check did not reach the other program";
        EXPECT_TRUE(fs::is_socket(channel.socket()));
        ::close(probe);
        ::close(fd);
    }
    for (bool folder : { false, true }) {
        SCOPED_TRACE(folder ? "a folder" : "a regular file");
        Channel channel;
        if (folder) {
            fs::create_directory(channel.socket());
            std::ofstream(channel.socket() / "inside") << "keep me";
        } else {
            std::ofstream(channel.socket()) << "keep me";
        }
        StderrCapture log;
        channel.start();
        ASSERT_TRUE(wait_until([&] { return channel.current_status() == "Direct channel unavailable"; }));
        channel.stop();
        EXPECT_NE(log.take().find(channel.socket().string() + " is not a socket and is left as it is): entering backoff"),
            std::string::npos);
        EXPECT_EQ(test_paths::read_file(folder ? channel.socket() / "inside" : channel.socket()), "keep me");
    }
}

TEST(DirectChannel, ClientOfAnotherUserGetsNothingQueued)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    // Opened up for this test only, so that the other user can reach the
    // socket at all and the listener's own check is what refuses it.
    fs::permissions(channel.dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(channel.socket(), fs::perms::all);

    StderrCapture log;
    // The listener may drop the connection before the text is written.
    std::string const script = "import socket, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "print('connected')\n"
                               "try:\n"
                               "    s.sendall(b'from nobody')\n"
                               "    s.shutdown(socket.SHUT_WR)\n"
                               "    s.recv(1)\n"
                               "except OSError:\n"
                               "    pass\n";
    std::string const command = "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c \"" + script
        + "\" " + channel.socket().string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    int const status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "connected\n") << "the other user's client could not connect";

    // Our own next message is served; the other user's never is.
    ASSERT_TRUE(send_message(channel.socket(), "ours"));
    EXPECT_EQ(channel.queued(), std::vector<std::string> { "ours" });
    std::string const lines = log.take();
    EXPECT_NE(lines.find("direct-channel: refused a client of another user (uid 65534"), std::string::npos) << lines;
}

TEST(DirectChannel, IdleClientHoldsTheChannelNoLongerThanTheLimit)
{
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    StderrCapture log;
    for (std::string const sent : { "", "half a mess" }) {
        SCOPED_TRACE(sent.empty() ? "sent nothing" : "went quiet");
        int idle = connect_to(channel.socket());
        ASSERT_GE(idle, 0);
        ASSERT_EQ(::send(idle, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        std::this_thread::sleep_for(100ms);
        auto const next_sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_message(channel.socket(), "next"));
        auto const waited = std::chrono::steady_clock::now() - next_sent;
        EXPECT_LT(waited, 8s);
        EXPECT_GT(waited, 4s) << "the idle client did not hold the channel at all";
        // The idle client was let go, and what it wrote was dropped.
        wait_for_server_close(idle);
        ::close(idle);
        EXPECT_EQ(channel.queued(), std::vector<std::string> { "next" });
    }
    std::string const lines = log.take();
    EXPECT_NE(lines.find("direct-channel: client idle for 5 s: message dropped\n"), std::string::npos) << lines;
}

TEST(DirectChannel, SlowClientIsLetGoAtTheMessageLimit)
{
    // The whole message must arrive within the limit from the connection,
    // however often the client sends a byte.
    struct Case {
        char const* name;
        std::chrono::milliseconds idle_limit;
        std::chrono::milliseconds pace; // between two bytes; 0: one byte, then quiet
    };
    Case const cases[] = {
        { "a byte every 20 ms", 5s, 20ms },
        { "one byte, idle limit far off", std::chrono::minutes(5), 0ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel;
        DirectChannelRuntime runtime;
        runtime.idle_limit = c.idle_limit;
        runtime.message_limit = 2s;
        StderrCapture log;
        channel.start(runtime);
        Client slow;
        ASSERT_TRUE(wait_until([&] { return (slow.fd = connect_to(channel.socket())) >= 0; }));
        // Waits behind the slow one, its message already written.
        std::optional<bool> next_served;
        std::thread next([&] { next_served = send_message(channel.socket(), "next"); });
        // The slow client sends until the listener lets it go, or the
        // test's deadline passes.
        bool let_go = false;
        auto const give_up = std::chrono::steady_clock::now() + test_deadline(30s);
        while (std::chrono::steady_clock::now() < give_up) {
            if (::send(slow.fd, "s", 1, MSG_NOSIGNAL) != 1) {
                let_go = true;
                break;
            }
            if (c.pace == 0ms) {
                // Quiet from now on: wait for the listener to close.
                pollfd p { slow.fd, POLLIN, 0 };
                let_go = ::poll(&p, 1, static_cast<int>(test_deadline(30s).count())) == 1;
                break;
            }
            std::this_thread::sleep_for(c.pace);
        }
        ::close(slow.fd);
        slow.fd = -1;
        next.join();
        EXPECT_TRUE(let_go) << "the slow client was never let go";
        EXPECT_EQ(next_served, true);
        // What the slow client sent is dropped; the next client is served.
        EXPECT_EQ(channel.queued(), std::vector<std::string> { "next" });
        EXPECT_EQ(channel.current_status(), "Direct channel: 4 chars");
        channel.stop();
        std::string const lines = log.take();
        EXPECT_NE(lines.find("direct-channel: client did not finish its message within 2 s: message dropped\n"),
            std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("idle"), std::string::npos) << lines;
    }
}

TEST(DirectChannel, BlockedSocketPathIsWrittenOncePerReason)
{
    // The listener retries every 5 s for as long as the path is blocked; here
    // its sleeps return at once, and the blocker changes every few retries:
    // first another instance holds the lock, then a plain file is in the
    // way, then another program's listening socket, then nothing.
    Channel channel;
    fs::path const path = channel.socket();
    int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int other = -1;
    int probes = 0;
    auto take_probes = [&] {
        for (int fd; other >= 0 && (fd = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ++probes;
            ::close(fd);
        }
    };
    int const retries_per_blocker = 4;
    std::atomic<int> sleeps { 0 };
    DirectChannelRuntime runtime;
    runtime.clock.sleep = [&](std::chrono::milliseconds) {
        int const n = sleeps + 1;
        if (n == retries_per_blocker) {
            ::close(lock);
            std::ofstream(path) << "in the way";
        } else if (n == 2 * retries_per_blocker) {
            fs::remove(path);
            other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (::bind(other, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
                || ::listen(other, 16) != 0)
                ADD_FAILURE() << "the other program's socket: " << std::strerror(errno);
        } else if (n == 3 * retries_per_blocker) {
            take_probes();
            ::close(other);
            other = -1;
            fs::remove(path);
        }
        sleeps = n;
    };
    StderrCapture log;
    channel.start(runtime);
    // Only our listener is left to answer by then.
    ASSERT_TRUE(wait_until([&] { return sleeps.load() >= 3 * retries_per_blocker; }, test_deadline(30s)));
    ASSERT_TRUE(wait_until([&] { return send_message(path, "through at last"); }, test_deadline(30s)));
    EXPECT_EQ(channel.queued(), std::vector<std::string> { "through at last" });
    channel.stop();
    std::string const lines = log.take();
    EXPECT_EQ(sleeps.load(), 3 * retries_per_blocker);
    std::string const failed = "direct-channel: bind failed (Address already in use (os error 98): " + path.string();
    EXPECT_EQ(lines,
        failed + " is served by another running instance): entering backoff\n" + failed
            + " is not a socket and is left as it is): entering backoff\n" + failed
            + " is served by another program): entering backoff\n" + "direct-channel: listening on " + path.string()
            + " again\n");
    // The other program's socket was probed once, not at every retry.
    EXPECT_EQ(probes, 1);
}

TEST(DirectChannel, AnotherProgramsSocketRenamedOverThePathIsLeftAlone)
{
    // The listener serves; then another program's listening socket is renamed
    // over its path.
    Channel channel;
    std::atomic<int> sleeps { 0 };
    DirectChannelRuntime runtime;
    // The back-offs after the replacement return at once.
    runtime.clock.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    channel.start(runtime);
    ASSERT_TRUE(wait_until([&] { return send_message(channel.socket(), "first"); }));
    EXPECT_EQ(channel.queued(), std::vector<std::string> { "first" });

    fs::path const elsewhere = channel.dir() / "other-program";
    int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, elsewhere.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 16), 0);
    struct stat theirs {};
    ASSERT_EQ(::lstat(elsewhere.c_str(), &theirs), 0);
    StderrCapture log;
    ASSERT_EQ(::rename(elsewhere.c_str(), channel.socket().c_str()), 0);

    // Seen at the listener's next look at its file; then many retries.
    bool const noticed = wait_until([&] { return sleeps.load() >= 20; }, test_deadline(30s));
    EXPECT_TRUE(noticed) << "the listener never noticed that its file was replaced";
    // What a signal handler would remove at the end of the process: none
    // of it is the other program's.
    remove_pipe_endpoint_files();
    struct stat after {};
    bool const kept = ::lstat(channel.socket().c_str(), &after) == 0;
    if (noticed) {
        channel.stop(false);
    } else {
        // Still waiting on a socket nobody can reach: once the path is free
        // the listener makes its socket again, and the stop wakes it there.
        std::error_code gone;
        fs::rename(channel.socket(), elsewhere, gone);
        channel.stop();
    }
    ASSERT_TRUE(kept) << "the other program's socket file was removed";
    EXPECT_EQ(after.st_ino, theirs.st_ino);
    int probes = 0;
    for (int fd; (fd = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++probes;
        ::close(fd);
    }
    ::close(other);
    EXPECT_EQ(probes, 1) << "the other program's socket is probed once, not at every retry";
    std::string const lines = log.take();
    std::string const replaced = "direct-channel: " + channel.socket().string() + " was removed or replaced: listening anew\n";
    // Then one line about the other program, whether the listener was
    // waiting for a client or about to.
    ASSERT_TRUE(lines.starts_with(replaced)) << lines;
    std::string const rest = lines.substr(replaced.size());
    std::string const failed = "direct-channel: bind failed";
    std::string const served
        = "Address already in use (os error 98): " + channel.socket().string() + " is served by another program";
    EXPECT_TRUE(rest == failed + ": " + served + "\n" || rest == failed + " (" + served + "): entering backoff\n")
        << rest;
}

TEST(DirectChannel, ThousandClientsInARowAndFiftyAtOnce)
{
    SchedulerConfig scheduler;
    scheduler.max_depth = 2000;
    Channel channel(262144, scheduler);
    ASSERT_NO_FATAL_FAILURE(channel.start_serving());
    std::size_t const fds_before = open_fd_count();

    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(send_message(channel.socket(), "message " + std::to_string(i)));
    auto in_a_row = channel.queued();
    ASSERT_EQ(in_a_row.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(in_a_row[i], "message " + std::to_string(i));
    EXPECT_EQ(open_fd_count(), fds_before);

    std::vector<std::thread> clients;
    std::atomic<int> connected { 0 };
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] { connected += send_message(channel.socket(), "at once " + std::to_string(i)); });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(connected.load(), 50);
    auto at_once = channel.queued();
    std::set<std::string> const got(at_once.begin(), at_once.end());
    std::set<std::string> wanted;
    for (int i = 0; i < 50; ++i)
        wanted.insert("at once " + std::to_string(i));
    EXPECT_EQ(got, wanted);
    EXPECT_EQ(at_once.size(), 50u);
    EXPECT_EQ(open_fd_count(), fds_before);
}

// An endpoint whose wait for a client fails in a way the listener does not
// expect.
class FaultyServer final : public PipeServer {
public:
    std::expected<void, PipeFailure> open_instance() override { return {}; }
    std::expected<void, PipeFailure> wait_for_client() override { throw std::runtime_error("injected fault"); }
    ChunkRead read_chunk(std::span<char>, std::chrono::milliseconds) override { return {}; }
    void close_instance() override { }
};

TEST(DirectChannelSupervisor, RestartWindow)
{
    struct Case {
        char const* name;
        std::vector<int> fault_seconds;
        std::vector<int> counts;
        bool gives_up;
    };
    Case const cases[] = {
        { "four within a minute", { 0, 20, 40, 60 }, { 1, 2, 3, 4 }, true },
        { "the first ages out", { 0, 30, 60, 90 }, { 1, 2, 3, 3 }, false },
        { "a minute and more apart", { 0, 61, 122, 183, 244 }, { 1, 1, 1, 1, 1 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<SpeechQueue>(SchedulerConfig {});
        auto status = std::make_shared<Guarded<std::string>>("initial");
        DirectChannel settings;
        settings.bypass_rewriter = true;
        std::stop_source stop;
        std::size_t faults = 0;
        std::vector<std::chrono::milliseconds> sleeps;
        DirectChannelRuntime runtime;
        runtime.stop = stop.get_token();
        runtime.make_server = [](std::string const&) { return std::make_unique<FaultyServer>(); };
        Instant const start = Clock::now();
        runtime.clock.now = [&] { return start + std::chrono::seconds(c.fault_seconds.at(faults++)); };
        runtime.clock.sleep = [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (faults == c.fault_seconds.size())
                stop.request_stop();
        };

        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", "/run/user/test-runtime");
        StderrCapture log;
        run_direct_channel(settings, queue, status, runtime);
        std::string const lines = log.take();

        // The start line names what clients connect to: the socket.
        std::string expected = "direct-channel: listener starting on /run/user/test-runtime/quorlin (max_bytes=262144, "
                               "bypass_rewriter=true)\n";
        for (int n : c.counts)
            expected += "direct-channel: listener panicked, restart #" + std::to_string(n) + "\n";
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(lines.find("injected fault"), std::string::npos);
        EXPECT_EQ(faults, c.fault_seconds.size());
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.counts.size() - (c.gives_up ? 1 : 0), 1000ms));
        EXPECT_EQ(status->with_locked([](std::string& s) { return s; }), c.gives_up ? "Direct channel offline" : "initial");
    }
}

TEST(DirectChannelSupervisor, OfflineChannelLeavesTheClipboardSpeaking)
{
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));

    // Four real listener faults in a row, on the real clock.
    DirectChannelRuntime runtime;
    runtime.make_server = [](std::string const&) { return std::make_unique<FaultyServer>(); };
    runtime.clock.sleep = [](std::chrono::milliseconds) { };
    std::thread channel([&] { run_direct_channel(DirectChannel {}, state.queue, state.ctx.status_text, runtime); });
    channel.join();
    EXPECT_EQ(state.ctx.status_text->with_locked([](std::string& s) { return s; }), "Direct channel offline");

    // The clipboard road runs on over the same queue.
    struct Clipboard final : ClipboardReader {
        std::expected<std::string, ClipboardReadError> read_clipboard_text() override { return text; }
        std::string clipboard_owner_path() override { return "/usr/bin/gedit"; }
        std::string text = "before";
    } clipboard;
    ClipboardPoller poller(make_clipboard_poller_context(std::make_shared<RecordingEmitter>(), state, {}), clipboard);
    poller.start();
    clipboard.text = "copied after the channel went offline";
    poller.cycle();
    EXPECT_EQ(state.ctx.status_text->with_locked([](std::string& s) { return s; }), "New clipboard: 37 chars");
    ASSERT_EQ(state.queue->len(), 1u);
    auto item = state.queue->pop_front_blocking();
    EXPECT_EQ(item.text, "copied after the channel went offline");
    EXPECT_EQ(item.source, ItemSource::Clipboard);
}

}
