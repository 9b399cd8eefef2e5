/*
 * Shows one icon with a menu in the desktop's tray, as a D-Bus item when a watcher is present and
 * as a GtkStatusIcon otherwise, and switches from the second to the first if a watcher turns up
 * later. Creation decodes the image, builds the menu, then picks the form; after that, indicator_
 * being null or not tells the setters which one to update. The latest image and tooltip are kept
 * so the switch can carry them over. GTK, GLib and dbusmenu callbacks hold a bare pointer to the
 * tray, so the destructor cuts them off before it releases what they use.
 */
#include "shell/src/ui/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cerrno>
#include <string>

#include "shell/src/ui/gtk/guarded.h"

// GtkStatusIcon is deprecated in GTK 3 but is still the one tray that XEmbed system trays
// (icewm, xfce, most X11 panels) show without a D-Bus StatusNotifier host.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::ui::gtk {
namespace {

// Returns a reference the caller must release, or null with the reason in error.
GdkPixbuf* pixbuf_from_png(std::string_view png, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  // A GError slot may be filled only once, so after a failed write the close gets no slot and the
  // write's message survives.
  const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                             png.size(), &err);
  // A loader must be closed before it goes, also after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  const bool ok = wrote && closed;
  GdkPixbuf* pixbuf = nullptr;
  if (ok) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out; without this extra reference the image would go
    // with the loader below.
    if (pixbuf) g_object_ref(pixbuf);
  }
  // Writing and closing can both succeed and still yield no pixbuf; err is null then, hence the
  // fixed text.
  if (!pixbuf) error = err ? err->message : "the tray icon image does not load";
  if (err) g_error_free(err);
  g_object_unref(loader);
  return pixbuf;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifierWatcher owns its name on the session bus right now.
bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Blocks the calling thread for up to 2000 ms. No error is collected: a failed or late call
  // leaves owned at FALSE, the same as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  // A "b" in a GVariant format writes a gboolean, which is an int; a C++ bool here would be
  // overrun.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

}  // namespace

HostResult<std::unique_ptr<GtkTray>> GtkTray::create(TrayOptions options) {
  std::string error;
  // Decoded before the form is chosen, so a bad image fails creation even where the item would
  // need only the file.
  GdkPixbuf* pixbuf = pixbuf_from_png(options.icon_png, error);
  if (!pixbuf) return std::unexpected(error);

  std::unique_ptr<GtkTray> tray(new GtkTray(std::move(options)));
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& it : tray->options_.items) {
    GtkWidget* w = it.check ? gtk_check_menu_item_new_with_label(it.text.c_str())
                            : gtk_menu_item_new_with_label(it.text.c_str());
    // Set before the handler is connected: ticking an item emits "activate", which would otherwise
    // reach on_menu while the tray is still being built.
    if (it.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
    gtk_widget_set_sensitive(w, it.enabled);
    // The widget owns this copy of the id and frees it when it goes; on_item_activate reads it
    // back.
    g_object_set_data_full(G_OBJECT(w), "quenlark-item-id", g_strdup(it.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), w);
    gtk_widget_show(w);
    tray->items_[it.id] = w;
  }

  tray->icon_png_ = tray->options_.icon_png;
  tray->tooltip_ = tray->options_.tooltip;
  const bool watcher = status_notifier_watcher_present();
  // Starts as a failure with an empty text, so that having no watcher and failing to build an item
  // both lead to the XEmbed icon.
  HostStatus made = std::unexpected(std::string());
  if (watcher) made = tray->create_indicator();
  // Without an item the XEmbed icon: a tray the panel may not show beats none.
  if (!made) made = tray->create_status_icon(pixbuf);
  g_object_unref(pixbuf);
  if (!made) return std::unexpected(made.error());
  // Only a missing watcher is waited for. If one was there but the item failed, the XEmbed icon
  // stays for the tray's life.
  if (!watcher) tray->watch_for_watcher();
  return tray;
}

void GtkTray::watch_for_watcher() {
  // GLib also reports an owner that already exists, so a watcher that starts between the check in
  // create and this call is not missed.
  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               on_watcher_appeared, nullptr, this, nullptr);
}

void GtkTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // A new item is set active, so building one after hide would bring the tray back into view.
  if (tray->indicator_ || tray->hidden_) return;
  // The switch is tried once. Zeroing the id keeps the destructor from ending the same watch
  // again.
  g_bus_unwatch_name(tray->watch_id_);
  tray->watch_id_ = 0;
  // Without an item the XEmbed icon stays: a tray the panel may not show beats none.
  if (!tray->create_indicator()) return;
  g_signal_handlers_disconnect_by_data(tray->icon_, tray);
  gtk_status_icon_set_visible(tray->icon_, FALSE);
  g_object_unref(tray->icon_);
  tray->icon_ = nullptr;
}

HostStatus GtkTray::create_status_icon(GdkPixbuf* pixbuf) {
  icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_name(icon_, options_.id.c_str());
  set_tooltip(options_.tooltip);
  // No "activate" handler: the left button is seen on release, the menu opens on the right.
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
  gtk_status_icon_set_visible(icon_, TRUE);
  return {};
}

