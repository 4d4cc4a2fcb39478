// The baseline for the window: the least a GTK 3 + WebKitGTK program does to show a page,
// and, given an answer file, to answer the page's calls.
//
//   bare_window URI                 a 1280 x 800 window holding a web view with default
//                                   settings that loads URI
//   bare_window --answer FILE       the same window showing an empty page from the custom
//                                   scheme dosarin://app/, which answers every POST to
//                                   /bridge/call naming "GetPatients" with FILE's bytes and
//                                   any other with {"result":"0"}: the least work a host can
//                                   do to hand the page a prepared answer through the
//                                   application's own channel; it also answers the older
//                                   channel: a JSON text {"id", "name"} posted to the
//                                   script message handler "dosarin", answered by running
//                                   window.__dosarin.settle(id, true, JSON.parse("...").result);
//                                   and the channel the application uses: a text posted to
//                                   the script message handler with a reply "dosarin_reply",
//                                   answered with FILE's bytes as one string (or
//                                   {"result":"0"})
//
// Closing the window or SIGTERM ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GBytes* answer;
static GString* answerLiteral;  // the answer as a script string literal, made once

// Text as a script string literal.
static void appendLiteral(GString* out, const char* text, gsize size) {
    g_string_append_c(out, '"');
    for (gsize i = 0; i < size; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            g_string_append_c(out, '\\');
            g_string_append_c(out, (char)c);
        } else if (c < 0x20) {
            g_string_append_printf(out, "\\u%04x", c);
        } else if (c == 0xE2 && i + 2 < size && (unsigned char)text[i + 1] == 0x80 &&
                   ((unsigned char)text[i + 2] & 0xFE) == 0xA8) {
            g_string_append_printf(out, "\\u%04x", 0x2028 + ((unsigned char)text[i + 2] & 1));
            i += 2;
        } else {
            g_string_append_c(out, (char)c);
        }
    }
    g_string_append_c(out, '"');
}

static void onMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                      gpointer data) {
    (void)manager;
    WebKitWebView* view = data;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
    // {"id":"wbN","name":"..."}: the id is the text between the first quotes after the colon.
    char* id = strstr(text, "\"id\":\"");
    char* end = id ? strchr(id + 6, '"') : NULL;
    if (end) {
        GString* script = g_string_new("window.__dosarin.settle(");
        g_string_append_len(script, id + 5, end - id - 4);
        if (strstr(text, "GetPatients")) {
            g_string_append(script, ",true,JSON.parse(");
            g_string_append_len(script, answerLiteral->str, answerLiteral->len);
            g_string_append(script, ").result)");
        } else {
            g_string_append(script, ",true,\"0\")");
        }
        webkit_web_view_evaluate_javascript(view, script->str, (gssize)script->len, NULL, NULL,
                                            NULL, NULL, NULL);
        g_string_free(script, TRUE);
    }
    g_free(text);
}

static gboolean onReplyMessage(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
    (void)manager, (void)data;
    static const char small[] = "{\"result\":\"0\"}";
    char* text = jsc_value_to_string(message);
    GBytes* bytes = strstr(text, "GetPatients") ? g_bytes_ref(answer)
                                                : g_bytes_new_static(small, sizeof small - 1);
    JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
    g_free(text);
    return TRUE;
}

static gboolean quit(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void finish(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    static const char page[] =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
        "<body><p>A static page.</p></body></html>";
    static const char small[] = "{\"result\":\"0\"}";
    if (strcmp(webkit_uri_scheme_request_get_path(request), "/bridge/call") != 0) {
        GBytes* bytes = g_bytes_new_static(page, sizeof page - 1);
        finish(request, bytes, "text/html");
        g_bytes_unref(bytes);
        return;
    }
    // The call's body, read whole as a host must.
    GString* body = g_string_new(NULL);
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (in) {
        char buffer[16384];
        gssize n;
        while ((n = g_input_stream_read(in, buffer, sizeof buffer, NULL, NULL)) > 0)
            g_string_append_len(body, buffer, n);
        g_object_unref(in);
    }
    if (strstr(body->str, "GetPatients")) {
        finish(request, answer, "application/json");
    } else {
        GBytes* bytes = g_bytes_new_static(small, sizeof small - 1);
        finish(request, bytes, "application/json");
        g_bytes_unref(bytes);
    }
    g_string_free(body, TRUE);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* uri = argc == 2 ? argv[1] : NULL;
    if (argc == 3 && strcmp(argv[1], "--answer") == 0) {
        gchar* text = NULL;
        gsize size = 0;
        if (!g_file_get_contents(argv[2], &text, &size, NULL)) {
            g_printerr("cannot read %s\n", argv[2]);
            return 2;
        }
        answer = g_bytes_new_take(text, size);
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "dosarin", serve, NULL, NULL);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), "dosarin");
        uri = "dosarin://app/";
    }
    if (!uri) {
        g_printerr("usage: bare_window URI | bare_window --answer FILE\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    if (answer) {
        gsize size = 0;
        const char* text = g_bytes_get_data(answer, &size);
        answerLiteral = g_string_sized_new(size + size / 16);
        appendLiteral(answerLiteral, text, size);
        WebKitUserContentManager* manager =
            webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
        g_signal_connect(manager, "script-message-received::dosarin", G_CALLBACK(onMessage), view);
        webkit_user_content_manager_register_script_message_handler(manager, "dosarin");
        g_signal_connect(manager, "script-message-with-reply-received::dosarin_reply",
                         G_CALLBACK(onReplyMessage), NULL);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, "dosarin_reply", NULL);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, quit, NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_main();
    return 0;
}
