// The desktop window on Linux: a GTK 3 window holding a WebKitGTK web view.
//
// The page is served from the custom scheme "dosarin://app/" (the index page is the root,
// "/assets/..." resolve), registered as secure so the page is a secure context. The page
// calls with the text {"name", "args"} through the script channel
// window.webkit.messageHandlers.dosarin.postMessage, answered with {"result": ...} or
// {"error": "...", "kind": ...} (callAnswerText), the JSON text handed over as it is written;
// a POST of the same text to "/bridge/call" is answered the same way by the scheme, as in
// browser mode. Events go to the page as window.__dosarin.emit(name, payload). Answers and
// events are handed to the page on the main loop in the order produced. Only the app's own
// page may call: navigation away from "dosarin://app/" is refused, and calls are refused unless
// they come from this window while it shows that page. A file the page hands over (a link with a
// download name to one of its own blob: addresses, as a CSV export) is saved where the
// person chooses in a save dialog; the page's window.print() opens WebKitGTK's print dialog.
//
// The window is a GtkApplication ("com.dosarin.Dosarin"), which makes it single-instance on
// the user's session bus: a second start asks the running one to show its window and ends.
// Without a session bus each start is its own instance, and the data directory's lock
// (ShellConfig::claimInstance) keeps a second one off the same data.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/embedded.h"
#include "core/log.h"
#include "shell/gtk_gl_probe.h"
#include "shell/shell.h"

namespace dosarin {
namespace {

constexpr std::string_view kScheme = "dosarin";
// The application id names the program to the desktop: X11's WM_CLASS and Wayland's app id
// equal the installed launcher's name (com.dosarin.Dosarin.desktop), so the task bar shows
// the window under the launcher's icon; the session bus knows the running instance by it.
constexpr const char* kAppId = "com.dosarin.Dosarin";
constexpr std::string_view kOrigin = "dosarin://app/";
constexpr std::string_view kCallPath = "/bridge/call";
// A call's body past this is refused unread, as in browser mode.
constexpr size_t kMaxCallBody = 16 * 1024 * 1024;

bool isOwnPage(const char* uri) {
    return uri && std::string_view(uri).starts_with(kOrigin);
}

// A blob: address the page made itself (the data of a file it hands over).
bool isOwnBlob(const char* uri) {
    constexpr std::string_view blob = "blob:";
    const std::string_view text(uri ? uri : "");
    return text.starts_with(blob) && text.substr(blob.size()).starts_with(kOrigin);
}

// Asks where to save a file the page hands over; anything else that would download is
// cancelled (the page makes no other downloads, and nothing is saved unasked).
gboolean chooseDestination(WebKitDownload* download, gchar* suggestedName, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    if (!isOwnBlob(request ? webkit_uri_request_get_uri(request) : nullptr)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    GtkWindow* parent = nullptr;
    if (WebKitWebView* view = webkit_download_get_web_view(download))
        parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Save file", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_current_name(files, suggestedName ? suggestedName : "export.csv");
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
        gtk_file_chooser_set_current_folder(files, documents);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* uri = gtk_file_chooser_get_uri(files);
        // The dialog asked before replacing a file.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        webkit_download_cancel(download);
    }
    g_object_unref(chooser);
    return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(chooseDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                              WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             logf("Warning: a file could not be saved: {}",
                                  error ? error->message : "unknown reason");
                     }),
                     nullptr);
}

// What this shell does only because of how WebKitGTK behaves today. Each says when it can go.
namespace webkitgtk_workaround {

// A value as script text. Large values travel as a JSON text the page parses: WebKitGTK's
// script engine reads a string literal and JSON.parse far faster than the same data
// written as an object literal (2.1 MB answer: 273 -> 203 ms). Remove when
// webkit_web_view_evaluate_javascript with an object literal of a few MB is no slower than
// JSON.parse of the same text (measure with bench/window_bench.sh).
std::string valueScript(const Json& value) {
    std::string text = dumpJson(value);
    if (text.size() < 4096) return text;
    return "JSON.parse(" + dumpJson(Json(std::move(text))) + ")";
}

// Compositing on the GPU through a software rasterizer is slower than drawing in software,
// and fails outright where GL is missing: software drawing is forced there only. The page is
// told (window.__dosarinDrawing), since drawn in software a blurred shadow costs tens of
// milliseconds on every frame that paints it (a screen's cards: 40-50 ms a frame against
// 6-15 without the blur, bench/screens.sh) and the page leaves the blur out. Remove when
// WebKitGTK picks software drawing by itself where GL is drawn on the processor, and draws
// a blurred shadow in software at the cost of a plain one.
void renderInSoftwareWithoutGpu(WebKitSettings* settings, WebKitUserContentManager* content) {
    if (!glIsSoftwareOrMissing()) return;
    logLine("[Shell] the display has no graphics driver for GL: the page is drawn in software");
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitUserScript* told = webkit_user_script_new(
        "window.__dosarinDrawing = 'software';", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, told);
    webkit_user_script_unref(told);
}

// A crashed or killed web process leaves a blank window while the back-end keeps running,
// so the page is loaded again (three times at most, so a page that keeps crashing is not
// reloaded for ever). Remove when WebKitGTK restarts a terminated web process and reloads
// its page on its own.
void reloadAfterCrash(WebKitWebView* view) {
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
            static int reloads = 0;
            if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || ++reloads > 3) return;
            logLine("Warning: the page's process ended; reloading the page");
            webkit_web_view_load_uri(v, kOrigin.data());
        }),
        nullptr);
}

