// Bench-only preload library: observes an unmodified WebKitGTK program (the application's
// window, or bare_window) from inside its own process. It changes nothing the program does;
// on the program's first webkit_web_view_load_uri() it
//   - registers a script message handler, "winbench", through which the injected bench
//     script reports;
//   - injects the bench script (file named by WINBENCH_SCRIPT) into the top frame at
//     document start, prefixed with `const WINBENCH_MODE = "<WINBENCH_MODE>";`;
// and it wraps the handler of the program's custom scheme to timestamp, with the UI
// process's microsecond clock, every request for an address ending in "?wb" (the bench
// script's own calls) between "begin" and "end", and likewise every message to a "dosarin"
// script message handler whose id starts with "wb" (bare_window's script channel), and
// every message to a script message handler with a reply (the application's channel, and
// bare_window's "dosarin_reply") while a series records.
// In a chain of sequential calls each gap between two arrivals is one full round trip:
// host receives, bridge runs the operation, the answer reaches the page, the page's
// promise settles and the next call is sent. WebKit's performance.now() counts whole
// milliseconds, so per-call percentiles come from here.
//
// Lines go to the file named by WINBENCH_OUT (stderr without it):
//   load_uri_ms=<ms from WINBENCH_T0 (seconds since the epoch, as bash's EPOCHREALTIME) to the
//               program's first webkit_web_view_load_uri()>
//   loaded_ms=<ms from WINBENCH_T0>
//   result <label> n=<gaps> mean_us=.. p50_us=.. p99_us=.. max_us=.. [host_p50_us=..] <what the
//          page adds>; host_p50_us: of the calls answered through a script message reply, the
//          median time from the message's arrival to the program's reply (its own work), so
//          that the rest of a gap is the channel's
//   mark <label> ms=<ms from WINBENCH_T0>            for the page's "mark <label>"
//   rss <label> ui_kib=<this process> web_kib=<its web process>   for the page's "rss <label>"
// The window's own clock of what reaches the screen: the page's "start <token>" stamps a
// moment; after its "drawn <token> <rrggbb>" (the page has just given its top-left pixel
// that colour, in the same change as what it times), the first time the web view draws
// itself into the window with that pixel so, the host runs
// window.__winbenchDrawn(token, ms) in the page, ms from the stamp.
//   <any other text the page posts>
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static FILE* out;
static gint64 startUs;
static gboolean recording;
static GArray* arrivals;  // gint64 microseconds, from the main loop only
static GArray* replies;   // the same, of the replies to script messages
static WebKitWebView* benchView;
static gint64 stampUs;         // the page's latest "start"
static char awaited[64];       // the token of a "drawn" not yet answered, or ""
static guint32 awaitedColour;  // 0xRRGGBB

static void report(const char* format, ...) G_GNUC_PRINTF(1, 2);
static void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(out ? out : stderr, format, args);
    va_end(args);
    fputc('\n', out ? out : stderr);
    fflush(out ? out : stderr);
}

static int compareInt64(const void* a, const void* b) {
    gint64 x = *(const gint64*)a, y = *(const gint64*)b;
    return x < y ? -1 : x > y;
}

static gint64 medianOf(gint64* values, guint n) {
    qsort(values, n, sizeof *values, compareInt64);
    return values[(n * 50 + 99) / 100 - 1];  // nearest rank
}

static void finishSeries(const char* rest) {
    recording = FALSE;
    guint n = arrivals->len > 1 ? arrivals->len - 1 : 0;
    char label[64] = "";
    sscanf(rest, "%63s", label);
    const char* extra = rest + strlen(label);
    if (n == 0) {
        report("result %s n=0%s", label, extra);
        return;
    }
    gint64* gaps = g_new(gint64, n);
    gint64 sum = 0;
    for (guint i = 0; i < n; ++i) {
        gaps[i] = g_array_index(arrivals, gint64, i + 1) - g_array_index(arrivals, gint64, i);
        sum += gaps[i];
    }
    qsort(gaps, n, sizeof *gaps, compareInt64);
    // Nearest-rank percentiles.
    guint p50 = (n * 50 + 99) / 100, p99 = (n * 99 + 99) / 100;
    char host[48] = "";
    // Calls in a row: the i-th reply answers the i-th arrival.
    if (replies->len > 0 && replies->len <= arrivals->len) {
        gint64* own = g_new(gint64, replies->len);
        for (guint i = 0; i < replies->len; ++i)
            own[i] = g_array_index(replies, gint64, i) - g_array_index(arrivals, gint64, i);
        snprintf(host, sizeof host, " host_p50_us=%" G_GINT64_FORMAT, medianOf(own, replies->len));
        g_free(own);
    }
    report("result %s n=%u mean_us=%.0f p50_us=%" G_GINT64_FORMAT " p99_us=%" G_GINT64_FORMAT
           " max_us=%" G_GINT64_FORMAT "%s%s",
           label, n, (double)sum / n, gaps[p50 - 1], gaps[p99 - 1], gaps[n - 1], host, extra);
    g_free(gaps);
}

