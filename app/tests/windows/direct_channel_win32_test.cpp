// labels: win32
// The direct-channel listener over a real named pipe: the listener runs on a
// thread of its own and clients connect from test threads, as other
// programs would.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "direct_channel.h"
#include "platform/windows/win32_text.h"
#include "support/helper_process.h"
#include "support/pipe_client.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

// `timeout` is for a quiet machine; the deadline factor stretches it.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = 10s)
{
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Ends a listener thread: it notices the stop when a client arrives, or at
// once when it has no pipe instance (it is backing off after a failure).
void stop_listener(std::stop_source& stop, std::wstring const& name, std::atomic<bool> const& finished)
{
    stop.request_stop();
    while (!finished) {
        PipeClient wake(name, 50ms);
    }
}

// Runs a hook once, right after the first pipe instance is created and
// before the listener waits for a client on it.
class HookAfterFirstOpen final : public PipeServer {
public:
    HookAfterFirstOpen(std::unique_ptr<PipeServer> inner, std::function<void()> hook)
        : m_inner(std::move(inner))
        , m_hook(std::move(hook))
    {
    }
    std::expected<void, PipeFailure> open_instance() override
    {
        auto opened = m_inner->open_instance();
        if (opened && m_hook)
            std::exchange(m_hook, {})();
        return opened;
    }
    std::expected<void, PipeFailure> wait_for_client() override { return m_inner->wait_for_client(); }
    ChunkRead read_chunk(std::span<char> buffer, std::chrono::milliseconds idle_limit) override
    {
        return m_inner->read_chunk(buffer, idle_limit);
    }
    void close_instance() override { m_inner->close_instance(); }

private:
    std::unique_ptr<PipeServer> m_inner;
    std::function<void()> m_hook;
};

class Listener {
public:
    explicit Listener(std::uint64_t max_bytes = 262144, std::chrono::milliseconds idle_limit = test_deadline(5s),
        std::function<void(std::wstring const&)> after_first_open = {}, std::wstring name = unique_pipe_name())
        : m_name(std::move(name))
    {
        m_settings.pipe_name = win32_text::utf16_to_utf8(m_name.data(), m_name.size());
        m_settings.max_message_bytes = max_bytes;
        m_runtime.stop = m_stop.get_token();
        m_runtime.idle_limit = idle_limit;
        if (after_first_open) {
            m_runtime.make_server = [this, after_first_open](std::string const& name) -> std::unique_ptr<PipeServer> {
                return std::make_unique<HookAfterFirstOpen>(make_pipe_server(name), [this, after_first_open] {
                    after_first_open(m_name);
                });
            };
        }
        m_thread = std::thread([this] {
            serve_direct_channel(m_settings, queue, status, m_runtime);
            m_finished = true;
        });
    }

    ~Listener()
    {
        stop_listener(m_stop, m_name, m_finished);
        m_thread.join();
    }

    std::wstring const& name() const { return m_name; }

    std::string current_status() const
    {
        return status->with_locked([](std::string const& s) { return s; });
    }

    bool wait_for_status_change() const
    {
        return wait_until([&] { return current_status() != "initial"; });
    }

    std::vector<SpeechItem> queued() const
    {
        std::vector<SpeechItem> items;
        while (queue->len() > 0)
            items.push_back(queue->pop_front_blocking());
        return items;
    }

    std::shared_ptr<SpeechQueue> queue = std::make_shared<SpeechQueue>(default_config().scheduler);
    SharedText status = std::make_shared<Guarded<std::string>>("initial");

private:
    std::wstring m_name;
    DirectChannel m_settings;
    DirectChannelRuntime m_runtime;
    std::stop_source m_stop;
    std::atomic<bool> m_finished { false };
    std::thread m_thread;
};

enum class Ending {
    // The client writes its message and keeps its end open.
    KeepOpen,
    // The client closes right after writing (or, with no message, without
    // writing at all).
    Close,
};

void send(std::wstring const& name, std::optional<std::string> const& message, Ending ending)
{
    PipeClient client(name);
    ASSERT_TRUE(client.connected());
    // A message longer than what the listener keeps is never read to its
    // end: the write fails once the listener lets the client go.
    if (message)
        client.write_message(*message);
    if (ending == Ending::KeepOpen)
        std::this_thread::sleep_for(50ms);
}

TEST(DirectChannelOverNamedPipe, Messages)
{
    std::string const block(16384, 'a');
    struct Case {
        char const* name;
        std::optional<std::string> message; // none: connect and close without writing
        std::optional<std::string> queued;  // none: nothing queued
        std::string status;
        std::uint64_t max_bytes { 262144 };
        Ending ending { Ending::Close };
    };
    std::vector<Case> const cases = {
        { "raw text keeps its white space", " \t hello there \r\n", " \t hello there \r\n", "Direct channel: 17 chars" },
        { "a DirectMessage", R"({"session": null, "source": "tool", "extra": [1, {}], "text": "caf\u00e9"})", "café",
            "Direct channel: 4 chars" },
        { "JSON that does not fit is spoken whole", R"({"text": 5})", R"({"text": 5})", "Direct channel: 11 chars" },
        { "accents, CJK and an emoji", "Grüße 日本語 \xF0\x9F\x98\x80", "Grüße 日本語 \xF0\x9F\x98\x80",
            "Direct channel: 11 chars" },
        { "exactly one chunk, client still connected", block, block, "Direct channel: 16384 chars", 262144,
            Ending::KeepOpen },
        { "three chunks", block + block + block, block + block + block, "Direct channel: 49152 chars" },
        { "three chunks, client still connected", block + block + block, block + block + block,
            "Direct channel: 49152 chars", 262144, Ending::KeepOpen },
        { "exactly the limit", std::string(20000, 'b'), std::string(20000, 'b'),
            "Direct channel: 20000 chars (truncated)", 20000 },
        { "over the limit, cut inside the second chunk", std::string(20000, 'c') + std::string(30000, 'd'),
            std::string(20000, 'c'), "Direct channel: 20000 chars (truncated)", 20000, Ending::KeepOpen },
        { "over the limit within the first chunk", std::string(100, 'e') + "rest", std::string(100, 'e'),
            "Direct channel: 100 chars (truncated)", 100 },
        { "cut inside a character at the limit", "abcd\xC3\xA9", std::nullopt,
            "Direct channel: invalid UTF-8: incomplete utf-8 byte sequence from index 4", 5 },
        { "invalid byte", "ab\xFF" "cd", std::nullopt,
            "Direct channel: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2" },
        { "limit 0", "hello", "", "Direct channel: 0 chars (truncated)", 0 },
        { "empty message", "", "", "Direct channel: 0 chars" },
        { "connect and close", std::nullopt, "", "Direct channel: 0 chars" },
        { "mojibake repaired without a note", "caf\xE2\x94\x9C\xE2\x8C\x90", "caf\xC3\xA9",
            "Direct channel: 4 chars" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.max_bytes);
        std::thread client([&] { send(listener.name(), c.message, c.ending); });
        EXPECT_TRUE(listener.wait_for_status_change());
        client.join();
        EXPECT_EQ(listener.current_status(), c.status);
        auto queued = listener.queued();
        if (c.queued) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].text, *c.queued);
            EXPECT_EQ(queued[0].source, ItemSource::DirectChannel);
        } else {
            EXPECT_TRUE(queued.empty());
        }
    }
}

