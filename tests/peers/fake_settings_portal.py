#!/usr/bin/python3
# The Settings interface of the desktop portal on the session bus, emitting
# SettingChanged on command from its own connection as a real portal does.
#   fake_settings_portal.py
# The test calls Send(json) on test.FakeSettings. json is one of
#   ["setting", NAMESPACE, KEY, TYPE, VALUE, LEVEL]  TYPE "u", "i" or "s";
#       LEVEL 1 is the plain variant of the body, 2 a variant in a variant
#   ["shape", SIGNATURE, ARG...]  a SettingChanged body of another shape
# Read answers the colour scheme SetScheme(u) gave (0 at first), boxed twice
# as the portal does; other keys are not found.
# Runs until killed.
import json

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
TYPES = {"u": dbus.UInt32, "i": dbus.Int32, "s": dbus.String}


class Control(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.scheme = 0

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, ns, key):
        if (ns, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=2)

    @dbus.service.method("test.FakeSettings", in_signature="u")
    def SetScheme(self, scheme):
        self.scheme = scheme

    @dbus.service.method("test.FakeSettings", in_signature="s")
    def Send(self, spec):
        spec = json.loads(spec)
        msg = dbus.lowlevel.SignalMessage(PATH, IFACE, "SettingChanged")
        if spec[0] == "setting":
            _, ns, key, kind, value, level = spec
            msg.append(ns, key, TYPES[kind](value, variant_level=level), signature="ssv")
        else:
            msg.append(*spec[2:], signature=spec[1])
        self.bus.send_message(msg)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
control = Control(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()
