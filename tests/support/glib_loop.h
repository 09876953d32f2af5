#pragma once
// Ends a GLib main loop that runs on another thread. g_main_loop_quit from
// outside is lost when it comes before that thread has entered
// g_main_loop_run (which starts by marking the loop running), and the
// thread then runs forever; a quit posted to the loop's own context runs
// once the loop does, however late.
#include <glib.h>

namespace test_support {

inline void quit_from_inside(GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, g_main_loop_get_context(loop));
  g_source_unref(source);
}

}  // namespace test_support
