#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// A loopback stand-in for the ElevenLabs text-to-speech API, on an ephemeral
// port of 127.0.0.1, served from a thread of its own.
//
// By default every POST is answered like the real service: status 200 with
// {"audio_base64": <a real MP3>, "alignment": {...}} where the alignment has
// one entry per code point of the request's "text", spread evenly over the
// MP3's duration. A scripted response or a responder function replaces that;
// a delay holds every answer back (released early when the server is
// destroyed).
//
// Point the client at it with the environment variable, which the client
// reads on every request:
//     FakeElevenLabs server;
//     ScopedEnv env("QUORLIN_ELEVENLABS_BASE_URL", server.base_url());
class FakeElevenLabs {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name (case-insensitive), or none.
        std::optional<std::string> header(std::string_view name) const;
    };

    struct Response {
        int status { 200 };
        std::string body;
        std::string content_type { "application/json" };
    };

    using Responder = std::function<Response(Request const&)>;

    // Answers with the MP3 fixture hello.mp3.
    FakeElevenLabs();
    // Answers with the given MP3 bytes, whose duration it measures.
    explicit FakeElevenLabs(std::string mp3);
    ~FakeElevenLabs();
    FakeElevenLabs(FakeElevenLabs const&) = delete;
    FakeElevenLabs& operator=(FakeElevenLabs const&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    int port() const { return m_port; }

    // Every request received so far, in arrival order.
    std::vector<Request> requests() const;

    // Every later request gets this answer.
    void set_response(Response response);
    // Every later request gets what `responder` returns.
    void set_responder(Responder responder);
    // Back to the default answer.
    void reset_response();
    // Holds every later answer back this long.
    void set_delay(std::chrono::milliseconds delay);
    // Every later answer sends its head and this many bytes of its body, and
    // then nothing more until the server is destroyed; none: whole answers.
    void set_stall_after_bytes(std::optional<std::size_t> bytes);

    // The MP3 that default answers carry, and its duration.
    std::string const& audio() const { return m_audio; }
    double audio_seconds() const { return m_audio_seconds; }

    // The default answer for a request text: the MP3 and an even alignment.
    static std::string default_body(std::string_view text, std::string_view mp3, double seconds);

private:
    Response answer(Request const& request) const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port { 0 };
    std::string m_audio;
    double m_audio_seconds { 0 };

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_cv;
    bool m_stopping { false };
    std::vector<Request> m_requests;
    Responder m_responder;
    std::chrono::milliseconds m_delay { 0 };
    std::optional<std::size_t> m_stall_after_bytes;
};

// Sets an environment variable for the life of the object and restores the
// earlier value (or its absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::string const& value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

// Shortens the text-to-speech client's idle limit for the life of the
// object, so that a stalled answer times out within a test.
class ScopedElevenLabsIdleLimit {
public:
    explicit ScopedElevenLabsIdleLimit(std::chrono::milliseconds limit);
    ~ScopedElevenLabsIdleLimit();
    ScopedElevenLabsIdleLimit(ScopedElevenLabsIdleLimit const&) = delete;
    ScopedElevenLabsIdleLimit& operator=(ScopedElevenLabsIdleLimit const&) = delete;

private:
    std::chrono::milliseconds m_saved;
};

// The playing time of an MP3, in seconds (decoded with libmpg123); 0 when it
// does not decode.
double mp3_duration_seconds(std::string_view mp3);
