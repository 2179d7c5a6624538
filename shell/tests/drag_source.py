"""A small GTK window that offers the files named on its command line as a
drag source (text/uri-list), for the shell's drop test. It stands at the
given position, prints "ready" once it is shown, "accepted" when the
window under a drag has taken its offer and "ended" when the drag is over
(dropped, with the data handed over, or refused)."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]
    window = Gtk.Window(title="drag source")
    window.set_default_size(200, 120)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                        Gdk.DragAction.COPY)

    def data_get(widget, context, selection, info, time):
        selection.set_uris(uris)

    box.connect("drag-data-get", data_get)

    # Told once per drag, when the window under the pointer has taken the
    # drop's offer: then a release drops.
    def begin(widget, context):
        def changed(ctx, action):
            if action:
                print("accepted", flush=True)
        context.connect("action-changed", changed)

    box.connect("drag-begin", begin)
    # The target fetches the data after the release: until then this
    # program has to stay.
    box.connect("drag-end", lambda *args: print("ended", flush=True))
    window.connect("destroy", Gtk.main_quit)

    def shown(*args):
        print("ready", flush=True)
        return False

    window.connect("map-event", shown)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
