#!/usr/bin/python3
# A notification service on the session bus that records every Notify call
# and answers on command, from its own connection as a real service does.
#   fake_notifications.py LOG_FILE
# Each Notify appends one JSON line {id, app, icon, summary, body, actions,
# hints}. The test calls Invoke(id, key) or Close(id) on the interface
# test.FakeNotifications to make the service emit ActionInvoked or
# NotificationClosed. Runs until killed.
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log
        self.next_id = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        entry = {"id": self.next_id, "app": str(app), "icon": str(icon), "summary": str(summary),
                 "body": str(body), "actions": [str(a) for a in actions],
                 "hints": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in hints.items()},
                 "timeout": int(timeout)}
        with open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return self.next_id

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method("test.FakeNotifications", in_signature="us")
    def Invoke(self, nid, key):
        self.ActionInvoked(nid, key)

    @dbus.service.method("test.FakeNotifications", in_signature="u")
    def Close(self, nid):
        self.NotificationClosed(nid, 2)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
service = Service(bus, sys.argv[1])
name = dbus.service.BusName(IFACE, bus)
GLib.MainLoop().run()
