"""A network namespace of the test's own, for peer connections that must stay on this machine.

Chromium gathers no candidate on a host whose only interface is loopback, and on the real host
it would offer the machine's outside addresses. So the calling process moves into a fresh
namespace holding loopback and one end of a veth pair with a private address (its peer end
leads nowhere); every process it starts afterwards lives there too. Needs root."""

import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000
ADDRESS = "10.213.0.1"


def enter():
    """Moves this process into its own network namespace; None, or why it could not."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"no network namespace of our own: {os.strerror(ctypes.get_errno())}"
    steps = [
        ["ip", "link", "set", "lo", "up"],
        ["ip", "link", "add", "vemo0", "type", "veth", "peer", "name", "vemo1"],
        ["ip", "addr", "add", f"{ADDRESS}/24", "dev", "vemo0"],
        ["ip", "link", "set", "vemo0", "up"],
        ["ip", "link", "set", "vemo1", "up"],
        # Browsers look for the interface of the default route when they gather.
        ["ip", "route", "add", "default", "dev", "vemo0"],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            return f"{' '.join(step)}: {done.stderr.strip()}"
    return None
