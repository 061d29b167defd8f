/* A window that takes dropped files, for the drag-out tests.
 *   qdx_drop_target READY_FILE DROP_FILE
 * Once shown and placed it writes "X Y WIDTH HEIGHT" of its client area (root
 * coordinates) to READY_FILE. A drag over it writes DROP_FILE.motion; each
 * drop writes DROP_FILE anew: the source's offered actions as "actions N"
 * (GdkDragAction bits), then one URI a line. */
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>

static const char *ready_path, *drop_path;

static void write_file(const char *path, const char *text) {
  char *tmp = g_strconcat(path, ".part", NULL);
  g_file_set_contents(tmp, text, -1, NULL);
  g_rename(tmp, path);
  g_free(tmp);
}

static void on_received(GtkWidget *w, GdkDragContext *ctx, gint x, gint y, GtkSelectionData *data, guint info,
                        guint time, gpointer user) {
  (void)w, (void)x, (void)y, (void)info, (void)time, (void)user;
  GString *out = g_string_new(NULL);
  g_string_append_printf(out, "actions %d\n", (int)gdk_drag_context_get_actions(ctx));
  gchar **uris = gtk_selection_data_get_uris(data);
  for (gchar **u = uris; u && *u; ++u) g_string_append_printf(out, "%s\n", *u);
  g_strfreev(uris);
  write_file(drop_path, out->str);
  g_string_free(out, TRUE);
}

static gboolean on_motion(GtkWidget *w, GdkDragContext *ctx, gint x, gint y, guint time, gpointer user) {
  (void)w, (void)ctx, (void)x, (void)y, (void)time, (void)user;
  char *path = g_strconcat(drop_path, ".motion", NULL);
  write_file(path, "");
  g_free(path);
  return FALSE;
}

static gboolean report_place(gpointer win) {
  GdkWindow *gw = gtk_widget_get_window(GTK_WIDGET(win));
  gint x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  char text[64];
  snprintf(text, sizeof text, "%d %d %d %d\n", x, y, gdk_window_get_width(gw), gdk_window_get_height(gw));
  write_file(ready_path, text);
  return G_SOURCE_REMOVE;
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer user) {
  (void)e, (void)user;
  /* The window manager places the window after mapping it. */
  g_timeout_add(500, report_place, w);
  return FALSE;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  ready_path = argv[1];
  drop_path = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "qdx-drop-target");
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 240);
  gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, NULL, 0, GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK);
  gtk_drag_dest_add_uri_targets(win);
  g_signal_connect(win, "drag-data-received", G_CALLBACK(on_received), NULL);
  g_signal_connect(win, "drag-motion", G_CALLBACK(on_motion), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
