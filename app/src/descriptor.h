#pragma once

#include "embedded_assets.h"
#include "platform/asset_source.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The fixed description of the application that the shell runs: identity,
// the one window, the page files, icons, injected scripts and the access
// table of the shell's built-in commands. Nothing in it changes after it is
// built, and only the shell reads it.

struct Version {
    unsigned major { 0 };
    unsigned minor { 0 };
    unsigned patch { 0 };
    std::string pre_release;
    std::string build;
};

struct PackageIdentity {
    std::string product_name; // also the package name
    Version version;
    std::string identifier;
    std::vector<std::string> authors;
    std::string description;
    std::optional<std::string> main_binary_name;
};

// What the executable's version resource says about it (Windows).
struct VersionResource {
    std::string company_name;
    std::string file_description;
    std::string product_name;
    std::array<unsigned, 4> file_version {};
    std::array<unsigned, 4> product_version {};
};

enum class WindowTheme { Light, Dark };

struct Rgba {
    std::uint8_t r { 0 }, g { 0 }, b { 0 }, a { 255 };
};

// One window as the shell creates it. The program sets label, url, title,
// width and height; every other setting keeps the shell's default as given
// here.
struct WindowDefinition {
    std::string label { "main" };
    std::string url { "index.html" }; // relative: served from the assets
    std::string title;
    double width { 800.0 };
    double height { 600.0 };
    bool create { true };
    bool visible { true };
    bool focus { true };
    bool focusable { true };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool decorations { true };
    bool shadow { true };
    bool center { false };
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool fullscreen { false };
    bool maximized { false };
    bool transparent { false };
    bool always_on_top { false };
    bool always_on_bottom { false };
    bool skip_taskbar { false };
    bool visible_on_all_workspaces { false };
    bool content_protected { false };
    bool incognito { false };
    bool javascript_disabled { false };
    bool drag_drop_enabled { true };
    std::optional<WindowTheme> theme;
    std::optional<Rgba> background_color;
    std::optional<bool> devtools;
    std::optional<std::string> user_agent;
};

// The page files built into the program, compressed with Brotli.
class AssetTable final : public AssetSource {
public:
    explicit AssetTable(std::span<StoredAsset const> entries)
        : m_entries(entries)
    {
    }

    // Exact, byte-for-byte key match; every call decompresses into a new
    // buffer, nothing is cached.
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const override;
    std::vector<Entry> entries() const override;

private:
    std::span<StoredAsset const> m_entries;
};

// The table made from the page folder when the program was built.
AssetTable embedded_asset_table();

enum class InvokeOrigin {
    App,    // the application's own pages
    Remote, // any other page
};

// One built-in shell command that a window may invoke.
struct CommandGrant {
    std::string command;                       // "plugin:<module>|<command>"
    std::vector<std::string> window_patterns;  // globs matched against the window label
    std::vector<std::string> webview_patterns; // unused: always empty
    InvokeOrigin origin { InvokeOrigin::App };
};

// One module of the shell's permission catalogue.
struct PermissionModule {
    std::string_view name;
    std::size_t permission_count;
    // The members of its set "default": permission or set identifiers.
    std::span<std::string_view const> default_set;
};

std::span<PermissionModule const> permission_catalogue();

class AccessTable {
public:
    AccessTable() = default;
    explicit AccessTable(std::vector<CommandGrant> grants); // kept sorted by command

    std::span<CommandGrant const> grants() const { return m_grants; }

    // Whether a page of the window `window_label`, loaded from `origin`, may
    // invoke the built-in command `command` ("plugin:<module>|<command>").
    bool is_command_granted(std::string_view window_label, std::string_view command,
        InvokeOrigin origin = InvokeOrigin::App) const;

private:
    std::vector<CommandGrant> m_grants;
};

// The access table resolved from the rule "window main gets core:default".
AccessTable resolve_access_table();

inline constexpr int default_icon_size = 32;
inline constexpr std::size_t default_icon_byte_count = std::size_t { default_icon_size } * default_icon_size * 4;

struct AppDescriptor {
    PackageIdentity identity;
    VersionResource version_resource;
    std::vector<WindowDefinition> windows;
    bool global_bridge { true }; // the bridge object is a global of the page
    std::optional<std::string> content_security_policy;
    bool tray_icon { false };
    std::string frontend_dist;             // relative to the application folder
    std::optional<std::string> dev_url;    // none: the page always comes from the assets
    std::vector<std::string> bundle_icons; // relative to the application folder
    std::vector<std::uint8_t> default_icon_rgba; // default_icon_size squared pixels
    std::shared_ptr<AssetSource const> assets;
    std::vector<std::string> global_scripts; // run in order before the page's own script
    AccessTable access;
};

AppDescriptor build_app_descriptor(AssetTable assets);

// Runs build_app_descriptor on a thread of its own with an 8 MiB stack and
// waits for it. The error text is ready to print.
std::expected<AppDescriptor, std::string> build_app_descriptor_on_large_stack(AssetTable assets);
