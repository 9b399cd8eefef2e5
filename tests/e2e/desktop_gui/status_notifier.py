#!/usr/bin/env python3
"""A panel's side of the StatusNotifierItem protocol on the test's own session bus.

  status_notifier.py watch FILE       be the StatusNotifierWatcher (with a host registered):
                                      make FILE once the name is ours, then add each item that
                                      registers to it as a line "SERVICE PATH"
  status_notifier.py layout ITEM      the item's menu (com.canonical.dbusmenu GetLayout) as JSON:
                                      one object per entry with id, label, toggle-type,
                                      toggle-state, enabled
  status_notifier.py look ITEM         what a panel shows of the item: its title, then the file of
                                      its icon, one a line
  status_notifier.py click ITEM LABEL what a panel does when the user picks the entry LABEL:
                                      AboutToShow on the menu, then Event "clicked" on the entry

ITEM is a line of FILE."""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def watch(out_file):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []

    def method(conn, sender, path, iface, name, params, invocation):
        if name == "RegisterStatusNotifierItem":
            (arg,) = params.unpack()
            # The argument is an object path on the caller's connection, or a bus name.
            item = f"{sender} {arg}" if arg.startswith("/") else f"{arg} /StatusNotifierItem"
            items.append(item)
            with open(out_file, "a", encoding="utf-8") as f:
                f.write(item + "\n")
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def prop(conn, sender, path, iface, name):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[name]

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, method, prop, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        open(out_file, "a", encoding="utf-8").close()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    loop.run()


def call(bus, service, path, iface, method, args, reply_type):
    return bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_property(bus, item, name):
    service, path = item.split()
    (value,) = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
    return value


def menu_of(bus, item):
    return item.split()[0], item_property(bus, item, "Menu")


def look(bus, item):
    name = item_property(bus, item, "IconName")
    # A name is looked up in the item's own theme folder first, as panels do.
    folder = item_property(bus, item, "IconThemePath")
    return [item_property(bus, item, "Title"), f"{folder}/{name}.png"]


def layout(bus, item):
    service, menu = menu_of(bus, item)
    _, (_, _, children) = call(bus, service, menu, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child_id, props, _ in children:
        entries.append({
            "id": child_id,
            "label": props.get("label", ""),
            "toggle-type": props.get("toggle-type", ""),
            "toggle-state": props.get("toggle-state", -1),
            # dbusmenu leaves out properties at their default: enabled is true then.
            "enabled": props.get("enabled", True),
        })
    return entries


def click(bus, item, label):
    service, menu = menu_of(bus, item)
    call(bus, service, menu, "com.canonical.dbusmenu", "AboutToShow",
         GLib.Variant("(i)", (0,)), "(b)")
    ids = [e["id"] for e in layout(bus, item) if e["label"] == label]
    if len(ids) != 1:
        sys.exit(f"{len(ids)} menu entries are labelled {label!r}")
    call(bus, service, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), int(time.time()))),
         "()")


def main():
    command = sys.argv[1]
    if command == "watch":
        watch(sys.argv[2])
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    if command == "layout":
        print(json.dumps(layout(bus, sys.argv[2]), ensure_ascii=False))
    elif command == "look":
        print("\n".join(look(bus, sys.argv[2])))
    elif command == "click":
        click(bus, sys.argv[2], sys.argv[3])
    else:
        sys.exit(f"unknown command {command}")


main()
