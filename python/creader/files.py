"""Files the commands write, made so that a careless path fails in one line."""

from __future__ import annotations

import errno
import os

from creader.errors import CommandError, path_error


def create_file(path: str, force: bool) -> int:
    """A descriptor of PATH opened for writing (blocking), made new unless
    `force`. A FIFO with nobody reading it is refused rather than waited for."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK | (os.O_TRUNC if force else os.O_EXCL)
    try:
        fd = os.open(path, flags, 0o644)
    except FileExistsError:
        raise CommandError(f"{path}: already exists (--force overwrites it)") from None
    except OSError as error:
        if error.errno == errno.ENXIO:  # a FIFO nobody reads
            raise CommandError(f"{path}: a FIFO with no reader") from None
        raise path_error(path, error) from None
    os.set_blocking(fd, True)  # non-blocking only so that opening a FIFO cannot hang
    return fd
