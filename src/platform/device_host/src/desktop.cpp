// The desktop requests of device code and the Linux operations behind them.
#include "platform/device_host/desktop.hpp"

#include "platform/device_host/broker.hpp"

#include <core/base64.hpp>
#include <core/oneshot.hpp>
#include <core/utf8.hpp>
#include <device/transfer.hpp>
#include <gw_fs/private_dirs.hpp>
#include <gw_process/capture.hpp>
#include <gw_process/command.hpp>
#include <gw_sys/unix/process.hpp>
#include <util/util.hpp>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <gtk/gtk.h>

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

namespace device_host {

namespace {

namespace fs = std::filesystem;
using Code = PluginCallErrorCode;

// Not retryable: the caller has to change the request first.
PluginCallError invalid(std::string message) { return PluginCallError::make(Code::InvalidArgument, false, std::move(message)); }

// Whether the channel gave the request up: no further tool is tried then.
asio::awaitable<bool> abandoned() {
    // Awaited coroutines share the cancellation state of the asio coroutine that awaits them, so
    // this helper sees whether its caller's request was cancelled.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

PluginCallError given_up() { return PluginCallError::make(Code::Cancelled, false, "the request was abandoned"); }

// Whether the tool ran to a clean exit; a tool that could not start counts as failed.
asio::awaitable<bool> run_inherited(gw_process::Command command) {
    // Sets no redirection for the child's streams and reports plain success or failure, so the
    // caller can go on to its next tool.
    auto executor = co_await asio::this_coro::executor;
    // If the awaiting coroutine is destroyed, the child goes with it; without this an abandoned
    // request would leave its tool running.
    command.kill_on_drop(true);
    auto child = command.spawn(executor);
    if (!child) co_return false;
    auto status = co_await child->wait();
    co_return status && status->success();
}

// --- the main thread ---------------------------------------------------------------

void post(const PeerSources& sources, std::function<void()> fn) {
    // A hook in the peer's own sources takes precedence over the program-wide one, and the opener
    // below is chosen in the same way.
    if (sources.post_to_main) sources.post_to_main(std::move(fn));
    else program_sources().post_to_main(std::move(fn));
}

// Hands the URL or file to the opener on the main thread and waits for its answer.
asio::awaitable<std::expected<void, std::string>> open_on_main(const PeerSources& sources, bool file, std::string target) {
    using Outcome = std::expected<void, std::string>;
    auto [tx, rx] = core::oneshot<Outcome>();
    // The posted function must be copyable, while the sender can be used just once and is moved to
    // send. A shared optional lets copies of the callback refer to one sender.
    auto sender = std::make_shared<std::optional<core::OneshotSender<Outcome>>>(std::move(tx));
    auto opener = sources.opener ? sources.opener : program_sources().opener;
    post(sources, [opener, sender, file, target = std::move(target)] {
        auto done = [sender](Outcome outcome) {
            // The first outcome empties the optional, so a second call from the opener does
            // nothing.
            if (!*sender) return;
            (void)std::move(**sender).send(std::move(outcome));
            sender->reset();
        };
        if (file) opener->open_file(target, done);
        else opener->open_url(target, done);
    });
    // Ends without a value when the sender is destroyed unused, for example when the opener drops
    // its callback. That becomes an error, so the request doesn't wait forever.
    auto got = co_await rx.receive();
    if (!got) co_return std::unexpected(std::string("the desktop's opener gave no answer"));
    co_return std::move(*got);
}

// One open-file dialog, touched only on the main thread.
struct PickDialog {
    // Null before the dialog is shown and again once it is closed. While it is set, this state
    // owns the dialog's reference.
    GtkFileChooserNative* dialog = nullptr;
    // Empty once the choice has been sent or the request was abandoned, which is how show_dialog
    // knows that it came too late.
    std::optional<core::OneshotSender<std::vector<fs::path>>> sender;
};

// May be called repeatedly: after the first call the pointer is null and the function returns at
// once. Both the response handler and DialogGuard count on that.
void close_dialog(PickDialog& state) {
    if (!state.dialog) return;
    auto* dialog = state.dialog;
    // Cleared before hiding, so a call that comes back in during the hide finds nothing left to
    // close.
    state.dialog = nullptr;
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    // Not from inside the dialog's own signal.
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, dialog,
        [](gpointer data) { g_object_unref(data); });
}

void on_pick_response(GtkNativeDialog* native, gint response, gpointer data) {
    // Copies the shared pointer, because the one behind data belongs to the signal connection and
    // is deleted together with it.
    auto state = *static_cast<std::shared_ptr<PickDialog>*>(data);
    std::vector<fs::path> paths;
    // Another response, such as Cancel, leaves the list empty. That is sent as a normal answer, so
    // a cancelled dialog gives no files and no error.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f; f = f->next) {
            // Null for a file without a local path; such a file is skipped, as device code is
            // served by path here.
            char* path = g_file_get_path(G_FILE(f->data));
            if (path) paths.emplace_back(path);
            g_free(path);
        }
        // The caller owns both the list and a reference to each file in it, so both are released.
        g_slist_free_full(files, g_object_unref);
    }
    // The dialog leaves the screen before the waiting request is woken.
    close_dialog(*state);
    if (state->sender) {
        (void)std::move(*state->sender).send(std::move(paths));
        state->sender.reset();
    }
}

