/*
 * Runs a fake text-to-speech server on cpp-httplib bound to 127.0.0.1. Each POST is recorded,
 * optionally delayed, then answered by a test-supplied responder. Without one, it returns a JSON
 * body with base64 MP3 audio and per-code-point alignment spread evenly over the MP3's decoded
 * duration. m_mutex guards the requests, responder, delay and stall settings. m_stopping with
 * m_stopping_cv frees delayed and stalled handlers in the destructor before the server stops. Also
 * defines RAII helpers that restore an environment variable and the client's idle limit, and an
 * mpg123-based duration probe.
 */
#include "support/fake_elevenlabs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>
#include <mpg123.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "tts_client.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace {

// ASCII case-insensitive comparison of header names, used by Request::header.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// One alignment entry per code point, as the real service sends them.
std::vector<std::string> code_points(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // Length comes from the lead byte, clamped at the end of the text; a stray continuation
        // byte (0x80–0xBF) counts as one entry. Bytes C3 A9 21 give "é" and "!".
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, text.size() - i);
        out.emplace_back(text.substr(i, length));
        i += length;
    }
    return out;
}

}

// The first matching header in recorded order wins.
std::optional<std::string> FakeElevenLabs::Request::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

// Serves the hello.mp3 fixture by default.
FakeElevenLabs::FakeElevenLabs()
    : FakeElevenLabs(test_paths::read_file(test_paths::fixture("hello.mp3")))
{
}

