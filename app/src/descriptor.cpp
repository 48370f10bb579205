/*
 * Builds the app descriptor that the shell runs from: identity, the main window, embedded assets,
 * page scripts and the table of commands the page may invoke. The grants come from a fixed
 * permission catalogue: resolve_access_table starts at the "core" module and follows each
 * ":default" member into its module, turning each "allow-" member into one grant for the "main"
 * window. AccessTable sorts those grants once so that is_command_granted can binary-search by
 * command name. AssetTable serves build-embedded files, Brotli-decoding one entry per request.
 * build_app_descriptor_on_large_stack runs the whole build on a pthread with an 8 MiB stack and
 * reports any exception as an error string.
 */
#include "descriptor.h"

#include "platform/page_scripts.h"

#include <brotli/decode.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

// The shell's permission catalogue. Every module has one "allow-" and one
// "deny-" permission per command; only the members of the default sets are
// spelled out, since the grants are resolved from those alone.
constexpr std::string_view core_default[] = {
    "core:path:default", "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default", "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default",
};
// A module's bare command names: "allow-emit-to" in a module named "core:event" becomes the grant
// "plugin:event|emit_to".
constexpr std::string_view app_default[] = {
    "allow-bundle-type", "allow-identifier", "allow-name", "allow-register-listener",
    "allow-remove-listener", "allow-shell-version", "allow-version",
};
constexpr std::string_view event_default[] = {
    "allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten",
};
constexpr std::string_view image_default[] = {
    "allow-from-bytes", "allow-from-path", "allow-new", "allow-rgba", "allow-size",
};
constexpr std::string_view menu_default[] = {
    "allow-append", "allow-create-default", "allow-get", "allow-insert", "allow-is-checked",
    "allow-is-enabled", "allow-items", "allow-new", "allow-popup", "allow-prepend", "allow-remove",
    "allow-remove-at", "allow-set-accelerator", "allow-set-as-app-menu",
    "allow-set-as-help-menu-for-nsapp", "allow-set-as-window-menu",
    "allow-set-as-windows-menu-for-nsapp", "allow-set-checked", "allow-set-enabled",
    "allow-set-icon", "allow-set-text", "allow-text",
};
constexpr std::string_view path_default[] = {
    "allow-basename", "allow-dirname", "allow-extname", "allow-is-absolute", "allow-join",
    "allow-normalize", "allow-resolve", "allow-resolve-directory",
};
constexpr std::string_view resources_default[] = { "allow-close" };
constexpr std::string_view tray_default[] = {
    "allow-get-by-id", "allow-new", "allow-remove-by-id", "allow-set-icon",
    "allow-set-icon-as-template", "allow-set-menu", "allow-set-show-menu-on-left-click",
    "allow-set-temp-dir-path", "allow-set-title", "allow-set-tooltip", "allow-set-visible",
};
constexpr std::string_view webview_default[] = {
    "allow-get-all-webviews", "allow-internal-toggle-devtools", "allow-webview-position",
    "allow-webview-size",
};
constexpr std::string_view window_default[] = {
    "allow-available-monitors", "allow-current-monitor", "allow-cursor-position",
    "allow-get-all-windows", "allow-inner-position", "allow-inner-size",
    "allow-internal-toggle-maximize", "allow-is-always-on-top", "allow-is-closable",
    "allow-is-decorated", "allow-is-enabled", "allow-is-focused", "allow-is-fullscreen",
    "allow-is-maximizable", "allow-is-maximized", "allow-is-minimizable", "allow-is-minimized",
    "allow-is-resizable", "allow-is-visible", "allow-monitor-from-point", "allow-outer-position",
    "allow-outer-size", "allow-primary-monitor", "allow-scale-factor", "allow-theme",
    "allow-title",
};

// Each row is a name, a total of permissions (allow and deny, so twice the command count), and the
// default set; "core" has no commands of its own, and its set only points at other modules'
// default sets.
constexpr PermissionModule catalogue[] = {
    { "core", 0, core_default },
    { "core:app", 28, app_default },
    { "core:event", 8, event_default },
    { "core:image", 10, image_default },
    { "core:menu", 44, menu_default },
    { "core:path", 16, path_default },
    { "core:resources", 2, resources_default },
    { "core:tray", 22, tray_default },
    { "core:webview", 36, webview_default },
    { "core:window", 152, window_default },
    // The global-hotkey service: five commands, nothing in its default set,
    // so the page can neither register nor drop hotkeys.
    { "hotkey", 10, {} },
};