// VmRSS of a process in KiB (0 when it cannot be read).
static long rssKib(long pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE* f = fopen(path, "r");
    long kib = 0;
    if (!f) return 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    fclose(f);
    return kib;
}

// The RSS of the web processes this process started (their name begins "WebKitWebProces").
static long webProcessRssKib(void) {
    long total = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
        char path[300], stat[512];
        long pid = strtol(entry->d_name, NULL, 10);
        if (pid <= 0) continue;
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = 0;
        // pid (comm) state ppid ...
        char* open = strchr(stat, '(');
        char* close = strrchr(stat, ')');
        if (!open || !close) continue;
        long ppid = 0;
        if (sscanf(close + 2, "%*c %ld", &ppid) != 1 || ppid != (long)getpid()) continue;
        if (strncmp(open + 1, "WebKitWebProces", 15) == 0) total += rssKib(pid);
    }
    closedir(proc);
    return total;
}

// The colour of the web view's top-left pixel as just drawn; FALSE when this drawing left it
// out.
static gboolean topLeftPixel(cairo_t* cr, guint32* rgb) {
    GdkRectangle clip;
    if (!gdk_cairo_get_clip_rectangle(cr, &clip) || clip.x > 0 || clip.y > 0 ||
        clip.x + clip.width < 1 || clip.y + clip.height < 1)
        return FALSE;
    double x = 0, y = 0;
    cairo_user_to_device(cr, &x, &y);
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_flush(target);
    cairo_rectangle_int_t one = {(int)x, (int)y, 1, 1};
    cairo_surface_t* image = cairo_surface_map_to_image(target, &one);
    gboolean fine = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
                    cairo_image_surface_get_format(image) != CAIRO_FORMAT_INVALID;
    if (fine) *rgb = *(const guint32*)cairo_image_surface_get_data(image) & 0xFFFFFF;
    cairo_surface_unmap_image(target, image);
    return fine;
}

// The web view has drawn itself into the window: answers the "drawn" that waits once the
// pixel shows its colour (give or take a little for colour rounding).
static gboolean onViewDrawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
    (void)widget, (void)data;
    guint32 rgb = 0;
    if (!awaited[0] || !topLeftPixel(cr, &rgb)) return FALSE;
    for (int shift = 0; shift < 24; shift += 8) {
        int got = (rgb >> shift) & 255, want = (awaitedColour >> shift) & 255;
        if (abs(got - want) > 3) return FALSE;
    }
    char* script = g_strdup_printf("window.__winbenchDrawn && window.__winbenchDrawn('%s', %.1f)",
                                   awaited, (g_get_monotonic_time() - stampUs) / 1000.0);
    awaited[0] = 0;
    webkit_web_view_evaluate_javascript(benchView, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
    return FALSE;
}

static void onBenchMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                           gpointer data) {
    (void)manager, (void)data;
    gint64 now = g_get_real_time();
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
    if (strcmp(text, "loaded") == 0) {
        report("loaded_ms=%.1f", (now - startUs) / 1000.0);
    } else if (strncmp(text, "begin ", 6) == 0) {
        g_array_set_size(arrivals, 0);
        g_array_set_size(replies, 0);
        recording = TRUE;
    } else if (strncmp(text, "end ", 4) == 0) {
        finishSeries(text + 4);
    } else if (strncmp(text, "mark ", 5) == 0) {
        report("%s ms=%.1f", text, (now - startUs) / 1000.0);
    } else if (strncmp(text, "start ", 6) == 0) {
        stampUs = g_get_monotonic_time();
    } else if (strncmp(text, "drawn ", 6) == 0) {
        char token[64];
        unsigned colour = 0;
        if (sscanf(text + 6, "%63s %6x", token, &colour) == 2) {
            g_strlcpy(awaited, token, sizeof awaited);
            awaitedColour = colour;
        }
    } else if (strncmp(text, "rss ", 4) == 0) {
        report("%s ui_kib=%ld web_kib=%ld", text, rssKib((long)getpid()), webProcessRssKib());
    } else {
        report("%s", text);
    }
    g_free(text);
}