void show_dialog(const std::shared_ptr<PickDialog>& state, const PickRequest& request) {
    if (!state->sender) return;  // abandoned before it was shown
    const char* title = request.title ? request.title->c_str() : nullptr;
    // The new dialog's reference belongs to the caller. It is kept in state->dialog and given up
    // by close_dialog.
    auto* dialog = gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
    // Without extensions no filter is added and the dialog shows whatever files there are. With
    // "png" and "jpg" there is one filter holding the patterns *.png and *.jpg.
    if (!request.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Files");
        for (const auto& extension : request.extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    state->dialog = dialog;
    // The connection owns a heap copy of the shared pointer, which keeps the state alive while the
    // dialog can still respond. The destroy callback deletes it when the connection goes away.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_pick_response), new std::shared_ptr<PickDialog>(state),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PickDialog>*>(data); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Closes the dialog when the request ends first (answered dialogs are closed already).
struct DialogGuard {
    // A copy, as the destructor still needs the hook that posts to the main thread when the
    // request is being torn down.
    PeerSources sources;
    std::shared_ptr<PickDialog> state;
    // May run off the main thread, so it posts the cleanup instead of touching the dialog. Either
    // order of the posts works: run before show_dialog, it empties the sender and the dialog isn't
    // shown; run after, it closes the dialog.
    ~DialogGuard() {
        post(sources, [state = state] {
            close_dialog(*state);
            state->sender.reset();
        });
    }
};

// --- the requests ----------------------------------------------------------------------

template <class Record>
std::expected<Record, PluginCallError> read(const Json& params) {
    return broker::parse<Record>(params);
}

// Unlock, then consent, then the read. The invocation is a reference into serve's frame, which
// stays alive because serve awaits this call.
asio::awaitable<host::Answer> clipboard_read(std::shared_ptr<DevicePeer> peer, const Invocation& invocation) {
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    const auto& package = peer->package();
    auto& core = *peer->core();
    const bool local = ::device::is_local(invocation.caller);
    // Stored consent counts for local calls alone; a call from another machine is asked about each
    // time. Consent is kept for the plugin id and package digest, so a package with a new digest
    // is asked about again.
    if (!(local && core.state().clipboard_allowed(package.plugin_id, package.digest))) {
        ::device::DeviceCore::Confirmation prompt;
        prompt.kind = ::device::PromptKind::clipboard;
        prompt.title = "Let " + package.plugin_id + " read your clipboard?";
        prompt.lines = {local ? "Once, now" : "Asked for a call from another machine"};
        // Offers "always" for local calls alone, in step with the condition above that ignores
        // stored consent for the others.
        prompt.can_always = local;
        if (const auto* gateway = ::device::gateway_of(invocation.caller)) prompt.gateway = *gateway;
        auto answer = co_await core.confirm(package.plugin_id, std::move(prompt));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // If the consent can't be saved, the request fails before the clipboard is read, so the
        // user's choice isn't silently lost.
        if (*answer == ::device::Answer::always) {
            if (auto stored = core.state().allow_clipboard(package.plugin_id, package.digest); !stored)
                co_return std::unexpected(broker::broker_error_message(std::move(stored.error())));
        }
    }
    auto text = co_await linux::device::clipboard_read();
    if (!text) co_return std::unexpected(std::move(text.error()));
    // An empty clipboard answers an object without "text", which device code can tell from a text
    // member.
    if (!*text) co_return Json::object();
    co_return Json{{"text", std::move(**text)}};
}

asio::awaitable<host::Answer> clipboard_write(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::TextParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Counts bytes, not characters, and comes before the unlock, so an oversized text is refused
    // without that step.
    if (record->text.size() > CLIPBOARD_MAX_BYTES) co_return std::unexpected(invalid("at most 1 MiB of text"));
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    auto written = co_await linux::device::clipboard_write(std::move(record->text));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return Json::object();
}

// Takes the screenshot into a file of the peer's captures directory and answers with a handle and
// the picture's size. Device code isn't given the path.
asio::awaitable<host::Answer> capture(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::CaptureParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (auto display = broker_display_label(record->display); !display) co_return std::unexpected(std::move(display.error()));
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    if (auto made = gw_fs::create_private_dirs(peer->captures()); !made)
        co_return std::unexpected(broker::broker_error_to_text(made.error()));
    // Eight random bytes become 16 hex digits in the name, so two captures don't write to the same
    // file.
    auto random = random_bytes(8);
    if (!random) co_return std::unexpected(broker::broker_error_message(std::move(random.error())));
    fs::path target = peer->captures() / ("capture-" + util::hex(*random) + ".png");
    if (auto captured = co_await linux::device::capture_screen(target); !captured)
        co_return std::unexpected(std::move(captured.error()));
    std::uint32_t width = 0, height = 0;
    {
        std::ifstream in(target, std::ios::binary);
        // The first 24 bytes of a PNG reach to the end of its width and height, so no image
        // decoder is needed.
        std::string head(24, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Cut to what was really read. A shorter file then fails the length check in
        // broker_be_pair, and width and height stay 0 instead of being read from padding.
        head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        if (auto size = broker_be_pair(head)) std::tie(width, height) = *size;
    }
    auto image = peer->mint(true, target, "Screenshot.png");
    if (!image) co_return std::unexpected(std::move(image.error()));
    co_return Json{{"height", height}, {"image", std::move(*image)}, {"width", width}};
}

asio::awaitable<host::Answer> open_url(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::UrlParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The URL is judged before the unlock, and it is the checked string itself that is moved on to
    // the opener.
    if (auto checked = ::device::policy::check_https_url(record->url); !checked)
        co_return std::unexpected(invalid(std::move(checked.error())));
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    auto opened = co_await open_on_main(peer->sources(), false, std::move(record->url));
    if (!opened) co_return std::unexpected(broker::broker_error_message(std::move(opened.error())));
    co_return Json::object();
}

asio::awaitable<host::Answer> open_file(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::HandleParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Device code names a handle and not a path, so it can open just what the peer knows under
    // that handle.
    auto handle = peer->handle(record->handle);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    auto opened = co_await open_on_main(peer->sources(), true, handle->path.string());
    if (!opened) co_return std::unexpected(broker::broker_error_message(std::move(opened.error())));
    co_return Json::object();
}

// Opens an app the package declares, with at most one argument. The params are settled in full
// before the unlock, so a faulty request doesn't get that far.
asio::awaitable<host::Answer> launch(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::LaunchParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The record's name is a key into the package's declarations; the name given to the system
    // comes from the declaration, in app->linux.
    const auto* app = peer->package().app(record->app);
    if (!app) co_return std::unexpected(undeclared_app_error(record->app));
    if (!app->linux) co_return std::unexpected(no_os_app_name_error(record->app));
    std::optional<std::string> argument;
    // The launcher takes a single argument, so a request with both is refused instead of one being
    // quietly preferred.
    if (record->url && record->handle) co_return std::unexpected(invalid("pass a url or a handle, not both"));
    if (record->url) {
        if (auto checked = ::device::policy::check_https_url(*record->url); !checked)
            co_return std::unexpected(invalid(std::move(checked.error())));
        argument = *record->url;
    } else if (record->handle) {
        auto handle = peer->handle(*record->handle);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        argument = core::utf8::lossy(handle->path.native());
    }
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    auto launched = co_await linux::device::launch_app(*app->linux, std::move(argument));
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    co_return Json::object();
}

asio::awaitable<host::Answer> pick(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = read<broker::PickParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The wishes are trimmed to what the dialog can show and not refused, so this step has no
    // error to handle.
    auto request = pick_request(std::move(record->title), record->multiple, record->extensions);
    if (auto open = co_await peer->unlocked(); !open) co_return std::unexpected(std::move(open.error()));
    auto chosen = co_await pick_files(peer->sources(), std::move(request));
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    Json files = Json::array();
    for (const auto& path : *chosen) {
        std::error_code error;
        // Folders and files that have vanished since the choice are passed over. The error_code
        // overload keeps a failing lookup from throwing; it just counts as no regular file.
        if (!fs::is_regular_file(path, error)) continue;
        auto handle = peer->mint(false, path, core::utf8::lossy(path.filename().native()));
        // One failed handle fails the whole request, so device code doesn't take a partial list
        // for the user's full choice.
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        files.push_back(std::move(*handle));
    }
    co_return Json{{"files", std::move(files)}};
}

// A string member of an object, or none.
std::optional<std::string> string_at(const Json& value, std::initializer_list<const char*> path) {
    // Follows the keys by pointer without copying: {"source", "session", "hostId"} reads
    // value.source.session.hostId. A missing key, a step that isn't an object, or a last value
    // that isn't a string gives none.
    const Json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return std::nullopt;
        auto it = at->find(key);
        if (it == at->end()) return std::nullopt;
        at = &*it;
    }
    if (!at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// Checks the id, the handle, the size and the content, asks the user where needed, then stores the
// bytes and announces them. The order keeps large reads and prompts away from requests that would
// fail anyway.
asio::awaitable<host::Answer> attach(std::shared_ptr<DevicePeer> peer, const Invocation& invocation, Json params) {
    auto record = read<broker::AttachParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (record->operation_id.empty() || record->operation_id.size() > ATTACH_OPERATION_ID_MAX_BYTES)
        co_return std::unexpected(invalid("operationId must be 1..=200 characters"));
    auto handle = peer->handle(record->handle);
    if (!handle) co_return std::unexpected(std::move(handle.error()));

    // The size from the metadata first: a file over the limit is never read.
    std::error_code error;
    auto size = fs::file_size(handle->path, error);
    if (error) co_return std::unexpected(broker::broker_error_to_text(error));
    // A file of exactly the limit is accepted. The division turns bytes into whole MiB for the
    // message: 10'485'760 bytes would read as 10 MiB.
    if (size > ::device::transfer::MAX_BYTES)
        co_return std::unexpected(
            invalid("attachments are at most " + std::to_string(::device::transfer::MAX_BYTES / 1'048'576) + " MiB"));
    // At most one byte over the limit: a file that grew after the size check is read no
    // further than it takes to see that (the image check refuses it).
    std::string bytes;
    {
        std::ifstream in(handle->path, std::ios::binary);
        auto failed = [] { return broker::broker_error_to_text(std::error_code(errno, std::system_category())); };
        if (!in) co_return std::unexpected(failed());
        bytes.resize(::device::transfer::MAX_BYTES + 1);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Reaching the end of a shorter file sets the fail and eof bits but not bad, and that is
        // the normal case here. Testing the stream as a whole would refuse each file below the
        // limit.
        if (in.bad()) co_return std::unexpected(failed());
        // Drops the unused rest of the buffer, so the type check and the offer's size see the
        // file's real length.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    auto media_type = ::device::transfer::check(bytes);
    if (!media_type) co_return std::unexpected(PluginCallError::make(Code::Unsupported, false, std::move(media_type.error())));

    const auto& plugin_id = peer->plugin_id();
    const bool local = ::device::is_local(invocation.caller);
    // A local call with a file that isn't a screenshot goes through without a prompt. Screenshots
    // are confirmed for local callers as well.
    if (!local || handle->image) {
        ::device::DeviceCore::Confirmation prompt;
        prompt.kind = ::device::PromptKind::attach;
        prompt.title = handle->image ? "Attach this screenshot from " + plugin_id + "?"
                                     : "Attach " + handle->label + " from " + plugin_id + "?";
        // For a caller on another machine the prompt also says who asked and through which
        // gateway.
        if (const auto* other = std::get_if<::device::OtherCaller>(&invocation.caller)) {
            prompt.lines.push_back("Asked by " + other->label);
            prompt.gateway = other->gateway;
        }
        // Whole KB, rounded down: 2'500 bytes are shown as 2 KB.
        prompt.lines.push_back(handle->label + " (" + std::to_string(bytes.size() / 1024) +
                               " KB) goes into the chat's draft; you can remove it before sending");
        prompt.can_always = false;
        // Larger images are confirmed without a preview, which keeps the base64 text in the prompt
        // small.
        if (bytes.size() <= ATTACH_PREVIEW_MAX_BYTES) prompt.preview = data_url(bytes, *media_type);
        // A refusal arrives as an error from confirm, so an answer that gets past the next line
        // means the user agreed.
        auto answer = co_await peer->core()->confirm(plugin_id, std::move(prompt));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
    }

    ::device::Offer offer;
    // Derived from the operation id and not random, so repeating the same operation names the same
    // transfer.
    offer.transfer_id = transfer_id(record->operation_id);
    offer.plugin_id = plugin_id;
    offer.name = handle->label;
    offer.media_type = *media_type;
    // Must be read before the bytes are moved into the store below.
    offer.size = bytes.size();
    offer.host_id = string_at(invocation.identity, {"source", "session", "hostId"});
    offer.session_id = string_at(invocation.identity, {"source", "session", "sessionId"});
    auto payload = ::device::offer_json(offer);
    // The bytes are held before the event goes out, so a listener that reacts at once can find the
    // transfer. If holding fails, nothing is announced.
    if (auto held = peer->core()->transfers().hold(offer, std::move(bytes)); !held)
        co_return std::unexpected(std::move(held.error()));
    peer->core()->emit("device-attach", payload);
    co_return Json{{"transfer", offer.transfer_id}};
}

} // namespace

namespace desktop {

// Picks the operation by name; the permission was already checked by handle_with. The invocation
// is owned by this frame and lent to the two operations that need the caller, which is why they
// are awaited here.
asio::awaitable<host::Answer> serve(std::shared_ptr<DevicePeer> peer, Invocation invocation, std::string method,
                                    Json params) {
    if (method == "device.clipboard.read") co_return co_await clipboard_read(peer, invocation);
    if (method == "device.clipboard.write") co_return co_await clipboard_write(peer, std::move(params));
    if (method == "device.screen.capture") co_return co_await capture(peer, std::move(params));
    if (method == "device.openUrl") co_return co_await open_url(peer, std::move(params));
    if (method == "device.openFile") co_return co_await open_file(peer, std::move(params));
    if (method == "device.launchApp") co_return co_await launch(peer, std::move(params));
    if (method == "device.files.pick") co_return co_await pick(peer, std::move(params));
    if (method == "device.attach") co_return co_await attach(peer, invocation, std::move(params));
    co_return std::unexpected(PluginCallError::make(Code::Unsupported, false, method + " is not a device host method"));
}

} // namespace desktop

// Shows the dialog on the main thread and waits for its answer here. The sender is in place before
// the dialog is posted, since show_dialog takes an empty one for an abandoned request.
asio::awaitable<std::expected<std::vector<fs::path>, PluginCallError>> pick_files(const PeerSources& sources,
                                                                                  PickRequest request) {
    auto [tx, rx] = core::oneshot<std::vector<fs::path>>();
    auto state = std::make_shared<PickDialog>();
    state->sender.emplace(std::move(tx));
    // Stands before the post, so the dialog is closed however this coroutine ends, including by
    // being destroyed while it waits.
    DialogGuard guard{sources, state};
    post(sources, [state, request = std::move(request)] { show_dialog(state, request); });
    auto chosen = co_await rx.receive();
    if (!chosen) co_return std::unexpected(broker::broker_error_message("the file dialog closed without an answer"));
    co_return std::move(*chosen);
}

// Shortens an overlong title and drops extensions that don't fit, without reporting either.
// "multiple" is off unless asked for.
PickRequest pick_request(std::optional<std::string> title, std::optional<bool> multiple,
                         const std::optional<std::vector<std::string>>& extensions) {
    PickRequest out;
    out.multiple = multiple.value_or(false);
    if (title) {
        // Cut after the 120th character, never inside one.
        std::size_t at = 0, chars = 0;
        while (at < title->size() && chars < PICK_TITLE_MAX_CHARS) {
            // Steps by whole characters: "é" is two bytes and counts once. The minimum of 1
            // guarantees progress on a byte that starts no valid sequence, where the width could
            // be 0 and the loop would not end.
            at += std::max<std::size_t>(1, core::utf8::sequence_width(std::string_view(*title).substr(at)));
            ++chars;
        }
        // A sequence cut off at the end of the title can push the position past it; without the
        // min, resize would then append zero bytes.
        title->resize(std::min(at, title->size()));
        out.title = std::move(title);
    }
    for (const auto& given : extensions.value_or(std::vector<std::string>{})) {
        // Counts the extensions kept so far, so the ones that were dropped don't use up the limit.
        if (out.extensions.size() == PICK_MAX_EXTENSIONS) break;
        std::string_view rest = given;
        while (rest.starts_with('.')) rest.remove_prefix(1);
        // Measured after the leading dots are gone: "..." is empty and skipped, and ".png" counts
        // as three bytes.
        if (rest.empty() || rest.size() > PICK_EXTENSION_MAX_BYTES) continue;
        std::string kept;
        bool valid = true;
        for (char c : rest) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            // Letters and digits alone are allowed, since the text becomes part of a filter
            // pattern where * and ? have a meaning. "tar.gz" is dropped as a whole because of its
            // inner dot.
            if (!letter && !digit) {
                valid = false;
                break;
            }
            // Lowercases by hand for ASCII, independent of the locale: ".PNG" ends up as "png".
            kept.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        if (valid) out.extensions.push_back(std::move(kept));
    }
    return out;
}

// No display is fine and gives an empty optional; text that isn't a number is refused. "2" and
// "+2" both give 2, while "", "-1" and "2a" are errors.
std::expected<std::optional<std::uint32_t>, PluginCallError> broker_display_label(const std::optional<std::string>& display) {
    if (!display) return std::nullopt;
    std::string_view digits = *display;
    // from_chars doesn't accept a plus sign, so one is removed first. A second one stays and fails
    // the digit test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t number = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The error code catches numbers that are too large: 4294967296 is all digits but doesn't
        // fit 32 bits, so it is refused instead of wrapped.
        if (ec == std::errc() && end == digits.data() + digits.size()) return number;
    }
    return std::unexpected(invalid("display is a display number (1 = main)"));
}

// Reads two 32-bit numbers, highest byte first, at offsets 16 and 20, where a PNG keeps its width
// and height. The second one ends at byte 23, hence the minimum of 24.
std::optional<std::pair<std::uint32_t, std::uint32_t>> broker_be_pair(std::string_view bytes) {
    if (bytes.size() < 24) return std::nullopt;
    auto at = [&](std::size_t offset) {
        std::uint32_t n = 0;
        // The bytes 00 00 07 80 give 7 * 256 + 128 = 1920. The cast is needed where char is
        // signed: 0x80 would otherwise widen to a negative number and set the upper bits.
        for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[offset + i]);
        return n;
    };
    return std::pair{at(16), at(20)};
}

std::string data_url(std::string_view bytes, std::string_view media_type) {
    return "data:" + std::string(media_type) + ";base64," + core::base64::encode(bytes);
}

// Keeps ASCII letters, digits and hyphens of the operation id and puts "t-" in front: "op_1/a-b"
// becomes "t-op1a-b".
std::string transfer_id(std::string_view operation_id) {
    std::string out = "t-";
    std::size_t kept = 0;
    for (char c : operation_id) {
        // The limit counts kept characters, so skipped ones take no room and the prefix isn't
        // included.
        if (kept == TRANSFER_ID_MAX_CHARS) break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) continue;
        out.push_back(c);
        ++kept;
    }
    return out;
}

PluginCallError undeclared_app_error(std::string_view app) {
    return PluginCallError::make(Code::PermissionDenied, false, std::string(app) + " is not an app this plugin declares (`apps`)");
}

PluginCallError no_os_app_name_error(std::string_view app) {
    return PluginCallError::make(Code::Unsupported, false, std::string(app) + " has no name for this OS");
}

namespace linux::device {

// Tries the Wayland tool first and xclip second. An empty optional means that the clipboard was
// read and held nothing, which differs from the error given when neither tool worked.
asio::awaitable<std::expected<std::optional<std::string>, PluginCallError>> clipboard_read() {
    static const std::array<std::vector<std::string>, 2> tools = {{
        {"wl-paste", "--no-newline"},
        {"xclip", "-o", "-selection", "clipboard"},
    }};
    for (const auto& tool : tools) {
        gw_process::Command command(tool.front());
        command.args({tool.begin() + 1, tool.end()});
        command.set_stdin(gw_process::Stdio::null());
        gw_process::CaptureLimits limits;
        // One byte past the limit tells an over-long text; the rest is read and dropped.
        limits.max_bytes = CLIPBOARD_MAX_BYTES + 1;
        limits.kill = [](std::int32_t pid) { gw_sys::unix::process::kill_tree(pid); };
        auto run = co_await gw_process::output_with_input(std::move(command), std::nullopt, std::move(limits));
        // Asked before the result is judged: a tool stopped by the cancellation looks like a
        // failed one, and the loop would go on to start the next.
        if (auto left = co_await abandoned(); left) co_return std::unexpected(given_up());
        // A tool that isn't installed and one that exits with an error are treated alike; the next
        // one gets its turn.
        if (!run || !run->status.success()) continue;
        // A successful but empty read is final, so the second tool isn't asked.
        if (run->stdout.empty()) co_return std::nullopt;
        std::string text = core::utf8::lossy(run->stdout);
        // Replacing invalid bytes can change the text's length, so the size is measured on the
        // converted text and not on the raw output alone.
        if (run->truncated || text.size() > CLIPBOARD_MAX_BYTES)
            co_return std::unexpected(invalid("the clipboard holds more than 1 MiB of text"));
        co_return std::optional<std::string>(std::move(text));
    }
    co_return std::unexpected(broker::broker_error_message("no clipboard tool (wl-paste or xclip)"));
}

// The text stays in this frame for the whole loop, so a second tool can be given it in full after
// the first has failed.
asio::awaitable<std::expected<void, PluginCallError>> clipboard_write(std::string text) {
    static const std::array<std::vector<std::string>, 2> tools = {{
        {"wl-copy"},
        {"xclip", "-selection", "clipboard"},
    }};
    auto executor = co_await asio::this_coro::executor;
    for (const auto& tool : tools) {
        gw_process::Command command(tool.front());
        command.args({tool.begin() + 1, tool.end()});
        command.set_stdin(gw_process::Stdio::piped());
        // Both tools can stay in the background to serve the clipboard. With null streams they
        // don't hold on to the host's own output.
        command.set_stdout(gw_process::Stdio::null());
        command.set_stderr(gw_process::Stdio::null());
        command.kill_on_drop(true);
        auto child = command.spawn(executor);
        if (!child) continue;
        if (child->stdin_pipe) {
            // A write error only ends the writing.
            (void)co_await asio::async_write(*child->stdin_pipe, asio::buffer(text),
                                             asio::experimental::as_tuple(asio::use_awaitable));
            // Closing the pipe tells the tool that the text is complete. Left open, it would keep
            // reading and the wait below would not finish.
            child->stdin_pipe.reset();
            if (auto left = co_await abandoned(); left) co_return std::unexpected(given_up());
        }
        auto status = co_await child->wait();
        if (auto left = co_await abandoned(); left) co_return std::unexpected(given_up());
        // The exit status decides, not the write: a tool that took part of the text and then
        // failed makes room for the next.
        if (status && status->success()) co_return std::expected<void, PluginCallError>{};
    }
    co_return std::unexpected(broker::broker_error_message("no clipboard tool (wl-copy or xclip)"));
}

// Tries three screenshot tools in order, each told to write to the same target. The first that
// leaves a file there ends the search.
asio::awaitable<std::expected<void, PluginCallError>> capture_screen(fs::path target) {
    const std::string p = target.string();
    const std::array<std::vector<std::string>, 3> tools = {{
        {"grim", p},
        {"gnome-screenshot", "-f", p},
        {"import", "-window", "root", p},
    }};
    for (const auto& tool : tools) {
        gw_process::Command command(tool.front());
        command.args({tool.begin() + 1, tool.end()});
        const bool ran = co_await run_inherited(std::move(command));
        // An abandoned request stops here, before another tool can take a picture that nobody
        // waits for.
        if (auto left = co_await abandoned(); left) co_return std::unexpected(given_up());
        if (!ran) continue;
        std::error_code error;
        // A clean exit isn't enough, as a tool may end well without having saved anything. The
        // file itself has to be there, or the next tool is tried.
        if (fs::is_regular_file(target, error)) co_return std::expected<void, PluginCallError>{};
    }
    co_return std::unexpected(broker::broker_error_message("the screen couldn't be captured: " + std::string(CAPTURE_HINT)));
}

// gtk-launch starts the application by its desktop entry name and then exits, so the wait covers
// the launcher and not the time the application stays open.
asio::awaitable<std::expected<void, PluginCallError>> launch_app(std::string name, std::optional<std::string> argument) {
    auto executor = co_await asio::this_coro::executor;
    gw_process::Command command("gtk-launch");
    command.arg(name);
    // Passed as a separate argument and not through a shell, so spaces and quotes in a path or URL
    // need no escaping.
    if (argument) command.arg(std::move(*argument));
    command.kill_on_drop(true);
    auto child = command.spawn(executor);
    if (!child) co_return std::unexpected(broker::broker_error_message("gtk-launch: " + child.error().text()));
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(broker::broker_error_message("gtk-launch: " + status.error().text()));
    // The launcher ran but refused, for instance because no application has that name. This is
    // kept apart from the two cases above, where it couldn't be started or waited for.
    if (!status->success()) co_return std::unexpected(broker::broker_error_message("couldn't open " + name));
    co_return std::expected<void, PluginCallError>{};
}

} // namespace linux::device

} // namespace device_host
