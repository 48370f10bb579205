#pragma once

#include <string_view>

// Writes one diagnostic line to standard error with a single write, so lines
// from different threads never interleave.
void log_line(std::string_view line);