static void onCallMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                          gpointer data) {
    (void)manager, (void)data;
    if (!recording) return;
    gint64 now = g_get_monotonic_time();
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (strncmp(text, "{\"id\":\"wb", 9) == 0) g_array_append_val(arrivals, now);
    g_free(text);
}

// Runs before any handler of a script message with a reply, so the program's own handler
// (which ends the emission) does not hide it.
static gboolean onReplyMessage(GSignalInvocationHint* hint, guint count, const GValue* values,
                               gpointer data) {
    (void)hint, (void)count, (void)values, (void)data;
    if (recording) {
        gint64 now = g_get_monotonic_time();
        g_array_append_val(arrivals, now);
    }
    return TRUE;
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
    static void (*real)(WebKitScriptMessageReply*, JSCValue*);
    if (!real) real = (void (*)(WebKitScriptMessageReply*, JSCValue*))dlsym(RTLD_NEXT, __func__);
    if (recording) {
        gint64 now = g_get_monotonic_time();
        g_array_append_val(replies, now);
    }
    real(reply, value);
}

static WebKitURISchemeRequestCallback schemeHandler;

static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    if (recording && g_str_has_suffix(webkit_uri_scheme_request_get_uri(request), "?wb")) {
        gint64 now = g_get_monotonic_time();
        g_array_append_val(arrivals, now);
    }
    schemeHandler(request, data);
}

void webkit_web_context_register_uri_scheme(WebKitWebContext* context, const gchar* scheme,
                                            WebKitURISchemeRequestCallback callback, gpointer data,
                                            GDestroyNotify destroy) {
    static void (*real)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer,
                        GDestroyNotify);
    if (!real)
        real = (void (*)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer,
                         GDestroyNotify))dlsym(RTLD_NEXT, __func__);
    schemeHandler = callback;
    real(context, scheme, onSchemeRequest, data, destroy);
}

static void arm(WebKitWebView* view) {
    benchView = view;
    g_signal_connect_after(view, "draw", G_CALLBACK(onViewDrawn), NULL);
    const char* path = getenv("WINBENCH_OUT");
    if (path) out = fopen(path, "a");
    const char* t0 = getenv("WINBENCH_T0");
    startUs = t0 ? (gint64)(g_ascii_strtod(t0, NULL) * 1e6) : g_get_real_time();
    arrivals = g_array_new(FALSE, FALSE, sizeof(gint64));
    replies = g_array_new(FALSE, FALSE, sizeof(gint64));
    report("load_uri_ms=%.1f", (g_get_real_time() - startUs) / 1000.0);

    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-received::winbench", G_CALLBACK(onBenchMessage),
                     NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "winbench");
    // Connected after the program's own handler, so it runs after it.
    g_signal_connect(manager, "script-message-received::dosarin", G_CALLBACK(onCallMessage), NULL);
    g_signal_add_emission_hook(
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
        onReplyMessage, NULL, NULL);

    const char* scriptPath = getenv("WINBENCH_SCRIPT");
    char* body = NULL;
    if (!scriptPath || !g_file_get_contents(scriptPath, &body, NULL, NULL)) {
        report("error: cannot read WINBENCH_SCRIPT");
        return;
    }
    const char* mode = getenv("WINBENCH_MODE");
    char* source = g_strdup_printf("const WINBENCH_MODE = \"%s\";\n%s", mode ? mode : "load", body);
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_free(source);
    g_free(body);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static void (*real)(WebKitWebView*, const gchar*);
    static gboolean armed;
    if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, __func__);
    if (!armed) {
        armed = TRUE;
        arm(view);
    }
    real(view, uri);
}