// Sums the catalogue's counts at compile time so the static_assert below catches a row whose count
// changes without the expected total changing too.
constexpr std::size_t catalogue_permission_total()
{
    std::size_t total = 0;
    for (auto const& module : catalogue)
        total += module.permission_count;
    return total;
}
static_assert(catalogue_permission_total() == 328);

// The window the program's page lives in; the only label the grants name.
constexpr std::string_view main_window_label = "main";

// Linear search by exact name; nullptr when the catalogue has no such module.
PermissionModule const* find_module(std::string_view name)
{
    for (auto const& module : catalogue) {
        if (module.name == name)
            return &module;
    }
    return nullptr;
}

// Follows a set down to its "allow-" permissions, adding one grant per
// allowed command. `module` is the module whose set is being followed.
void resolve_set(PermissionModule const& module, std::vector<CommandGrant>& grants)
{
    for (std::string_view member : module.default_set) {
        if (member.ends_with(":default")) {
            // Drops the eight characters of ":default", so "core:window:default" looks up
            // "core:window"; a name missing from the catalogue is skipped silently.
            if (auto const* inner = find_module(member.substr(0, member.size() - 8)))
                resolve_set(*inner, grants);
            continue;
        }
        // Only "allow-" members become grants; any other member adds nothing.
        if (!member.starts_with("allow-"))
            continue;
        std::string command(member.substr(6));
        std::replace(command.begin(), command.end(), '-', '_');
        std::string_view plugin = module.name;
        if (plugin.starts_with("core:"))
            plugin.remove_prefix(5);
        // Every grant names only the main window and comes from App origin, so is_command_granted
        // rejects these commands for any other origin.
        grants.push_back(CommandGrant {
            "plugin:" + std::string(plugin) + "|" + command,
            { std::string(main_window_label) },
            {},
            InvokeOrigin::App,
        });
    }
}

// Heterogeneous comparisons for equal_range, so a command string can be searched without building
// a CommandGrant; it relies on m_grants being sorted by command.
struct ByCommand {
    bool operator()(CommandGrant const& grant, std::string_view command) const { return grant.command < command; }
    bool operator()(std::string_view command, CommandGrant const& grant) const { return command < grant.command; }
};

// A glob with "*" (any run of characters) and "?" (one character).
bool glob_matches(std::string_view pattern, std::string_view text)
{
    // star remembers the last "*" seen and resume the text position it is currently taken to
    // cover; on a mismatch the "*" swallows one more character and matching restarts after it.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Example: pattern "m*n" against "main": "m" matches, "*" is noted at t=1, "n" fails
            // against "a" and then "i", so the star grows twice until "n" matches at t=3.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Text used up: only trailing stars may remain, so "ab*" matches "ab", while empty text
    // matches only an empty or all-star pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The fallback window icon: each four bytes form one opaque RGBA pixel of the same yellow-orange.
std::vector<std::uint8_t> solid_icon()
{
    std::vector<std::uint8_t> pixels(default_icon_byte_count);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 255;
        pixels[i + 1] = 220;
        pixels[i + 2] = 80;
        pixels[i + 3] = 255;
    }
    return pixels;
}

}

