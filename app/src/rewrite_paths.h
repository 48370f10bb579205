#pragma once

#include <string>

#include "app_state.h"
#include "scheduler.h"

// Offers a cleaned item to the rewrite stage. True when the stage has taken
// it (a cached rewrite is being spoken or a rewrite thread was started);
// false when the item is to be spoken as it is.
bool try_rewrite_route(SpeechContext& ctx, std::string const& cleaned, ItemSource source);