// WebKitGTK navigates a new view to about:blank before the first load and asks the policy
// handler about it; refusing it leaves the view without a page. Remove when the first load
// of a fresh view no longer passes through about:blank.
bool isEngineBlankPage(const char* uri) {
    return std::string_view(uri ? uri : "") == "about:blank";
}

}  // namespace webkitgtk_workaround

using webkitgtk_workaround::valueScript;

// One answer to the page: a call's response, or (without a request) a script to run.
struct PageAction {
    std::string text;
    WebKitURISchemeRequest* request = nullptr;  // a reference of its own
    int status = 200;
    // A call through the script channel: its reply and the page's script context, each a
    // reference of its own.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    void release() {
        if (request) g_object_unref(request);
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
        request = nullptr;
        reply = nullptr;
        context = nullptr;
    }
};

// Hands a call's answer to the page through the script channel, as one string.
void finishScriptCall(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
}

// Hands a call's answer to the page: the text becomes the response's body without a copy.
void finishCall(WebKitURISchemeRequest* request, std::string text, int status) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// What the worker threads share with the main loop: answers and scripts waiting for the page.
class PageChannel : public EventSink, public std::enable_shared_from_this<PageChannel> {
  public:
    void emit(std::string_view name, const Json& payload) override {
        post({"window.__dosarin&&window.__dosarin.emit(" + dumpJson(Json(std::string(name))) + "," +
              valueScript(payload) + ")"});
    }