// Finds the entry by exact key with a linear scan, then decompresses it; nullopt when the key is
// absent, the decoder cannot be created, or decoding does not finish.
std::optional<std::vector<std::uint8_t>> AssetTable::get_asset(std::string_view path) const
{
    auto const found = std::find_if(m_entries.begin(), m_entries.end(),
        [&](StoredAsset const& entry) { return entry.key == path; });
    if (found == m_entries.end())
        return std::nullopt;

    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    // The compressed size is only a lower-bound guess; the buffer loop below grows the output as
    // needed.
    out.reserve(found->bytes.size());
    std::size_t available_in = found->bytes.size();
    std::uint8_t const* next_in = found->bytes.data();
    // Seeded with NEEDS_MORE_OUTPUT so the loop runs at least once; it stops on SUCCESS, on an
    // error, or on NEEDS_MORE_INPUT when the stream ends early.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in,
            &available_out, &next_out, nullptr);
        // Appends only the bytes this round produced, up to where the decoder left next_out.
        out.insert(out.end(), buffer, next_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // The table is made by the build, so a damaged entry means a broken
    // build; answering "not found" beats serving a truncated file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

// Lists each key with its bytes as stored, still Brotli-compressed, unlike get_asset.
std::vector<AssetSource::Entry> AssetTable::entries() const
{
    std::vector<Entry> out;
    out.reserve(m_entries.size());
    for (auto const& entry : m_entries)
        out.push_back(Entry { entry.key, entry.bytes });
    return out;
}

AssetTable embedded_asset_table()
{
    return AssetTable(embedded_asset_entries());
}

std::span<PermissionModule const> permission_catalogue()
{
    return catalogue;
}

// Sorting here is what makes the equal_range lookups in is_command_granted valid; grants with the
// same command stay together.
AccessTable::AccessTable(std::vector<CommandGrant> grants)
    : m_grants(std::move(grants))
{
    std::sort(m_grants.begin(), m_grants.end(),
        [](CommandGrant const& a, CommandGrant const& b) { return a.command < b.command; });
}

bool AccessTable::is_command_granted(std::string_view window_label, std::string_view command,
    InvokeOrigin origin) const
{
    // All grants for this exact command; an empty range means the command is denied.
    auto const range = std::equal_range(m_grants.begin(), m_grants.end(), command, ByCommand {});
    for (auto it = range.first; it != range.second; ++it) {
        // An App-only grant cannot be used by a caller of any other origin; grants of other
        // origins apply to any caller.
        if (it->origin == InvokeOrigin::App && origin != InvokeOrigin::App)
            continue;
        for (auto const& pattern : it->window_patterns) {
            if (glob_matches(pattern, window_label))
                return true;
        }
    }
    return false;
}

// Only sets reachable from "core" are followed, so the hotkey module, which "core" never names,
// adds no grants.
AccessTable resolve_access_table()
{
    std::vector<CommandGrant> grants;
    if (auto const* core = find_module("core"))
        resolve_set(*core, grants);
    return AccessTable(std::move(grants));
}

AppDescriptor build_app_descriptor(AssetTable assets)
{
    // The assets move into a shared pointer to const, so the descriptor's copies share one table,
    // and the access table is resolved again on each call.
    AppDescriptor d;
    d.identity = PackageIdentity { "quorlin", Version { 0, 1, 0, {}, {} }, "com.dovrane.quorlin", {}, {}, std::nullopt };
    d.version_resource = VersionResource { "dovrane", "quorlin", "quorlin", { 0, 1, 0, 0 }, { 0, 1, 0, 0 } };

    WindowDefinition main;
    main.label = std::string(main_window_label);
    main.url = "index.html";
    main.title = "Quorlin";
    main.width = 900.0;
    main.height = 700.0;
    d.windows.push_back(std::move(main));

    d.frontend_dist = "../ui";
    d.bundle_icons = { "icons/icon.png", "icons/icon.ico" };
    d.default_icon_rgba = solid_icon();
    d.assets = std::make_shared<AssetTable const>(std::move(assets));
    d.global_scripts = { std::string(bridge_script()), std::string(hotkey_page_script()) };
    d.access = resolve_access_table();
    return d;
}

namespace {

// Shared between the caller and the build thread: the thread writes either descriptor or error,
// and the caller reads them only after pthread_join returns.
struct BuildJob {
    AssetTable assets;
    std::optional<AppDescriptor> descriptor;
    std::string error;
};

void* run_build_job(void* argument)
{
    auto* job = static_cast<BuildJob*>(argument);
    // An exception must not leave a pthread start routine, so every exception is caught and turned
    // into the job's error text.
    try {
        job->descriptor = build_app_descriptor(job->assets);
    } catch (std::exception const& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

}

// Waits for the build thread to finish, so the result is ready on return; an empty descriptor
// after a good join means the build threw.
std::expected<AppDescriptor, std::string> build_app_descriptor_on_large_stack(AssetTable assets)
{
    // std::thread cannot choose its stack size, so this uses pthreads.
    constexpr std::size_t stack_size = 8 * 1024 * 1024;
    BuildJob job { std::move(assets), std::nullopt, {} };

    pthread_attr_t attributes;
    if (int err = pthread_attr_init(&attributes); err != 0)
        return std::unexpected("failed to create a thread with an 8 MiB stack: " + std::string(std::strerror(err)));
    pthread_t thread;
    int err = pthread_attr_setstacksize(&attributes, stack_size);
    if (err == 0)
        err = pthread_create(&thread, &attributes, run_build_job, &job);
    // The attributes are destroyed whether or not the thread started; both a stack-size failure
    // and a create failure report through err.
    pthread_attr_destroy(&attributes);
    if (err != 0)
        return std::unexpected("failed to create a thread with an 8 MiB stack: " + std::string(std::strerror(err)));
    if (int join_err = pthread_join(thread, nullptr); join_err != 0)
        return std::unexpected("failed to create the application descriptor: " + std::string(std::strerror(join_err)));
    if (!job.descriptor)
        return std::unexpected("failed to create the application descriptor: " + job.error);
    return std::move(*job.descriptor);
}
