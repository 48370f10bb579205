#pragma once

#include <string>
#include <string_view>

#include "app_state.h"
#include "scheduler.h"

// The text spoken for one item: Markdown fences, headings, bullets, numbers,
// emphasis, code marks, tags and link targets removed, then all lines joined
// into one with single spaces. The input must be valid UTF-8.
std::string clean_for_speech(std::string_view text);

// One line without its inline markup (asterisks, backticks, tags, link
// targets). Used by clean_for_speech.
std::string strip_inline_markup(std::string_view line);

// The per-item handler: ends any pause, publishes the cleaned text, then
// either reports the missing key, hands the item to the rewrite route or
// starts speaking it. Throws PoisonedLock when one of the locks it takes was
// abandoned by a failed holder.
void speak_item(SpeechItem item, SpeechContext& ctx);

class SpeakItemHandler final : public SpeakHandler {
public:
    void handle(SpeechItem item, SpeechContext& ctx) override;
};