TEST(DirectChannelOverNamedPipe, AClientThatWroteAndClosedBeforeTheConnectIsStillHeard)
{
    Listener listener(262144, test_deadline(5s), [](std::wstring const& name) {
        PipeClient early(name);
        ASSERT_TRUE(early.connected());
        ASSERT_TRUE(early.write_message("written before the connect"));
    });
    ASSERT_TRUE(listener.wait_for_status_change());
    EXPECT_EQ(listener.current_status(), "Direct channel: 26 chars");
    auto queued = listener.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "written before the connect");
}

TEST(DirectChannelOverNamedPipe, AnIdleClientIsLetGoAndTheNextOneServed)
{
    Listener listener(262144, 300ms);
    StderrCapture capture;
    {
        PipeClient idle(listener.name());
        ASSERT_TRUE(idle.connected());
        // The listener lets it go after the idle limit; only then can the
        // next client reach the pipe.
        PipeClient next(listener.name(), test_deadline(10s));
        ASSERT_TRUE(next.connected());
        ASSERT_TRUE(next.write_message("after the idle one"));
    }
    ASSERT_TRUE(listener.wait_for_status_change());
    EXPECT_EQ(capture.take(), "direct-channel: client idle for 300 ms: message dropped\n");
    EXPECT_EQ(listener.current_status(), "Direct channel: 18 chars");
    auto queued = listener.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "after the idle one");
}

