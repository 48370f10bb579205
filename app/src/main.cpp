#include <csignal>
#include <memory>
#include <string>

#include "app_state.h"
#include "config.h"
#include "hotkey.h"
#include "scheduler.h"
#include "util/log.h"

namespace {

// FIXME: replaced by the per-item handler once speaking is wired in.
class LoggingHandler final : public SpeakHandler {
public:
    void handle(SpeechItem item, SpeechContext&) override
    {
        log_line("speech-worker: item of " + std::to_string(item.text.size()) + " bytes");
    }
};

}

int main()
{
    ConfigStep step = run_config_step(current_exe_path());
    Config const& config = step.config;

    SpeechContext ctx = make_speech_context(config, std::move(step.status_text));
    auto queue = std::make_shared<SpeechQueue>(config.scheduler);
    auto monitoring = std::make_shared<std::atomic<bool>>(true);
    AppState shell_state = make_app_state(ctx, queue, monitoring);
    AppState setup_state = make_app_state(ctx, queue, monitoring);
    auto suppressed_owners = config.suppressed_owners;
    auto direct_channel = config.direct_channel;
    auto hotkey = parse_hotkey(config.hotkey);
    (void)shell_state;
    (void)suppressed_owners;
    (void)direct_channel;

    // FIXME: the desktop shell takes over from here once it exists.
    if (!hotkey)
        log_line("Warning: no valid hotkey configured");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    spawn_speech_worker(clone_speech_context(setup_state.ctx), queue, std::make_shared<LoggingHandler>());

    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
