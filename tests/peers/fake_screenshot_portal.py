#!/usr/bin/python3
# The desktop portal's Screenshot interface on the session bus, answering
# from its own connection as the real portal does.
#   fake_screenshot_portal.py LOG_FILE MODE
# Each Screenshot call appends one JSON line {sender, parent, options, path}.
# MODE says how the request is answered, 50 ms after the call:
#   answer:CODE[:URI]  Response(CODE, {"uri": URI}) (no "uri" without URI)
#   badbody            a Response whose body is a single string
#   hold               nothing until the test calls test.FakePortal.Answer
#                      (u code, s uri) for the last request
# A second peer that forges the answer from another connection:
#   fake_screenshot_portal.py --forge REQUEST_PATH URI
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Screenshot"


def send_response(bus, path, code, uri):
    msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
    results = {"uri": dbus.String(uri)} if uri else {}
    msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    bus.send_message(msg)


class Portal(dbus.service.Object):
    def __init__(self, bus, log, mode):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log = log
        self.mode = mode
        self.last = None

    @dbus.service.method(IFACE, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        token = str(options.get("handle_token", ""))
        path = "%s/request/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"), token)
        self.last = path
        entry = {"sender": str(sender), "parent": str(parent), "path": path,
                 "options": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v))
                             for k, v in options.items()}}
        with open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        GLib.timeout_add(50, self.answer_by_mode, path)
        return dbus.ObjectPath(path)

    def answer_by_mode(self, path):
        if self.mode.startswith("answer:"):
            parts = self.mode.split(":", 2)
            send_response(self.bus, path, int(parts[1]), parts[2] if len(parts) > 2 else "")
        elif self.mode == "badbody":
            msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
            msg.append("odd", signature="s")
            self.bus.send_message(msg)
        return False

    @dbus.service.method("test.FakePortal", in_signature="us")
    def Answer(self, code, uri):
        send_response(self.bus, self.last, int(code), str(uri))


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
if sys.argv[1] == "--forge":
    send_response(bus, sys.argv[2], 0, sys.argv[3])
    bus.flush()
    sys.exit(0)
portal = Portal(bus, sys.argv[1], sys.argv[2])
name = dbus.service.BusName(NAME, bus)
GLib.MainLoop().run()
