#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_state.h"
#include "config.h"
#include "platform/pipe_server.h"
#include "scheduler.h"

// The direct channel: other programs of the same user hand text to the speech
// queue through a local endpoint (platform/pipe_server.h), one message per
// connection, as plain UTF-8 text or as a small JSON object.

// The JSON form of a message: {"text": "...", "session": ..., "source": ...}.
// `session` and `source` (a string or null each) are read and discarded; any
// other key is skipped.
struct DirectMessage {
    std::string text;
};

// Reads a whole message as a DirectMessage, strictly: an object with a string
// `text`, no key of the three given twice, JSON white space only around it,
// no NUL byte anywhere. None when the message does not fit.
std::optional<DirectMessage> parse_direct_message(std::string_view message);

// The text a valid UTF-8 message stands for: the DirectMessage's `text` when
// the message starts (after White_Space) with an opening brace and reads as
// one; otherwise the whole message, untrimmed.
std::string direct_message_text(std::string_view message);

// The status text after one push of `chars` characters.
std::string direct_channel_status_text(PushOutcome const& outcome, std::size_t chars, bool truncated);

// What the listener and its supervisor run on. The defaults are the real
// ones; tests replace the endpoint, the clock or the time limits, and end a
// listener through `stop` (the program never stops it).
struct DirectChannelRuntime {
    // Makes the endpoint for a pipe name; make_pipe_server when empty.
    std::function<std::unique_ptr<PipeServer>(std::string const& pipe_name)> make_server;
    // The clock of the restart window and the back-off sleeps. An empty
    // sleep is a real one that ends early once `stop` is requested.
    SupervisorClock clock;
    std::stop_token stop;
    // How long a connected client may go without sending a byte.
    std::chrono::milliseconds idle_limit { 5000 };
    // How long a client has, from its connection on, to send its whole
    // message: one that sends a byte now and then holds the channel no
    // longer than this.
    std::chrono::milliseconds message_limit { 30000 };
};

// The listener: serves clients one after another. It returns only when
// `runtime.stop` is requested; a fault escapes as an exception.
void serve_direct_channel(DirectChannel const& settings, std::shared_ptr<SpeechQueue> queue, SharedText status,
    DirectChannelRuntime const& runtime = {});

// The "direct-channel" thread body: runs the listener under the restart
// window and returns when it gives up (or when `runtime.stop` is requested).
void run_direct_channel(DirectChannel settings, std::shared_ptr<SpeechQueue> queue, SharedText status,
    DirectChannelRuntime runtime = {});