HostStatus GtkTray::create_indicator() {
  // The session's runtime folder goes at logout, so a shell that was killed leaves nothing.
  std::string dir = std::string(g_get_user_runtime_dir()) + "/quenlark-tray-XXXXXX";
  // Replaces the six X characters in place, so dir then holds the real path; mode 0700 keeps the
  // folder to this user.
  if (!g_mkdtemp_full(dir.data(), 0700)) {
    return std::unexpected("no folder for the tray icon: " + std::string(g_strerror(errno)));
  }
  // Stored only once the folder exists: the destructor takes a non-empty value as a folder to
  // remove, also when a later step fails.
  icon_dir_ = dir;
  auto name = icon_file(icon_png_);
  if (!name) return std::unexpected(name.error());
  // Every error return lies above this assignment, so a failure leaves indicator_ null and the
  // callers can go on with the XEmbed icon.
  indicator_ =
      app_indicator_new_with_path(options_.id.c_str(), name->c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  set_tooltip(tooltip_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // The panel asks for the menu's state just before it shows it: the moment to refresh it.
  DbusmenuServer* server = nullptr;
  // Both property reads return new references: the server's is dropped at once, the root's is kept
  // for disconnecting in the destructor.
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server) {
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &menu_root_, nullptr);
    g_object_unref(server);
  }
  if (menu_root_) {
    g_signal_connect(menu_root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(on_about_to_show), this);
    g_signal_connect(menu_root_, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(on_menu_event), this);
  }
  // Made active last, so the panel first sees the item with its icon, title and menu in place.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

HostResult<std::string> GtkTray::icon_file(std::string_view png) {
  // With id "app", the first image becomes app-0 and a second app-1; going back to the first
  // returns app-0 without writing. The number is the map's size, which grows only after a
  // successful write, so a failed one leaves its number free.
  if (auto it = icon_names_.find(png); it != icon_names_.end()) return it->second;
  const std::string name = options_.id + "-" + std::to_string(icon_names_.size());
  const std::string path = icon_dir_ + "/" + name + ".png";
  GError* err = nullptr;
  if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), &err)) {
    std::string error = err ? err->message : "the tray icon was not written";
    if (err) g_error_free(err);
    return std::unexpected(error);
  }
  icon_names_.emplace(std::string(png), name);
  return name;
}

GtkTray::~GtkTray() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (menu_root_) {
    g_signal_handlers_disconnect_by_data(menu_root_, this);
    g_object_unref(menu_root_);
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  // g_rmdir removes only an empty folder, so the written images go first.
  if (!icon_dir_.empty()) {
    for (const auto& [png, name] : icon_names_) g_remove((icon_dir_ + "/" + name + ".png").c_str());
    g_rmdir(icon_dir_.c_str());
  }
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
  // Copied before the assignment because text may be a view of tooltip_ itself, as in
  // create_indicator; the copy also gives the C calls a terminated string.
  const std::string t(text);
  tooltip_ = t;
  if (indicator_) {
    // A StatusNotifierItem of this library has no tooltip; panels show its title instead.
    app_indicator_set_title(indicator_, t.c_str());
    return;
  }
  gtk_status_icon_set_tooltip_text(icon_, t.c_str());
  // The title names the icon's window for accessibility tools and window lists.
  gtk_status_icon_set_title(icon_, t.c_str());
}

HostStatus GtkTray::set_icon(std::string_view png) {
  icon_png_ = png;
  if (indicator_) {
    auto name = icon_file(png);
    if (!name) return std::unexpected(name.error());
    // The panel finds the image by name, so a different picture needs the different name icon_file
    // gives it.
    app_indicator_set_icon_full(indicator_, name->c_str(), nullptr);
    return {};
  }
  std::string error;
  GdkPixbuf* pixbuf = pixbuf_from_png(png, error);
  if (!pixbuf) return std::unexpected(error);
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

// Keeps the icon and menu objects alive, so the setters still work on a hidden tray. Nothing
// resets hidden_.
void GtkTray::hide() {
  hidden_ = true;
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  if (icon_) gtk_status_icon_set_visible(icon_, FALSE);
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
  // Reads the item's own flag, the one set_item_enabled writes, and not whether its parents are
  // enabled too.
  return gtk_widget_get_sensitive(w) != FALSE;
}

void GtkTray::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quenlark-item-id"));
  // GTK flips a check item before this handler runs, so on_menu is called with the tick already
  // changed.
  if (id && tray->options_.on_menu) guarded("tray menu", [&] { tray->options_.on_menu(id); });
}

// Connected to the XEmbed icon only; the D-Bus item reports no left click here.
gboolean GtkTray::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (event->button == GDK_BUTTON_PRIMARY && tray->options_.on_icon) {
    guarded("tray icon", [&] { tray->options_.on_icon(TrayEventKind::LeftClickReleased); });
  }
  return FALSE;
}

void GtkTray::on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // Runs before the popup so that texts, ticks and enabled states changed by on_icon show in this
  // opening.
  tray->menu_about_to_show();
  gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

// The one path for both forms. A panel that sends both "about to show" and "opened" causes two
// calls for one opening, so on_icon must bear repeats.
void GtkTray::menu_about_to_show() {
  if (options_.on_icon) {
    guarded("tray icon", [&] { options_.on_icon(TrayEventKind::MenuAboutToShow); });
  }
}

gboolean GtkTray::on_about_to_show(GObject*, gpointer self) {
  static_cast<GtkTray*>(self)->menu_about_to_show();
  return FALSE;
}

// Some panels tell the menu "opened" instead of asking whether it is about to show.
gboolean GtkTray::on_menu_event(GObject*, const gchar* name, GVariant*, guint, gpointer self) {
  // The null test comes first because a string_view cannot be built from a null pointer.
  if (name && std::string_view(name) == DBUSMENU_MENUITEM_EVENT_OPENED) {
    static_cast<GtkTray*>(self)->menu_about_to_show();
  }
  return FALSE;
}

}  // namespace shell::ui::gtk

// Closes the region opened above the namespace; GtkStatusIcon calls placed below this would warn
// again.
G_GNUC_END_IGNORE_DEPRECATIONS
