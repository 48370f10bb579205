/*
 * Checks parse_hotkey against a table of texts. For each text it checks the parsed shortcut or its
 * absence, and the exact stderr written while parsing. Every failing case writes exactly one
 * warning line, and the returned error carries the same words, so a caller can show it as status
 * text.
 */
#include <gtest/gtest.h>

#include "hotkey.h"
#include "support/stderr_capture.h"

namespace {

TEST(ParseHotkey, Table)
{
    struct Case {
        char const* text;
        std::optional<Shortcut> expected;
        char const* warning; // exact stderr
    };
    // Parsing ignores case and the spaces around parts, accepts modifiers in any order, and merges
    // repeats and aliases: cmd, meta and super all give ModSuper. An unknown modifier is reported
    // before the key is looked at, as "Hyper+F13" shows. The part after the last '+' is the key,
    // so "" and "Ctrl+" fail on an empty key.
    Case const cases[] = {
        { "Ctrl+Shift+S", Shortcut { ModControl | ModShift, Key::S }, "" },
        { "ctrl + shift + s", Shortcut { ModControl | ModShift, Key::S }, "" },
        { "CONTROL+Shift+s", Shortcut { ModControl | ModShift, Key::S }, "" },
        { "Shift+Ctrl+S", Shortcut { ModControl | ModShift, Key::S }, "" },
        { "  Ctrl +S  ", Shortcut { ModControl, Key::S }, "" },
        { "F5", Shortcut { 0, Key::F5 }, "" },
        { "f12", Shortcut { 0, Key::F12 }, "" },
        { "Win+Alt+0", Shortcut { ModSuper | ModAlt, Key::Digit0 }, "" },
        { "cmd+meta+super+Enter", Shortcut { ModSuper, Key::Enter }, "" },
        { "Ctrl+Ctrl+S", Shortcut { ModControl, Key::S }, "" },
        { "alt+return", Shortcut { ModAlt, Key::Enter }, "" },
        { "Esc", Shortcut { 0, Key::Escape }, "" },
        { "shift+escape", Shortcut { ModShift, Key::Escape }, "" },
        { "Ctrl+Tab", Shortcut { ModControl, Key::Tab }, "" },
        { "Ctrl+space", Shortcut { ModControl, Key::Space }, "" },
        { "Ctrl+Shft+S", std::nullopt, "Warning: unknown modifier 'Shft' in hotkey 'Ctrl+Shft+S'\n" },
        { "Hyper+S", std::nullopt, "Warning: unknown modifier 'Hyper' in hotkey 'Hyper+S'\n" },
        { "Hyper+F13", std::nullopt, "Warning: unknown modifier 'Hyper' in hotkey 'Hyper+F13'\n" },
        { "Ctrl+F13", std::nullopt, "Warning: unknown key 'F13' in hotkey 'Ctrl+F13'\n" },
        { "Ctrl+F0", std::nullopt, "Warning: unknown key 'F0' in hotkey 'Ctrl+F0'\n" },
        { "Ctrl+", std::nullopt, "Warning: unknown key '' in hotkey 'Ctrl+'\n" },
        { "+S", std::nullopt, "Warning: unknown modifier '' in hotkey '+S'\n" },
        { "", std::nullopt, "Warning: unknown key '' in hotkey ''\n" },
        { " Ctrl + Up ", std::nullopt, "Warning: unknown key 'Up' in hotkey ' Ctrl + Up '\n" },
        { "Ctrl+Shift+/", std::nullopt, "Warning: unknown key '/' in hotkey 'Ctrl+Shift+/'\n" },
        { "Ctrl+Num1", std::nullopt, "Warning: unknown key 'Num1' in hotkey 'Ctrl+Num1'\n" },
        // A configured value is shown on one line, its control characters escaped.
        { "Ctrl+Shift+S\nrm\x1b[31m", std::nullopt,
            "Warning: unknown key 'S rm\\u{1b}[31m' in hotkey 'Ctrl+Shift+S rm\\u{1b}[31m'\n" },
        { "Ct\rrl+S", std::nullopt, "Warning: unknown modifier 'Ct rl' in hotkey 'Ct rl+S'\n" },
    };
    for (auto const& c : cases) {
        // A fresh capture for each case, so each case's stderr is compared alone.
        StderrCapture capture;
        auto parsed = parse_hotkey(c.text);
        auto written = capture.take();
        // The parse result can also hold an error, so its value is moved into an optional to
        // compare with the expected shortcut.
        EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(written, c.warning) << '"' << c.text << '"';
        // The reason is the warning's own words, for the status text.
        if (!parsed) {
            EXPECT_EQ("Warning: " + parsed.error() + "\n", written) << '"' << c.text << '"';
        }
    }
}

}
