#!/usr/bin/python3
# org.freedesktop.FileManager1 on the session bus, slow or silent, for the
# tests of revealing a file.
#   fake_file_manager.py MODE LOG
# MODE: "late:SECONDS" answers ShowItems after that many seconds; "never"
# takes the call and never answers it. Every ShowItems writes a line
# "shown URI" to the file LOG at once. Runs until killed.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

mode = sys.argv[1]
log = open(sys.argv[2], "a", buffering=1)


class FileManager(dbus.service.Object):
    held = []

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="",
                         async_callbacks=("ok", "fail"))
    def ShowItems(self, uris, startup_id, ok=None, fail=None):
        for uri in uris:
            log.write("shown %s\n" % uri)
        if mode == "never":
            self.held.append(ok)
            return
        GLib.timeout_add(int(float(mode.split(":")[1]) * 1000), lambda: ok() and False)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
manager = FileManager(bus, "/org/freedesktop/FileManager1")
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
GLib.MainLoop().run()
