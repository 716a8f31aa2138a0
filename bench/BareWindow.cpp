// bare_window — the reference of the window's idle benchmark: a bare GTK
// window of the installer's size and visual with the same 1 ms timer that
// asks for a redraw every time, whose draw is one paint of a picture.
//
//   bare_window <picture.png>
//
// Runs until it is killed.
#include <cairo.h>
#include <gtk/gtk.h>

namespace {

gboolean Draw(GtkWidget*, cairo_t* cairo, cairo_surface_t* picture) {
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cairo, picture, 0, 0);
  cairo_paint(cairo);
  return TRUE;
}

gboolean Tick(gpointer area) {
  gtk_widget_queue_draw(GTK_WIDGET(area));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  if (argc != 2 || !gtk_init_check(&argc, &argv)) return 2;
  cairo_surface_t* picture = cairo_image_surface_create_from_png(argv[1]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 500, 350);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(Draw), picture);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, Tick, area, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
