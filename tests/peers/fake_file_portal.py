#!/usr/bin/python3
# The desktop portal's name on the session bus, with or without a file
# chooser, for the tests of when GTK and GIO go through the portal.
#   fake_file_portal.py MODE
# MODE:
#   none      the name only: no FileChooser interface (its "version" is
#             not found), as a portal without a file-chooser backend
#   answer:N  FileChooser version 3; SaveFile and OpenFile answer their
#             request with the response code N (0 chosen: file:///tmp/x,
#             1 cancelled, 2 ended otherwise)
#   silent    FileChooser version 3; SaveFile, OpenFile and OpenURI's
#             OpenFile and OpenURI never answer
# Prints "ready" once it owns the name; runs until killed.
import sys

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
OPENURI = "org.freedesktop.portal.OpenURI"
mode = sys.argv[1] if len(sys.argv) > 1 else "none"


class Requests:
    def _request(self, sender, options, ok, fail):
        if mode == "none":
            fail(dbus.exceptions.DBusException("no file chooser", name="org.freedesktop.DBus.Error.UnknownMethod"))
            return
        if mode == "silent":
            self.held.append((ok, fail))
            return
        token = str(options.get("handle_token", "t"))
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        ok(dbus.ObjectPath(handle))
        code = int(mode.split(":")[1])
        # "uris" always, as the portal sends it: GTK reads it whatever the
        # response, and without it reads a pointer it never set.
        results = {"uris": dbus.Array(["file:///tmp/x"] if code == 0 else [], signature="s")}
        # Sent to the caller alone, as the portal does: GTK adds no match
        # rule for it.
        msg = dbus.lowlevel.SignalMessage(handle, "org.freedesktop.portal.Request", "Response")
        msg.set_destination(sender)
        msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
        GLib.timeout_add(50, lambda: self.bus.send_message(msg) and False)


# Both interfaces have an OpenFile: each lives in a class of its own, and
# dbus-python finds the one of the called interface.
class Chooser(Requests, dbus.service.Object):
    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def SaveFile(self, parent, title, options, sender=None, ok=None, fail=None):
        self._request(sender, options, ok, fail)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def OpenFile(self, parent, title, options, sender=None, ok=None, fail=None):
        self._request(sender, options, ok, fail)


class OpenUri(Requests, dbus.service.Object):
    @dbus.service.method(OPENURI, in_signature="sha{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def OpenFile(self, parent, fd, options, sender=None, ok=None, fail=None):
        self._request(sender, options, ok, fail)

    @dbus.service.method(OPENURI, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def OpenURI(self, parent, uri, options, sender=None, ok=None, fail=None):
        self._request(sender, options, ok, fail)


class Portal(Chooser, OpenUri):
    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, PATH)
        self.bus = bus
        self.held = []  # calls that never get an answer

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if mode != "none" and iface in (CHOOSER, OPENURI) and prop == "version":
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()