TEST(DirectChannelOverNamedPipe, APipeNameTakenFirstByAnotherProgramIsNeverShared)
{
    std::wstring const name = unique_pipe_name();
    HelperProcess squatter(L"pipe_squatter", { name });
    ASSERT_TRUE(squatter.started());
    ASSERT_EQ(squatter.read_line(), "ready");

    StderrCapture capture;
    Listener listener(262144, test_deadline(5s), {}, name);
    ASSERT_TRUE(wait_until([&] { return listener.current_status() == "Direct channel unavailable"; }));
    {
        // A client meanwhile reaches the other program, never our queue.
        PipeClient client(name);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write_message("meant for quorlin"));
    }
    EXPECT_EQ(squatter.read_line(), "got: meant for quorlin");
    EXPECT_TRUE(listener.queued().empty());
    EXPECT_EQ(listener.current_status(), "Direct channel unavailable");

    // Once the other program has gone, the listener takes the name at its
    // next try and serves.
    EXPECT_EQ(squatter.finish(), 0);
    {
        PipeClient client(name, test_deadline(30s));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write_message("ours at last"));
    }
    ASSERT_TRUE(wait_until([&] { return listener.current_status() == "Direct channel: 12 chars"; }, 30s))
        << listener.current_status();
    auto queued = listener.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, "ours at last");
    std::string const lines = capture.take();
    EXPECT_EQ(lines.rfind("direct-channel: CreateNamedPipe failed (", 0), 0u) << lines;
    EXPECT_NE(lines.find("): entering backoff\n"), std::string::npos) << lines;
}

// Another program tries without pause to make an instance of the name
// while clients come one after another: the name is never free between two
// of them, so every message reaches the listener and none the other program.
TEST(DirectChannelOverNamedPipe, ANameRacedForBetweenClientsStaysOurs)
{
    Listener listener;
    // The listener holds the name before the race begins.
    send(listener.name(), "first", Ending::Close);
    ASSERT_TRUE(wait_until([&] { return listener.queue->len() == 1; }));
    ASSERT_EQ(listener.queued().size(), 1u);

    HelperProcess racer(L"pipe_squatter", { L"race", listener.name() });
    ASSERT_TRUE(racer.started());
    ASSERT_EQ(racer.read_line(), "ready");
    std::vector<std::string> received;
    for (int n = 0; n < 40; ++n) {
        std::string const text = "message " + std::to_string(n);
        send(listener.name(), text, Ending::Close);
        // The queue holds a few items only: each is taken out as it comes.
        if (!wait_until([&] { return listener.queue->len() == 1; }))
            break;
        for (auto const& item : listener.queued())
            received.push_back(item.text);
    }
    EXPECT_EQ(racer.finish(), 0);

    std::vector<std::string> expected;
    for (int n = 0; n < 40; ++n)
        expected.push_back("message " + std::to_string(n));
    EXPECT_EQ(received, expected);
    std::vector<std::string> racer_lines;
    for (std::string line = racer.read_line(); !line.empty(); line = racer.read_line())
        racer_lines.push_back(line);
    EXPECT_EQ(racer_lines, std::vector<std::string> { "taken 0" });
}

TEST(DirectChannelOverNamedPipe, QueuePositionAndSupervisorStart)
{
    StderrCapture capture;
    std::stop_source stop;
    std::wstring const wide = unique_pipe_name();
    DirectChannel settings;
    settings.pipe_name = win32_text::utf16_to_utf8(wide.data(), wide.size());
    settings.max_message_bytes = 1000;
    settings.bypass_rewriter = true;
    auto queue = std::make_shared<SpeechQueue>(default_config().scheduler);
    auto status = std::make_shared<Guarded<std::string>>("initial");
    queue->push(SpeechItem { "waiting", Clock::now(), ItemSource::Clipboard });
    DirectChannelRuntime runtime;
    runtime.stop = stop.get_token();
    std::atomic<bool> finished { false };
    std::thread thread([&] {
        run_direct_channel(settings, queue, status, runtime);
        finished = true;
    });

    {
        PipeClient client(wide);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write_message("hello"));
    }
    // The channel reports the position itself (the clipboard would say 1).
    EXPECT_TRUE(wait_until([&] { return queue->len() == 2; }));
    EXPECT_TRUE(wait_until([&] {
        return status->with_locked([](std::string const& s) { return s; }) == "Direct channel: 5 chars \xC2\xB7 2 queued";
    }));
    stop_listener(stop, wide, finished);
    thread.join();
    EXPECT_EQ(capture.take(),
        "direct-channel: listener starting on " + settings.pipe_name + " (max_bytes=1000, bypass_rewriter=true)\n");
}

}
