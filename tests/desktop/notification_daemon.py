#!/usr/bin/python3
# A notification service for the tests' session bus: owns org.freedesktop.Notifications,
# answers Notify and appends each call, as one JSON line, to the file given.
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""

record = open(sys.argv[1], "a")
count = 0


def on_call(conn, sender, path, iface, method, params, invocation):
    global count
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        count += 1
        record.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                                 "hints": {k: str(v) for k, v in hints.items()}, "timeout": timeout},
                                ensure_ascii=False) + "\n")
        record.flush()
        invocation.return_value(GLib.Variant("(u)", (count,)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("test", "brindlow-tests", "1", "1.2")))


node = Gio.DBusNodeInfo.new_for_xml(XML)


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda conn, name: print("ready", flush=True), lambda conn, name: sys.exit("name lost"))
GLib.MainLoop().run()
