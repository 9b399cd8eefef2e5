#include "shell/src/ui/gtk/gtk_tray.h"

#include <string>

#include "shell/src/ui/gtk/guarded.h"

// GtkStatusIcon is deprecated in GTK 3 but is still the one tray that XEmbed system trays
// (icewm, xfce, most X11 panels) show without a D-Bus StatusNotifier host.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::ui::gtk {
namespace {

GdkPixbuf* pixbuf_from_png(std::string_view png, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                             png.size(), &err);
  // A loader must be closed before it goes, also after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  const bool ok = wrote && closed;
  GdkPixbuf* pixbuf = nullptr;
  if (ok) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  if (!pixbuf) error = err ? err->message : "the tray icon image does not load";
  if (err) g_error_free(err);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

HostResult<std::unique_ptr<GtkTray>> GtkTray::create(TrayOptions options) {
  std::string error;
  GdkPixbuf* pixbuf = pixbuf_from_png(options.icon_png, error);
  if (!pixbuf) return std::unexpected(error);

  std::unique_ptr<GtkTray> tray(new GtkTray(std::move(options)));
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& it : tray->options_.items) {
    GtkWidget* w = it.check ? gtk_check_menu_item_new_with_label(it.text.c_str())
                            : gtk_menu_item_new_with_label(it.text.c_str());
    if (it.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
    gtk_widget_set_sensitive(w, it.enabled);
    g_object_set_data_full(G_OBJECT(w), "quenlark-item-id", g_strdup(it.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), w);
    gtk_widget_show(w);
    tray->items_[it.id] = w;
  }

  tray->icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_name(tray->icon_, tray->options_.id.c_str());
  tray->set_tooltip(tray->options_.tooltip);
  // No "activate" handler: the left button is seen on release, the menu opens on the right.
  g_signal_connect(tray->icon_, "button-release-event", G_CALLBACK(on_button_release), tray.get());
  g_signal_connect(tray->icon_, "popup-menu", G_CALLBACK(on_popup_menu), tray.get());
  gtk_status_icon_set_visible(tray->icon_, TRUE);
  return tray;
}

GtkTray::~GtkTray() {
  if (icon_) {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  if (menu_) {
    for (auto& [id, w] : items_) g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void GtkTray::set_tooltip(std::string_view text) {
  const std::string t(text);
  gtk_status_icon_set_tooltip_text(icon_, t.c_str());
  // The title names the icon's window for accessibility tools and window lists.
  gtk_status_icon_set_title(icon_, t.c_str());
}

HostStatus GtkTray::set_icon(std::string_view png) {
  std::string error;
  GdkPixbuf* pixbuf = pixbuf_from_png(png, error);
  if (!pixbuf) return std::unexpected(error);
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

void GtkTray::hide() {
  gtk_status_icon_set_visible(icon_, FALSE);
  gtk_widget_hide(menu_);
}

GtkWidget* GtkTray::item(std::string_view item_id) const {
  auto it = items_.find(item_id);
  return it == items_.end() ? nullptr : it->second;
}

HostStatus GtkTray::set_item_text(std::string_view item_id, std::string_view text) {
  GtkWidget* w = item(item_id);
  if (!w) return std::unexpected("menu item not found");
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), std::string(text).c_str());
  return {};
}

HostStatus GtkTray::set_item_checked(std::string_view item_id, bool checked) {
  GtkWidget* w = item(item_id);
  if (!w) return std::unexpected("menu item not found");
  if (!GTK_IS_CHECK_MENU_ITEM(w)) return std::unexpected("menu item is not a check item");
  // A change of state emits "activate" as a click does; only the user's click may reach the
  // menu handler.
  g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_item_activate), this);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
  g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_item_activate), this);
  return {};
}

HostStatus GtkTray::set_item_enabled(std::string_view item_id, bool enabled) {
  GtkWidget* w = item(item_id);
  if (!w) return std::unexpected("menu item not found");
  gtk_widget_set_sensitive(w, enabled);
  return {};
}

HostResult<bool> GtkTray::is_item_enabled(std::string_view item_id) const {
  GtkWidget* w = item(item_id);
  if (!w) return std::unexpected("menu item not found");
  return gtk_widget_get_sensitive(w) != FALSE;
}

void GtkTray::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quenlark-item-id"));
  if (id && tray->options_.on_menu) guarded("tray menu", [&] { tray->options_.on_menu(id); });
}

gboolean GtkTray::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (event->button == GDK_BUTTON_PRIMARY && tray->options_.on_icon) {
    guarded("tray icon", [&] { tray->options_.on_icon(TrayEventKind::LeftClickReleased); });
  }
  return FALSE;
}

void GtkTray::on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // GtkStatusIcon reports no pointer crossing; the menu opening is when the pointer is on the
  // icon, which is what the shell wants the event for (fresh menu state).
  if (tray->options_.on_icon) {
    guarded("tray icon", [&] { tray->options_.on_icon(TrayEventKind::PointerEntered); });
  }
  gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

}  // namespace shell::ui::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
