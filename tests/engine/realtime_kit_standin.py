#!/usr/bin/python3
# Stands in for RealtimeKit on a private bus: answers its two properties and
# MakeThreadRealtime, records what each caller asked for and the caller's
# RLIMIT_RTTIME at that moment (one JSON object per line), and grants or refuses
# as told. Changes no thread's scheduling.
#
#   realtime_kit_standin.py BUS_ADDRESS RECORD_FILE grant|refuse
# Prints "ready" once it owns the service name.
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
MAX_PRIORITY = 20
RTTIME_USEC_MAX = 200000

address, record_path, mode = sys.argv[1:4]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)


def rttime_of(pid):
    """The 'Max realtime timeout' soft and hard limits of a process, as text."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                return line.split()[3:5]
    return None


class RealtimeKit(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "MaxRealtimePriority":
            return dbus.Int32(MAX_PRIORITY)
        if name == "RTTimeUSecMax":
            return dbus.Int64(RTTIME_USEC_MAX)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(NAME, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender):
        pid = int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", "s", [sender]))
        record = {"pid": pid, "thread": int(thread), "priority": int(priority), "rttime": rttime_of(pid)}
        with open(record_path, "a") as out:
            out.write(json.dumps(record) + "\n")
        if mode == "refuse":
            raise dbus.exceptions.DBusException("told to refuse", name="org.freedesktop.DBus.Error.AccessDenied")


service = RealtimeKit(bus, PATH)
name = dbus.service.BusName(NAME, bus)
print("ready", flush=True)
GLib.MainLoop().run()
