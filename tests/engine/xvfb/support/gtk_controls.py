#!/usr/bin/python3
# The window of ordinary controls again, drawn by GTK 3 (its controls reach the accessibility bus
# through the ATK bridge): a button "Write File", a text field "Name", a slider "Volume" (0 to
# 100) and the menu File > "Export…". Each handler writes what it did into the folder given as the
# first argument ("pressed" with the number of presses, "name" with the field's text, "volume"
# with the slider's value, "exported"). Runs until killed.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

folder = sys.argv[1] if len(sys.argv) > 1 else "."
presses = 0


def note(name, text):
    with open(os.path.join(folder, name), "w") as out:
        out.write(text)


def pressed(_button):
    global presses
    presses += 1
    note("pressed", str(presses))


window = Gtk.Window(title="GTK Controls")
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
bar = Gtk.MenuBar()
file_item = Gtk.MenuItem(label="File")
menu = Gtk.Menu()
export = Gtk.MenuItem(label="Export\u2026")
export.connect("activate", lambda _item: note("exported", "1"))
menu.append(export)
file_item.set_submenu(menu)
bar.append(file_item)
box.pack_start(bar, False, False, 0)
button = Gtk.Button(label="Write File")
button.connect("clicked", pressed)
box.pack_start(button, False, False, 0)
entry = Gtk.Entry()
entry.get_accessible().set_name("Name")
entry.connect("changed", lambda field: note("name", field.get_text()))
box.pack_start(entry, False, False, 0)
volume = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
volume.get_accessible().set_name("Volume")
volume.connect("value-changed", lambda scale: note("volume", str(int(scale.get_value()))))
box.pack_start(volume, False, False, 0)
window.add(box)
window.move(20, 20)
window.show_all()
Gtk.main()