    // Answers `request` (a reference the channel now owns) with a call's answer text.
    void answer(WebKitURISchemeRequest* request, std::string text, int status = 200) {
        post({std::move(text), request, status});
    }
    // Answers a call made through the script channel (`reply` and `context`: references the
    // channel now owns).
    void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
        PageAction action;
        action.text = std::move(text);
        action.reply = reply;
        action.context = context;
        post(std::move(action));
    }

    // Queues an action; one idle callback on the main loop runs everything queued, in order.
    void post(PageAction action) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            action.release();
            return;
        }
        actions_.push_back(std::move(action));
        if (scheduled_) return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain,
                        new std::shared_ptr<PageChannel>(shared_from_this()), [](gpointer data) {
                            delete static_cast<std::shared_ptr<PageChannel>*>(data);
                        });
    }

    // Main loop only.
    void attach(WebKitWebView* view) { view_ = view; }
    void close() {
        std::deque<PageAction> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(actions_);
            view_ = nullptr;
        }
        for (auto& action : dropped) action.release();
    }

  private:
    static gboolean drain(gpointer data) {
        auto& self = **static_cast<std::shared_ptr<PageChannel>*>(data);
        std::deque<PageAction> ready;
        {
            std::lock_guard lock(self.mutex_);
            ready.swap(self.actions_);
            self.scheduled_ = false;
        }
        // Events queued together (the alarms of one check) run as one script, so the page
        // handles them all before it draws, not once per event.
        std::string scripts;
        auto runScripts = [&] {
            if (!scripts.empty() && self.view_)
                webkit_web_view_evaluate_javascript(self.view_, scripts.data(),
                                                    static_cast<gssize>(scripts.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            scripts.clear();
        };
        for (auto& action : ready) {
            if (!action.request && !action.reply) {
                scripts += action.text;
                scripts += ";\n";
                continue;
            }
            runScripts();  // answers keep their place after the events before them
            if (action.request) {
                if (self.view_) finishCall(action.request, std::move(action.text), action.status);
            } else if (self.view_) {
                finishScriptCall(action.reply, action.context, std::move(action.text));
            }
            action.release();
        }
        runScripts();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<PageAction> actions_;
    bool scheduled_ = false;
    bool closed_ = false;
    WebKitWebView* view_ = nullptr;
};

struct Session {
    const ShellConfig* config = nullptr;
    std::shared_ptr<PageChannel> channel;
    WebKitWebView* view = nullptr;
    bool traceCalls = std::getenv("DOSARIN_TRACE_CALLS") != nullptr;
};

void refuseRequest(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The body of a call, read whole; nullopt when it cannot be read or is over the limit.
std::optional<std::string> readCallBody(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[16384];
    bool fine = true;
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n < 0 || body.size() + static_cast<size_t>(n) > kMaxCallBody) {
            fine = false;
            break;
        }
        if (n == 0) break;
        body.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    if (!fine) return std::nullopt;
    return body;
}

// A call from the page: answered through the channel once the bridge has run it.
void serveCall(WebKitURISchemeRequest* request, Session& session) {
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    if (!session.view || from != session.view ||
        !isOwnPage(webkit_web_view_get_uri(session.view))) {
        refuseRequest(request, G_IO_ERROR_PERMISSION_DENIED, "calls come from the app's page only");
        return;
    }
    if (std::string_view(webkit_uri_scheme_request_get_http_method(request)) != "POST") {
        refuseRequest(request, G_IO_ERROR_NOT_SUPPORTED, "a call is a POST");
        return;
    }
    auto body = readCallBody(request);
    g_object_ref(request);  // the channel's reference, given back once answered
    if (!body) {
        session.channel->answer(
            request, callAnswerText(CallOutcome::failure("request body over 16 MiB or unreadable")),
            413);
        return;
    }
    CallEnvelope call = readCallEnvelope(*body);
    body.reset();
    if (call.fault == CallEnvelope::Fault::Envelope) {
        session.channel->answer(request, callAnswerText(CallOutcome::failure(call.problem)), 400);
        return;
    }
    if (call.fault == CallEnvelope::Fault::Arguments) {
        session.channel->answer(request,
                                callAnswerText(CallOutcome::failure(std::move(call.problem))));
        return;
    }
    // The window smoke test watches for this; names only, never arguments.
    if (session.traceCalls) logf("[Shell] call {}", call.name);
    session.config->bridge->callAsync(std::move(call.name), std::move(call.args),
                                      [channel = session.channel, request](CallOutcome outcome) {
                                          channel->answer(request,
                                                          callAnswerText(std::move(outcome)));
                                      });
}

// A call through the script channel: window.webkit.messageHandlers.dosarin.postMessage(text)
// with the same {"name", "args"} text as a POST's body, answered with the same answer text.
// WebKitGTK carries a large answer this way in a third of the time a response of its custom
// scheme takes (2.1 MB: 36 against 93 ms, bench/window_bench.sh). The page's adapter takes
// this channel where it exists.
gboolean serveScriptCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto& session = *static_cast<Session*>(data);
    if (!session.view || !isOwnPage(webkit_web_view_get_uri(session.view))) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "calls come from the app's page only");
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answer = [&](std::string text) {
        session.channel->answer(reply, context, std::move(text));
    };
    if (!jsc_value_is_string(value)) {
        answer(callAnswerText(CallOutcome::failure("a call is a JSON text")));
        return TRUE;
    }
    std::string body;
    {
        gchar* text = jsc_value_to_string(value);
        body = text ? text : "";
        g_free(text);
    }
    if (body.size() > kMaxCallBody) {
        answer(callAnswerText(CallOutcome::failure("request body over 16 MiB or unreadable")));
        return TRUE;
    }
    CallEnvelope call = readCallEnvelope(body);
    body = {};
    if (call.fault != CallEnvelope::Fault::None) {
        answer(callAnswerText(CallOutcome::failure(std::move(call.problem))));
        return TRUE;
    }
    if (session.traceCalls) logf("[Shell] call {}", call.name);
    session.config->bridge->callAsync(
        std::move(call.name), std::move(call.args),
        [channel = session.channel, reply, context](CallOutcome outcome) {
            channel->answer(reply, context, callAnswerText(std::move(outcome)));
        });
    return TRUE;
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* session = static_cast<Session*>(data);
    if (!isOwnPage(webkit_uri_scheme_request_get_uri(request))) {
        refuseRequest(request, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    std::string_view urlPath = webkit_uri_scheme_request_get_path(request);
    if (urlPath == kCallPath) {
        serveCall(request, *session);
        return;
    }
    std::string_view path = pageFilePath(urlPath);
    std::optional<std::string_view> file;
    if (session->config->assets) file = session->config->assets(path);
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                    std::string(path).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string_view type = contentTypeFor(path);
    std::string mime(type.substr(0, type.find(';')));
    // The embedded bytes live as long as the process: no copy, no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->data(), static_cast<gssize>(file->size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->size()),
                                     mime.c_str());
    g_object_unref(stream);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (isOwnPage(uri) || isOwnBlob(uri) || webkitgtk_workaround::isEngineBlankPage(uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The window icon from the PNG files compiled in, so it shows also when the program runs
// from a build tree and no icon theme knows it.
void setWindowIcon(GtkWindow* window) {
    GList* icons = nullptr;
    for (const char* name : {"48.png", "128.png"}) {
        auto png = embeddedIcon(name);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) continue;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                    png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    if (icons != nullptr) gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

gboolean quitLoop(gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean onQuitSignal(gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;  // removed by run() once the loop has ended
}

class GtkShell : public Shell {
  public:
    Result<> run(const ShellConfig& config) override {
        g_set_prgname(kAppId);
        if (!gtk_init_check(nullptr, nullptr))
            return fail("cannot open a display for the window (is DISPLAY set?)");
        gdk_set_program_class(kAppId);

        GtkApplication* application = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
        // Registration fails only when the bus answers with an error; with no session bus
        // at all GLib carries on as a non-unique application.
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
            logf("Warning: cannot register the window with the session: {}",
                 error ? error->message : "unknown reason");
            g_clear_error(&error);
        } else if (g_application_get_is_remote(G_APPLICATION(application))) {
            // Another start is running: it shows its window, and this one ends.
            g_application_activate(G_APPLICATION(application));
            if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(application);
            logLine("Dosarin is already running; its window was brought to the front");
            return {};
        }
        if (config.claimInstance) {
            if (auto claimed = config.claimInstance(); !claimed) {
                g_object_unref(application);
                return std::unexpected(claimed.error());
            }
        }

        Session session;
        session.config = &config;
        session.channel = std::make_shared<PageChannel>();

        GtkWidget* window = gtk_application_window_new(application);
        // A later start of the program activates this instance: show the window.
        g_signal_connect_object(
            application, "activate",
            G_CALLBACK(+[](GApplication*, gpointer data) { gtk_window_present(GTK_WINDOW(data)); }),
            window, GConnectFlags(0));
        const WindowOptions& options = config.window;
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        setWindowIcon(GTK_WINDOW(window));
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        GdkGeometry limits{};
        limits.min_width = options.minWidth;
        limits.min_height = options.minHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

        char css[80];
        std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", options.red,
                      options.green, options.blue);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);

        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, kScheme.data(), serveScheme, &session,
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), kScheme.data());
        g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::dosarin",
                         G_CALLBACK(serveScriptCall), &session);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "dosarin",
                                                                               nullptr);

        WebKitSettings* settings = webkit_settings_new();
        webkitgtk_workaround::renderInSoftwareWithoutGpu(settings, content);
        if (std::getenv("DOSARIN_DEVTOOLS"))
            webkit_settings_set_enable_developer_extras(settings, TRUE);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings",
                                                  settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &background);
        g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
        webkitgtk_workaround::reloadAfterCrash(view);
        session.view = view;
        session.channel->attach(view);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* s = static_cast<Session*>(data);
                             s->channel->close();
                             s->view = nullptr;
                             if (gtk_main_level() > 0) gtk_main_quit();
                         }),
                         &session);
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, kOrigin.data());

        guint intSource = 0, termSource = 0;
        if (config.handleSignals) {
            intSource = g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
            termSource = g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
        }

        {
            std::lock_guard lock(mutex_);
            running_ = true;
            if (quitEarly_) g_idle_add(quitLoop, nullptr);
        }

        runLifecycle(config, session.channel, [&] {
            gtk_main();
            {
                std::lock_guard lock(mutex_);
                running_ = false;
            }
            if (intSource) g_source_remove(intSource);
            if (termSource) g_source_remove(termSource);
            session.channel->close();
            if (session.view) {
                session.view = nullptr;
                gtk_widget_destroy(window);
            }
        });
        g_object_unref(application);
        return {};
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        if (running_)
            g_idle_add(quitLoop, nullptr);
        else
            quitEarly_ = true;
    }

  private:
    std::mutex mutex_;
    bool running_ = false;
    bool quitEarly_ = false;
};

}  // namespace

std::unique_ptr<Shell> makeWindowShell() {
    return std::make_unique<GtkShell>();
}

}  // namespace dosarin
