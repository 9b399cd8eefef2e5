#pragma once

// The tray of the GTK host. Where a StatusNotifierWatcher is on the session bus (GNOME's tray
// extension, KDE, most panels, every Wayland session that shows a tray) it is a
// StatusNotifierItem with its menu exported over D-Bus; elsewhere a GtkStatusIcon in the XEmbed
// tray, with a menu that opens on a right click. Both share one GtkMenu.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/src/ui/host.h"

namespace shell::ui::gtk {

class GtkTray {
 public:
  // Builds the icon and its menu; an error text when the icon image does not load.
  static HostResult<std::unique_ptr<GtkTray>> create(TrayOptions options);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  const std::string& id() const { return options_.id; }
  void set_tooltip(std::string_view text);
  HostStatus set_icon(std::string_view png);
  void hide();
  HostStatus set_item_text(std::string_view item_id, std::string_view text);
  HostStatus set_item_checked(std::string_view item_id, bool checked);
  HostStatus set_item_enabled(std::string_view item_id, bool enabled);
  HostResult<bool> is_item_enabled(std::string_view item_id) const;
  // Which protocol this tray speaks.
  bool is_status_notifier() const { return indicator_ != nullptr; }

 private:
  explicit GtkTray(TrayOptions options) : options_(std::move(options)) {}
  GtkWidget* item(std::string_view item_id) const;
  HostStatus create_status_icon(GdkPixbuf* pixbuf);
  HostStatus create_indicator();
  // A panel that starts after the shell (an autostart at login) brings its watcher late: the
  // XEmbed icon then gives way to an item.
  void watch_for_watcher();
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                  gpointer self);
  // The indicator names its icon by file: each image is written once into icon_dir_.
  HostResult<std::string> icon_file(std::string_view png);
  void menu_about_to_show();

  static void on_item_activate(GtkMenuItem* item, gpointer self);
  static gboolean on_button_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static gboolean on_about_to_show(GObject* root, gpointer self);
  static gboolean on_menu_event(GObject* root, const gchar* name, GVariant* value, guint time,
                                gpointer self);

  TrayOptions options_;
  std::string icon_png_;  // the image and tooltip shown now, for an item that comes late
  std::string tooltip_;
  bool hidden_ = false;
  guint watch_id_ = 0;
  GtkStatusIcon* icon_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GObject* menu_root_ = nullptr;
  std::string icon_dir_;
  std::map<std::string, std::string, std::less<>> icon_names_;  // PNG bytes -> icon name
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace shell::ui::gtk
