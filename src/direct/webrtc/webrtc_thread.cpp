#include "direct/webrtc/webrtc_thread.hpp"

#include <gst/gst.h>

#include <thread>

#include "base/panic.hpp"

namespace vemo::direct::webrtc {
namespace {

struct WebRtcThread {
  GMainContext* context = nullptr;

  WebRtcThread() {
    context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Runs for the life of the process, like the run time's workers. GStreamer starts on it, not
    // on the caller: a first start may scan every plug-in, which takes seconds.
    std::thread([loop] {
      gst_init(nullptr, nullptr);
      g_main_context_push_thread_default(g_main_loop_get_context(loop));
      g_main_loop_run(loop);
    }).detach();
  }
};

WebRtcThread& webrtc_thread() {
  static WebRtcThread thread;
  return thread;
}

gboolean run_once(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // No exception may unwind through GLib; it ends this piece of work only.
    report_escaped_exception(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_webrtc_thread(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_work);
  g_source_attach(source, webrtc_thread().context);
  g_source_unref(source);
}

}  // namespace vemo::direct::webrtc
