"""A stand-in for the desktop's file manager on the session bus
(org.freedesktop.FileManager1) for the shell's window tests: it appends each
call it gets as one JSON line to the file named by its argument, and refuses
items whose file name begins with "refuse" with a D-Bus error. It prints
"ready" once it owns its name."""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
</interface></node>"""
REFUSED = "org.quorvel.Test.Refused"


def main():
    record = sys.argv[1]
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        uris, startup_id = parameters.unpack()
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id}) + "\n")
        if any(u.rsplit("/", 1)[-1].startswith("refuse") for u in uris):
            invocation.return_dbus_error(REFUSED, "the file manager refused " + uris[0])
        else:
            invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(connection, name):
        print("ready", flush=True)

    def on_lost(connection, name):
        print("name lost", flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()
    return 3


if __name__ == "__main__":
    sys.exit(main())
