/*
 * Checks what the app descriptor is built from: the embedded asset table, which serves page files
 * under exact keys; the access table of command grants for the main window; the permission
 * catalogue; and the full descriptor built from the asset table. The asset tests compare the table
 * against files in the source tree's ui/ directory, so they hold for however many page files are
 * present there. They skip when there are none. The counts in the access and catalogue tests are
 * fixed totals, so changing the configured permissions means updating them here.
 */
#include "descriptor.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

namespace {

// Copies each byte into a char so asset contents compare as text and print readably in failure
// messages.
std::string as_text(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(AssetTable, ServesEachPageFileExactlyAsOnDisk)
{
    AssetTable const table = embedded_asset_table();
    int checked = 0;
    for (char const* key : { "/index.html", "/style.css", "/main.js" }) {
        SCOPED_TRACE(key);
        // key + 1 drops the leading slash, so "/index.html" becomes ui/index.html under the source
        // directory.
        auto const on_disk = test_paths::source_dir() / "ui" / (key + 1);
        // A page file missing from disk is not checked; the test only demands that the files
        // present are embedded unchanged.
        if (!std::filesystem::exists(on_disk))
            continue;
        auto const content = table.get_asset(key);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(as_text(*content), test_paths::read_file(on_disk));
        ++checked;
    }
    // With none of the three files on disk the loop proved nothing, so the test reports a skip
    // rather than a pass.
    if (checked == 0)
        GTEST_SKIP() << "ui/ holds none of the page files yet";
}

TEST(AssetTable, LookupIsExact)
{
    AssetTable const table = embedded_asset_table();
    // Near misses: no leading slash, changed case, the root, the empty key, a truncated or padded
    // name, a doubled slash, a directory prefix and an unknown file. All must miss, so lookup does
    // no normalising, no case folding and no mapping of "/" to index.html.
    for (char const* path : { "index.html", "/INDEX.HTML", "/Index.html", "/", "", "/index.htm",
             "/index.html ", "//index.html", "/ui/index.html", "/missing.js" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(table.get_asset(path).has_value());
    }
}

TEST(AssetTable, EveryCallReturnsAFreshBuffer)
{
    AssetTable const table = embedded_asset_table();
    auto const entries = table.entries();
    // entries() is empty when ui/ held nothing at build time, and front() would then be invalid.
    if (entries.empty())
        GTEST_SKIP() << "no page files were embedded";
    auto first = table.get_asset(entries.front().key);
    auto second = table.get_asset(entries.front().key);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    ASSERT_FALSE(first->empty());
    // Distinct data pointers show that each call builds its own vector instead of handing out
    // shared storage.
    EXPECT_NE(first->data(), second->data());
    (*first)[0] ^= 0xff;
    // Flipping one byte of the first copy leaves the table untouched: a new lookup differs from
    // the changed copy and still equals the untouched second one.
    EXPECT_NE(*first, *table.get_asset(entries.front().key));
    EXPECT_EQ(*second, *table.get_asset(entries.front().key));
}

TEST(AssetTable, EnumeratesPageFilesInFixedOrderWithStoredBytes)
{
    AssetTable const table = embedded_asset_table();
    std::vector<std::string> expected;
    for (char const* key : { "/index.html", "/style.css", "/main.js" }) {
        // Builds the expected order from the same fixed list, keeping only files on disk, so a
        // missing file moves the later keys up.
        if (std::filesystem::exists(test_paths::source_dir() / "ui" / (key + 1)))
            expected.push_back(key);
    }
    std::vector<std::string> keys;
    for (auto const& entry : table.entries()) {
        keys.emplace_back(entry.key);
        // Stored compressed: the stored bytes are not the file itself.
        auto const content = table.get_asset(entry.key);
        ASSERT_TRUE(content);
        EXPECT_NE(as_text(*content), std::string(entry.stored.begin(), entry.stored.end()));
    }
    // The table may hold more entries than the three page files. Only its first entries must be
    // those files in this order, so the key list is cut to that length before comparing.
    ASSERT_GE(keys.size(), expected.size());
    keys.resize(expected.size());
    EXPECT_EQ(keys, expected);
}

TEST(AssetTable, DamagedEntryGivesNothing)
{
    // Bytes that are not valid stored data: get_asset must give no value for such an entry rather
    // than serve them.
    static constexpr std::uint8_t garbage[] = { 0xff, 0xff, 0xff, 0xff, 0x00, 0x01 };
    // A one-entry table keyed "/broken.js", built apart from the embedded set.
    static constexpr StoredAsset entries[] = { { "/broken.js", garbage } };
    EXPECT_FALSE(AssetTable(entries).get_asset("/broken.js").has_value());
}

TEST(AccessTable, GrantsOnlyWhatTheDefaultSetAllowsToMain)
{
    AccessTable const table = resolve_access_table();
    struct Case {
        char const* label;
        char const* command;
        InvokeOrigin origin;
        bool granted;
    };
    // The granted commands come from several modules, all for window "main" from the App origin.
    // The denied ones are commands outside the default set, hotkey commands, a command without the
    // plugin prefix, and exact-match misses: a trailing space, changed case, the Remote origin,
    // and labels that differ from "main" by suffix, case or emptiness.
    Case const cases[] = {
        { "main", "plugin:event|listen", InvokeOrigin::App, true },
        { "main", "plugin:event|unlisten", InvokeOrigin::App, true },
        { "main", "plugin:window|inner_size", InvokeOrigin::App, true },
        { "main", "plugin:window|internal_toggle_maximize", InvokeOrigin::App, true },
        { "main", "plugin:webview|internal_toggle_devtools", InvokeOrigin::App, true },
        { "main", "plugin:app|shell_version", InvokeOrigin::App, true },
        { "main", "plugin:menu|set_as_help_menu_for_nsapp", InvokeOrigin::App, true },
        { "main", "plugin:window|set_size", InvokeOrigin::App, false },
        { "main", "plugin:window|set_title", InvokeOrigin::App, false },
        { "main", "plugin:window|close", InvokeOrigin::App, false },
        { "main", "plugin:webview|create_webview", InvokeOrigin::App, false },
        { "main", "plugin:hotkey|register", InvokeOrigin::App, false },
        { "main", "plugin:hotkey|is_registered", InvokeOrigin::App, false },
        { "main", "plugin:hotkey|unregister_all", InvokeOrigin::App, false },
        { "main", "get_snapshot", InvokeOrigin::App, false },
        { "main", "plugin:event|listen ", InvokeOrigin::App, false },
        { "main", "plugin:Event|listen", InvokeOrigin::App, false },
        { "main", "plugin:event|listen", InvokeOrigin::Remote, false },
        { "other", "plugin:event|listen", InvokeOrigin::App, false },
        { "mainx", "plugin:window|inner_size", InvokeOrigin::App, false },
        { "Main", "plugin:window|inner_size", InvokeOrigin::App, false },
        { "", "plugin:event|listen", InvokeOrigin::App, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.command);
        EXPECT_EQ(table.is_command_granted(c.label, c.command, c.origin), c.granted);
    }
}

TEST(AccessTable, HoldsEightyEightSortedGrantsForMainOnly)
{
    AccessTable const table = resolve_access_table();
    auto const grants = table.grants();
    // 88 is the sum of the per-module counts below: 7+4+5+22+8+1+11+4+26.
    ASSERT_EQ(grants.size(), 88u);
    std::map<std::string, int> per_module;
    for (std::size_t i = 0; i < grants.size(); ++i) {
        auto const& grant = grants[i];
        SCOPED_TRACE(grant.command);
        if (i > 0) {
            // Strict less-than between neighbours means the grants are sorted by command and no
            // command appears twice.
            EXPECT_LT(grants[i - 1].command, grant.command);
        }
        EXPECT_EQ(grant.window_patterns, std::vector<std::string> { "main" });
        EXPECT_TRUE(grant.webview_patterns.empty());
        EXPECT_EQ(grant.origin, InvokeOrigin::App);
        ASSERT_TRUE(grant.command.starts_with("plugin:"));
        auto const bar = grant.command.find('|');
        ASSERT_NE(bar, std::string::npos);
        // Seven is the length of "plugin:". For "plugin:event|listen" the bar is at 12, so
        // substr(7, 5) gives "event".
        ++per_module[grant.command.substr(7, bar - 7)];
    }
    std::map<std::string, int> const expected {
        { "app", 7 }, { "event", 4 }, { "image", 5 }, { "menu", 22 }, { "path", 8 },
        { "resources", 1 }, { "tray", 11 }, { "webview", 4 }, { "window", 26 },
    };
    EXPECT_EQ(per_module, expected);
}

TEST(AccessTable, CatalogueHasTheShellsModules)
{
    std::vector<std::pair<std::string, std::size_t>> modules;
    std::size_t total = 0;
    // Collects each module's name and count in catalogue order, so the comparison below checks the
    // order too.
    for (auto const& module : permission_catalogue()) {
        modules.emplace_back(module.name, module.permission_count);
        total += module.permission_count;
        // One allow and one deny permission per command.
        EXPECT_EQ(module.permission_count % 2, 0u) << module.name;
    }
    std::vector<std::pair<std::string, std::size_t>> const expected {
        { "core", 0 }, { "core:app", 28 }, { "core:event", 8 }, { "core:image", 10 },
        { "core:menu", 44 }, { "core:path", 16 }, { "core:resources", 2 }, { "core:tray", 22 },
        { "core:webview", 36 }, { "core:window", 152 }, { "hotkey", 10 },
    };
    EXPECT_EQ(modules, expected);
    // 328 is the sum of the listed counts, 152 of them from core:window alone.
    EXPECT_EQ(total, 328u);
    auto const catalogue = permission_catalogue();
    // The first module, "core", has no permissions of its own but a default set of nine entries;
    // the last, "hotkey", has no default set, which fits no hotkey command being granted above.
    EXPECT_EQ(catalogue.front().default_set.size(), 9u);
    EXPECT_TRUE(catalogue.back().default_set.empty());
}

TEST(Descriptor, IdentityWindowIconsAndScripts)
{
    // The result holds either the descriptor or an error text, and that text is printed if
    // building failed.
    auto const built = build_app_descriptor_on_large_stack(embedded_asset_table());
    ASSERT_TRUE(built.has_value()) << built.error();
    AppDescriptor const& d = *built;

    // Identity and version-resource fields must match the configured values exactly. Optional
    // fields that are not configured stay empty rather than taking a default.
    EXPECT_EQ(d.identity.product_name, "quorlin");
    EXPECT_EQ(d.identity.version.major, 0u);
    EXPECT_EQ(d.identity.version.minor, 1u);
    EXPECT_EQ(d.identity.version.patch, 0u);
    EXPECT_TRUE(d.identity.version.pre_release.empty() && d.identity.version.build.empty());
    EXPECT_EQ(d.identity.identifier, "com.dovrane.quorlin");
    EXPECT_TRUE(d.identity.authors.empty() && d.identity.description.empty());
    EXPECT_FALSE(d.identity.main_binary_name.has_value());
    EXPECT_EQ(d.version_resource.company_name, "dovrane");
    EXPECT_EQ(d.version_resource.file_version, (std::array<unsigned, 4> { 0, 1, 0, 0 }));

    ASSERT_EQ(d.windows.size(), 1u);
    WindowDefinition const& w = d.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quorlin");
    EXPECT_EQ(w.width, 900.0);
    EXPECT_EQ(w.height, 700.0);
    // Window flags are split into those that must be on and those that must be off. Position, size
    // limits, theme, colour and devtools must all be unset.
    EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.decorations);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.shadow);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent);
    EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.skip_taskbar);
    EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
    EXPECT_FALSE(w.theme || w.background_color || w.devtools);

    EXPECT_TRUE(d.global_bridge);
    EXPECT_FALSE(d.content_security_policy.has_value());
    EXPECT_FALSE(d.tray_icon);
    EXPECT_EQ(d.frontend_dist, "../ui");
    EXPECT_FALSE(d.dev_url.has_value());
    EXPECT_EQ(d.bundle_icons, (std::vector<std::string> { "icons/icon.png", "icons/icon.ico" }));
    // Each bundle icon path is relative to the app directory of the source tree and must exist
    // there.
    for (auto const& icon : d.bundle_icons)
        EXPECT_TRUE(std::filesystem::exists(test_paths::source_dir() / "app" / icon)) << icon;

    // 4096 bytes are 1024 pixels of four bytes each, and every pixel must hold the same four
    // values. ASSERT stops at the first wrong byte instead of reporting thousands of failures.
    ASSERT_EQ(d.default_icon_rgba.size(), 4096u);
    for (std::size_t i = 0; i < d.default_icon_rgba.size(); i += 4) {
        ASSERT_EQ(d.default_icon_rgba[i], 255) << i;
        ASSERT_EQ(d.default_icon_rgba[i + 1], 220) << i;
        ASSERT_EQ(d.default_icon_rgba[i + 2], 80) << i;
        ASSERT_EQ(d.default_icon_rgba[i + 3], 255) << i;
    }

    ASSERT_EQ(d.global_scripts.size(), 2u);
    // Each script is identified only by one fragment it must contain, in this order, so the rest
    // of its text can change.
    EXPECT_NE(d.global_scripts[0].find("window, 'quorlin'"), std::string::npos);
    EXPECT_NE(d.global_scripts[1].find("q.hotkey"), std::string::npos);
    EXPECT_EQ(d.access.grants().size(), 88u);

    // The descriptor keeps its own asset table, whose keys must match a fresh embedded table entry
    // for entry and in the same order.
    ASSERT_TRUE(d.assets);
    auto const embedded = embedded_asset_table().entries();
    auto const held = d.assets->entries();
    ASSERT_EQ(held.size(), embedded.size());
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i].key, embedded[i].key);
}

}
