#pragma once

#include <string>
#include <string_view>

// Writes one diagnostic line to standard error with a single write, so lines
// from different threads never interleave.
void log_line(std::string_view line);

// Outside text (a configured value, a server's answer) made fit to sit in a
// one-line diagnostic or status: carriage returns and line feeds become
// spaces, every other control character (and the Unicode line and paragraph
// separators) is shown as \u{hex}, and bytes that are not UTF-8 become
// U+FFFD. Everything else is kept byte for byte.
std::string one_line(std::string_view outside_text);

// A server's body for a diagnostic: its first 1,000 characters, followed by
// "…" when it was longer, made one line as above.
std::string body_excerpt(std::string_view body);
