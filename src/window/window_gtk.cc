// The console's window on Linux: a GTK 3 window holding one WebKitGTK view of
// the page. Runs on the main thread; returns once the operator has closed it.
//
// Built as a module of its own (libklimora-window-gtk.so) that the console
// loads only when it opens its window: serving the page, or running with the
// browser, never loads GTK and WebKit.
#include "window/window.h"
#include "window/window_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <string>

#include "common/app_dir.h"
#include "common/run_log.h"
#include "common/version.h"

namespace klimora::webui {

namespace {

// The title is joined with the version macro at compile time by literal concatenation.
constexpr const char* WINDOW_TITLE = "Klimora v" KLIMORA_VERSION;
constexpr const char* BACKGROUND = "#0b1220";
constexpr int MIN_WIDTH = 1024;
constexpr int MIN_HEIGHT = 660;

// Shared between show_window and both signal handlers through their data pointer; it lives on
// show_window's stack, which gtk_main keeps alive while handlers can run.
struct WindowRun {
  GtkWidget* window = nullptr;
  bool closed_by_operator = false;
  bool web_failed = false;
  std::string failure;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // Marks the close as the operator's, so returning true is distinguished from the loop ending for
  // a web failure.
  run->closed_by_operator = true;
  gtk_main_quit();
  return TRUE;  // the window is destroyed after the loop ends
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // web_failed is checked before closed_by_operator after the loop, so a crashed page is reported
  // as a failure.
  run->web_failed = true;
  run->failure = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's web process crashed"
                                                      : "the page's web process ended (out of memory or stopped)";
  gtk_main_quit();
}

// The first screen's size, or 0 x 0 when it cannot be read.
WindowSize screen_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // When no primary monitor is set, the first monitor is used instead.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {0, 0};
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return {area.width, area.height};
}

void paint_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  if (gdk_rgba_parse(&colour, BACKGROUND)) webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + BACKGROUND + "; }";
  // The provider applies to this window only, at application priority. The unref below drops this
  // function's reference once the provider has been added.
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

bool fail_window(const std::string& text) {
  common::log_internal_error("WindowError", text);
  return false;
}

bool show_window(const std::string& url, const std::string& icon_path) {
  // gtk_init_check returns false without a display, where gtk_init would end the process, so the
  // console can fall back to the browser.
  if (!gtk_init_check(nullptr, nullptr)) return fail_window("GTK could not start: no graphical display is available");

  WindowRun run;
  const WindowSize screen = screen_size();
  // Example: a 1366 x 768 screen gives 1174 x 660; an unreadable screen (0 x 0) gives 1360 x 920.
  const WindowSize size = window_size_for_screen(screen.width, screen.height);

  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (run.window == nullptr) return fail_window("GTK could not create the window");
  GtkWindow* window = GTK_WINDOW(run.window);
  gtk_window_set_title(window, WINDOW_TITLE);
  gtk_window_set_default_size(window, size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = MIN_HEIGHT;
  // The minimum matches the smallest size window_size_for_screen returns, so the operator cannot
  // shrink the window below it.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (common::is_regular_file(icon_path)) {
    // An icon that does not load leaves the window without one.
    gtk_window_set_icon_from_file(window, icon_path.c_str(), nullptr);
  }

  GtkWidget* view_widget = webkit_web_view_new();
  if (view_widget == nullptr) {
    gtk_widget_destroy(run.window);
    return fail_window("WebKit could not create the web view");
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  paint_background(run.window, view);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Developer tools and script-opened windows are turned off, so the page stays the only view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  gtk_container_add(GTK_CONTAINER(run.window), view_widget);
  // &run is handed to both handlers; it is valid because gtk_main below blocks until one of them
  // quits the loop.
  g_signal_connect(run.window, "delete-event", G_CALLBACK(on_delete), &run);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &run);

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(run.window);
  gtk_widget_grab_focus(view_widget);
  gtk_main();

  // The window is destroyed, then pending events are drained so it actually disappears before
  // returning.
  gtk_widget_destroy(run.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  // A web-process failure overrides the close flag and is logged; otherwise the result is whether
  // the operator closed the window.
  if (run.web_failed) return fail_window("WebKit failed: " + run.failure);
  return run.closed_by_operator;
}

}  // namespace

}  // namespace klimora::webui

extern "C" int klimora_window_run(const char* url, const char* icon_path) {
  using namespace klimora;
  try {
    // The result is mapped to 1 or 0 for the C entry point; any exception is logged and yields 0,
    // so none crosses the C boundary.
    return webui::show_window(url, icon_path) ? 1 : 0;
  } catch (const std::exception& e) {
    common::log_internal_error(common::type_name_of(e), e.what());
  } catch (...) {
    common::log_internal_error("Error", "unknown failure in the window");
  }
  return 0;
}
