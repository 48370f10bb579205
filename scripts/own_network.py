"""A network namespace of the calling process's own, its loopback up.

The app allows one running instance per user through an abstract socket
name, and such names live in a network namespace. A script that runs the app
beside its loopback stand-ins enters one of its own first: its app then
never meets a Quorlin the user runs, nor the app of another such script.
Call enter() before starting any thread or process; they inherit it.
"""
import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sh22x"


def enter():
    """Raises OSError when no namespace of our own can be had."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        direct = os.strerror(ctypes.get_errno())
        # Without the right to make one, a user namespace of our own grants
        # it; the user id stays the same, mapped onto itself.
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            raise OSError("unshare(CLONE_NEWNET) failed: %s; with CLONE_NEWUSER: %s"
                          % (direct, os.strerror(ctypes.get_errno())))
        for name, text in (("uid_map", "%d %d 1\n" % (uid, uid)), ("setgroups", "deny"),
                           ("gid_map", "%d %d 1\n" % (gid, gid))):
            with open("/proc/self/" + name, "w") as f:
                f.write(text)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))
