#include "rewrite_paths.h"

bool try_rewrite_route(SpeechContext&, std::string const&, ItemSource)
{
    // FIXME: The rewriter is not built yet, so every item is spoken as it is.
    return false;
}