FakeElevenLabs::FakeElevenLabs(std::string mp3)
    : m_server(std::make_unique<httplib::Server>())
    , m_audio(std::move(mp3))
    , m_audio_seconds(mp3_duration_seconds(m_audio))
{
    // Delay and stall settings are snapshotted with the request under the lock, so a change made
    // while a request is in flight affects only later ones.
    auto handle = [this](httplib::Request const& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        for (auto const& [key, value] : in.headers)
            request.headers.emplace_back(key, value);
        request.body = in.body;

        std::chrono::milliseconds delay;
        std::optional<std::size_t> stall_after_bytes;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            delay = m_delay;
            stall_after_bytes = m_stall_after_bytes;
        }
        // Waits on the condition variable instead of sleeping so the destructor can cut the delay
        // short.
        if (delay.count() > 0) {
            std::unique_lock lock(m_mutex);
            m_stopping_cv.wait_for(lock, delay, [this] { return m_stopping; });
        }
        Response response = answer(request);
        out.status = response.status;
        if (!stall_after_bytes) {
            out.set_content(response.body, response.content_type.c_str());
            return;
        }
        // The first provider call writes up to the given number of bytes once, then blocks until
        // stopping; returning false ends the stream. A limit past the body's size sends the whole
        // body.
        auto sent = std::make_shared<std::string>(response.body.substr(0, *stall_after_bytes));
        out.set_chunked_content_provider(response.content_type, [this, sent](std::size_t, httplib::DataSink& sink) {
            if (!sent->empty()) {
                sink.write(sent->data(), sent->size());
                sent->clear();
            }
            std::unique_lock lock(m_mutex);
            m_stopping_cv.wait(lock, [this] { return m_stopping; });
            return false;
        });
    };
    // The ".*" pattern matches any path, but only POST is routed.
    m_server->Post(".*", handle);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("FakeElevenLabs: cannot bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so the destructor
    // could otherwise miss it; the socket already queues connections.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waking blocked handlers before stop() lets their worker threads finish so the listen thread can
// return and be joined.
FakeElevenLabs::~FakeElevenLabs()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopping_cv.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string FakeElevenLabs::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<FakeElevenLabs::Request> FakeElevenLabs::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeElevenLabs::set_response(Response response)
{
    // Every request gets a copy of the same response.
    set_responder([response = std::move(response)](Request const&) { return response; });
}

void FakeElevenLabs::set_responder(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

void FakeElevenLabs::reset_response()
{
    // An empty responder makes answer() fall back to the default reply.
    set_responder({});
}

void FakeElevenLabs::set_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

void FakeElevenLabs::set_stall_after_bytes(std::optional<std::size_t> bytes)
{
    std::lock_guard lock(m_mutex);
    m_stall_after_bytes = bytes;
}

// The responder is copied out under the lock and called outside it, so it may itself call
// set_responder.
FakeElevenLabs::Response FakeElevenLabs::answer(Request const& request) const
{
    Responder responder;
    {
        std::lock_guard lock(m_mutex);
        responder = m_responder;
    }
    if (responder)
        return responder(request);

    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object; bad
    // JSON and any body without a string "text" both get 422.
    auto json = nlohmann::json::parse(request.body, nullptr, false);
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string())
        return { 422, R"({"detail":{"status":"invalid_request","message":"text is required"}})" };
    return { 200, default_body(json["text"].get<std::string>(), m_audio, m_audio_seconds) };
}

std::string FakeElevenLabs::default_body(std::string_view text, std::string_view mp3, double seconds)
{
    auto characters = code_points(text);
    // Each code point gets an equal slice: 2.0 s of audio and "hi" give a step of 1.0, starts 0
    // and 1, ends 1 and 2. Empty text gives empty arrays.
    double step = characters.empty() ? 0 : seconds / static_cast<double>(characters.size());

    JsonWriter json;
    json.begin_object();
    json.key("audio_base64").value(base64::encode(mp3));
    json.key("alignment").begin_object();
    json.key("characters").begin_array();
    for (auto const& c : characters)
        json.value(c);
    json.end_array();
    json.key("character_start_times_seconds").begin_array();
    for (std::size_t i = 0; i < characters.size(); ++i)
        json.value(step * static_cast<double>(i));
    json.end_array();
    json.key("character_end_times_seconds").begin_array();
    for (std::size_t i = 0; i < characters.size(); ++i)
        json.value(step * static_cast<double>(i + 1));
    json.end_array();
    json.end_object();
    json.end_object();
    return json.take();
}

// Remembers any previous value so the destructor restores it, or unsets the variable if there was
// none.
ScopedEnv::ScopedEnv(std::string name, std::string const& value)
    : m_name(std::move(name))
{
    if (char const* old = std::getenv(m_name.c_str()))
        m_saved = old;
    setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_saved)
        setenv(m_name.c_str(), m_saved->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

// Saves the current idle limit and restores it on destruction.
ScopedElevenLabsIdleLimit::ScopedElevenLabsIdleLimit(std::chrono::milliseconds limit)
    : m_saved(elevenlabs_idle_limit())
{
    set_elevenlabs_idle_limit(limit);
}

ScopedElevenLabsIdleLimit::~ScopedElevenLabsIdleLimit()
{
    set_elevenlabs_idle_limit(m_saved);
}

// Duration is decoded PCM bytes divided by rate × channels × bytes per sample; 88200 bytes at
// 44100 Hz, mono, 16-bit gives 1.0 s. Returns 0 if no handle could be made or no format was seen.
double mp3_duration_seconds(std::string_view mp3)
{
    mpg123_init();
    int error = 0;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (!handle)
        return 0;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    std::uint64_t bytes = 0;
    if (mpg123_open_feed(handle) == MPG123_OK
        && mpg123_feed(handle, reinterpret_cast<unsigned char const*>(mp3.data()), mp3.size()) == MPG123_OK) {
        unsigned char buffer[16384];
        while (true) {
            std::size_t done = 0;
            // The whole file is fed up front, so reading stops at the first status other than OK
            // or NEW_FORMAT, such as MPG123_NEED_MORE once the data is used up.
            int status = mpg123_read(handle, buffer, sizeof buffer, &done);
            bytes += done;
            if (status == MPG123_NEW_FORMAT)
                mpg123_getformat(handle, &rate, &channels, &encoding);
            else if (status != MPG123_OK)
                break;
        }
    }
    mpg123_delete(handle);
    int sample_bytes = encoding ? mpg123_encsize(encoding) : 0;
    if (rate <= 0 || channels <= 0 || sample_bytes <= 0)
        return 0;
    return static_cast<double>(bytes) / (static_cast<double>(rate) * channels * sample_bytes);
}
