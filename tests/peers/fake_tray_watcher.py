#!/usr/bin/python3
# A StatusNotifierWatcher on the session bus that reports a registered host,
# as a desktop tray would. Runs until killed.
#   --after S    claim the watcher name only after S seconds (a panel that
#                starts after the program)
#   --slow S     answer property reads after S seconds (a busy panel)
#   --no-host    report that no host is registered
#   --hold       answer property reads only on SIGUSR1, each signal all
#                that wait (a panel that answers when the test says)
# Prints "ready" once the name is owned, "item NAME PATH" for each item
# that registers and "asked" for each read that waits.
import argparse
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"

parser = argparse.ArgumentParser()
parser.add_argument("--after", type=float, default=0)
parser.add_argument("--slow", type=float, default=0)
parser.add_argument("--no-host", action="store_true")
parser.add_argument("--hold", action="store_true")
opts = parser.parse_args()


class Watcher(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        print("item", sender, service, flush=True)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, prop, reply, error):
        value = self.props()[prop]
        if opts.hold:
            held.append(lambda: reply(value))
            print("asked", flush=True)
        elif opts.slow > 0:
            GLib.timeout_add(int(opts.slow * 1000), lambda: reply(value) and False)
        else:
            reply(value)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()

    def props(self):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(not opts.no_host),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
        }


held = []


def release():
    while held:
        held.pop(0)()
    return True


DBusGMainLoop(set_as_default=True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
bus = dbus.SessionBus()
Watcher(bus, "/StatusNotifierWatcher")
names = []


def claim():
    names.append(dbus.service.BusName(IFACE, bus))
    print("ready", flush=True)
    return False


if opts.after > 0:
    GLib.timeout_add(int(opts.after * 1000), claim)
else:
    claim()
GLib.MainLoop().run()
