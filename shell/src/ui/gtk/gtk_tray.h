#pragma once

// The tray of the GTK host: a GtkStatusIcon with a menu that opens on a right click.

#include <gtk/gtk.h>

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

 private:
  explicit GtkTray(TrayOptions options) : options_(std::move(options)) {}
  GtkWidget* item(std::string_view item_id) const;

  static void on_item_activate(GtkMenuItem* item, gpointer self);
  static gboolean on_button_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self);

  TrayOptions options_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace shell::ui::gtk
