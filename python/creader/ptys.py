"""A pty standing in for the USB serial device: the Reader opens the slave
path, and whoever plays the peer reads and writes the master."""

from __future__ import annotations

import os
import tty


def open_raw_pty() -> tuple[int, int, str]:
    """Opens a pty pair with the master in raw mode, so frame bytes pass
    untranslated. Returns (master fd, slave fd, slave path); the caller closes
    both descriptors."""
    master, slave = os.openpty()
    tty.setraw(master)
    return master, slave, os.ttyname(slave)
