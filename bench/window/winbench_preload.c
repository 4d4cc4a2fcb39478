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
// script message handler whose id starts with "wb" (bare_window's script channel).
// In a chain of sequential calls each gap between two arrivals is one full round trip:
// host receives, bridge runs the operation, the answer reaches the page, the page's
// promise settles and the next call is sent. WebKit's performance.now() counts whole
// milliseconds, so per-call percentiles come from here.
//
// Lines go to the file named by WINBENCH_OUT (stderr without it):
//   loaded_ms=<ms from WINBENCH_T0 (seconds since the epoch, as bash's EPOCHREALTIME)>
//   result <label> n=<gaps> mean_us=.. p50_us=.. p99_us=.. max_us=.. <what the page adds>
//   <any other text the page posts>
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static FILE* out;
static gint64 startUs;
static gboolean recording;
static GArray* arrivals;  // gint64 microseconds, from the main loop only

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
    report("result %s n=%u mean_us=%.0f p50_us=%" G_GINT64_FORMAT " p99_us=%" G_GINT64_FORMAT
           " max_us=%" G_GINT64_FORMAT "%s",
           label, n, (double)sum / n, gaps[p50 - 1], gaps[p99 - 1], gaps[n - 1], extra);
    g_free(gaps);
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
        recording = TRUE;
    } else if (strncmp(text, "end ", 4) == 0) {
        finishSeries(text + 4);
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
    const char* path = getenv("WINBENCH_OUT");
    if (path) out = fopen(path, "a");
    const char* t0 = getenv("WINBENCH_T0");
    startUs = t0 ? (gint64)(g_ascii_strtod(t0, NULL) * 1e6) : g_get_real_time();
    arrivals = g_array_new(FALSE, FALSE, sizeof(gint64));

    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-received::winbench", G_CALLBACK(onBenchMessage),
                     NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "winbench");
    // Connected after the program's own handler, so it runs after it.
    g_signal_connect(manager, "script-message-received::dosarin", G_CALLBACK(onCallMessage), NULL);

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
