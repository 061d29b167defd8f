#!/usr/bin/python3
# A Secret Service that takes every call and never answers: a keyring that
# hangs (or waits on an unlock prompt nobody answers). Owns
# org.freedesktop.secrets on the session bus. Runs until killed.
import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
held = []


def swallow(connection, message):
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        held.append(message)  # kept, never replied to
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


bus.add_message_filter(swallow)
bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
GLib.MainLoop().run()
