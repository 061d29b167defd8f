#!/usr/bin/python3
# A Secret Service whose one item (and collection) is locked and whose
# unlock prompt never completes: with "dies" it ends as soon as the prompt
# is shown (a daemon that crashes, a session that restarts), with "holds"
# it waits for an answer nobody gives. Owns org.freedesktop.secrets on the
# session bus. Arguments: the mode, and a file to make when the prompt is
# shown.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MODE = sys.argv[1] if len(sys.argv) > 1 else "holds"
# Made when the prompt is shown, for a test that waits for that moment.
SHOWN = sys.argv[2] if len(sys.argv) > 2 else None
SERVICE = "org.freedesktop.Secret.Service"
ITEM = "org.freedesktop.Secret.Item"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
COLLECTION_PATH = BASE + "/collection/login"
ITEM_PATH = COLLECTION_PATH + "/1"
PROMPT_PATH = BASE + "/prompt/p1"

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
loop = GLib.MainLoop()


class Properties(dbus.service.Object):
    iface = ""
    props = {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface in ("", self.iface) else {}


class Service(Properties):
    iface = SERVICE
    props = {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("not supported", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/s1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, _attributes):
        return dbus.Array([], signature="o"), dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(COLLECTION_PATH)


class Collection(Properties):
    iface = COLLECTION
    props = {"Locked": dbus.Boolean(True), "Label": "Login",
             "Items": dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o")}


class Item(Properties):
    iface = ITEM
    props = {
        "Locked": dbus.Boolean(True),
        "Label": "offline-data-key@app.quendarimox.desktop:default",
        "Attributes": dbus.Dictionary({"service": "app.quendarimox.desktop", "username": "offline-data-key",
                                       "target": "default"}, signature="ss"),
        "Created": dbus.UInt64(0),
        "Modified": dbus.UInt64(0),
    }


class Prompt(dbus.service.Object):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window):
        if SHOWN:
            open(SHOWN, "w").close()
        if MODE == "dies":
            GLib.timeout_add(100, loop.quit)

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


objects = [Service(bus, BASE), Collection(bus, COLLECTION_PATH), Item(bus, ITEM_PATH), Prompt(bus, PROMPT_PATH)]
bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
loop.run()
