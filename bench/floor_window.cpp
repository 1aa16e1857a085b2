// The floor the application is measured against: one GTK window, one WebKitGTK view, nothing
// else. It starts the reading server as given (or takes an address), loads the page the server
// announces, and writes the same timing marks the framework writes under VEMO_TIMING_MARKS:
//   vemo-mark <name> <CLOCK_MONOTONIC microseconds> [address]   on standard error.
// With --bench FILE it then runs the JavaScript function in FILE with a call to a script
// message handler answered through WebKit's reply path, prints {"type":"bench",...} on
// standard output and ends; otherwise it ends when standard input closes.
//
//   bench_floor_window [--bench FILE --calls N] (--url ADDRESS | --token T -- SERVER
//   ARGV...)

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// State the callbacks share through one pointer. The token is appended to the address the server
// announces, calls is the count passed to the bench function, and benched keeps the bench from
// starting on more than one finished load.
struct Floor {
  WebKitWebView* view = nullptr;
  std::string token;
  std::string bench_source;
  int calls = 2000;
  bool benched = false;
};

// Microseconds come from whole seconds and truncated nanoseconds: 12 s and 345678901 ns give
// 12345678. The address, with its leading space, is written only when one is given, and flushing
// keeps marks in order with the child's output.
void mark(const char* name, const char* address = nullptr) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
  std::fprintf(stderr, "vemo-mark %s %lld%s%s\n", name, micros, address ? " " : "",
               address ? address : "");
  std::fflush(stderr);
}

// Either branch ends the process, so exactly one bench result or failure is printed per run. A
// failure exits with status 1, and a value that will not convert to JSON is printed as null.
void on_bench_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::fprintf(stderr, "the bench failed: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  char* json = jsc_value_to_json(value, 0);
  std::printf("{\"type\":\"bench\",\"value\":%s}\n", json ? json : "null");
  std::fflush(stdout);
  std::exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // Only finished loads are marked, and every one is marked, including the about:blank load
  // started in server mode.
  if (event != WEBKIT_LOAD_FINISHED) return;
  mark("page-loaded", uri);
  // With no bench file the program only marks loads; otherwise the flag lets the bench start just
  // once.
  if (floor->bench_source.empty() || floor->benched) return;
  floor->benched = true;
  // Makes an async function body that calls the file's function with a thunk posting 'version' to
  // the floorBench handler and the call count. With 2000 calls it ends "..., 2000);", and the
  // awaited result reaches on_bench_done.
  const std::string body = "return await (" + floor->bench_source + ")(" +
                           "() => window.webkit.messageHandlers.floorBench.postMessage('version')" +
                           ", " + std::to_string(floor->calls) + ");";
  // A length of -1 means the text is NUL-terminated. There is no argument dictionary, world,
  // source address or cancellable.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_bench_done, floor);
}

// Every floorBench message gets the fixed answer "0.7.2" whatever it carries, and TRUE tells
// WebKit the reply was given.
gboolean on_reply_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "0.7.2");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Marks the address of each navigation request and returns FALSE, so the default policy always
// decides.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  mark("page-requested", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  mark("window-shown");
  return FALSE;
}

gboolean on_server_line(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) return FALSE;
  const std::string text(line, length);
  g_free(line);
  const std::string prefix = "Vemo Reader prototype: ";
  if (text.rfind(prefix, 0) != 0) return TRUE;
  std::string address = text.substr(prefix.size());
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
    address.pop_back();
  address += "/?t=" + floor->token;
  mark("navigate", address.c_str());
  webkit_web_view_load_uri(floor->view, address.c_str());
  return TRUE;
}

// The bytes read are thrown away; end of input or a read error exits with status 0.
gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  char buffer[256];
  if (read(0, buffer, sizeof buffer) <= 0) std::exit(0);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  Floor floor;
  std::string url;
  std::vector<char*> server;
  // An option that needs a value but comes last is ignored. Everything after "--" is the server's
  // argument list.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bench" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      floor.bench_source.assign(std::istreambuf_iterator<char>(in), {});
    } else if (arg == "--calls" && i + 1 < argc) {
      // Text that is not a number gives 0 calls.
      floor.calls = std::atoi(argv[++i]);
    } else if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--token" && i + 1 < argc) {
      floor.token = argv[++i];
    } else if (arg == "--") {
      // "{pid}" stands for this process, so the server can follow it out.
      for (++i; i < argc; ++i)
        server.push_back(std::string_view(argv[i]) == "{pid}" ? g_strdup_printf("%d", getpid())
                                                              : argv[i]);
    }
  }
  // Exactly one of the two modes is required: neither or both exits with status 2.
  if (url.empty() == server.empty()) {
    std::fprintf(stderr, "give either --url or -- and the server's command line\n");
    return 2;
  }
  // Without a display this fails and exits with status 1 before any mark is written.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  mark("toolkit-ready");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Registered in the default world; the signal below is connected with the same name as its
  // detail, so only floorBench messages reach on_reply_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floorBench",
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::floorBench",
                   G_CALLBACK(on_reply_message), nullptr);
  floor.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  // The view now holds the manager, so only this local reference is dropped.
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(floor.view, "load-changed", G_CALLBACK(on_load_changed), &floor);
  g_signal_connect(floor.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  if (!url.empty()) {
    mark("navigate", url.c_str());
    webkit_web_view_load_uri(floor.view, url.c_str());
  } else {
    // The spawn call needs an argument list that ends in a null pointer.
    server.push_back(nullptr);
    int out = -1;
    GError* error = nullptr;
    // Only the child's standard output is piped; it does not search PATH, so the first argument
    // must be a path.
    if (!g_spawn_async_with_pipes(nullptr, server.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                  nullptr, nullptr, nullptr, &out, nullptr, &error)) {
      std::fprintf(stderr, "could not start the server: %s\n", error->message);
      return 1;
    }
    // The web process starts while the server does, as any program would have it.
    webkit_web_view_load_uri(floor.view, "about:blank");
    GIOChannel* channel = g_io_channel_unix_new(out);
    // Passing &floor is sound because floor lives in main until gtk_main returns.
    g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP), on_server_line, &floor);
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  // Closing standard input is how a caller without --bench ends the program.
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_main();
  return 0;
}
