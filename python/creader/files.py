"""Files the commands write, made so that a careless path fails in one line,
and an output that does not finish is never left looking as if it had."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import signal
import stat
from collections.abc import Iterator

from creader.capture import writing
from creader.errors import CommandError, path_error

# Signals that end a command; held off for the instant a finished output takes its name.
ENDING_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})


def create_file(path: str, force: bool) -> int:
    """A descriptor of PATH opened for writing (blocking), made new unless
    `force`. A FIFO with nobody reading it is refused rather than waited for."""
    try:
        return writing.create(path, force)
    except OSError as error:
        raise refused(path, error) from None


def refused(path: str, error: OSError) -> CommandError:
    """The one line for PATH that could not be made or written."""
    if isinstance(error, FileExistsError):
        return already_exists(path)
    if error.errno == errno.ENXIO:  # a FIFO nobody reads
        return CommandError(f"{path}: a FIFO with no reader")
    return path_error(path, error)


def already_exists(path: str) -> CommandError:
    return CommandError(f"{path}: already exists (--force overwrites it)")


class Output:
    """An output being written: `fd` to write to; `published` once PATH holds
    it whole; `in_place` when PATH is written directly (a FIFO, a device)."""

    def __init__(self, path: str, fd: int, in_place: bool):
        self.path = path
        self.fd = fd
        self.in_place = in_place
        self.published = False


@contextlib.contextmanager
def complete_file(path: str, force: bool) -> Iterator[Output]:
    """PATH written whole or not at all. A regular file (or a new one) is
    written to a file without a name in PATH's directory, which takes PATH's
    name only when the block ends without an exception: whatever ends the
    block early, a signal even (SIGKILL included, where the file system has
    unnamed files), PATH is left as it was. Made new unless `force`, which
    replaces PATH (through a symbolic link: the file it names), keeping its
    permissions. What is not a regular file (a FIFO, a device) cannot be
    replaced, so it is written in place."""
    target = os.path.realpath(path) if force and os.path.islink(path) else path
    try:
        status: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise path_error(path, error) from None
    if status is not None and not force:
        raise already_exists(path)
    if status is not None and not stat.S_ISREG(status.st_mode):
        fd = create_file(path, force)
        try:
            yield Output(path, fd, in_place=True)
        finally:
            os.close(fd)
        return
    directory = os.path.dirname(target) or "."
    fd, temporary = _unnamed_file(path, directory)
    output = Output(path, fd, in_place=False)
    try:
        if status is not None:
            os.fchmod(fd, stat.S_IMODE(status.st_mode))
        yield output
        os.fsync(fd)  # on disk before it has the name: a crash must not leave an empty PATH
        with _signals_held():
            _publish(fd, temporary, directory, target, path, force)
            output.published = True
    finally:
        os.close(fd)
        if temporary is not None and not output.published:
            with contextlib.suppress(OSError):
                os.unlink(temporary)


def _unnamed_file(path: str, directory: str) -> tuple[int, str | None]:
    """A new file in `directory` for writing: without a name where the file
    system allows (None), else under a hidden temporary name."""
    flags = os.O_WRONLY | os.O_CLOEXEC
    if hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd"):  # named through /proc when done
        try:
            return os.open(directory, flags | os.O_TMPFILE, 0o644), None
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise path_error(path, error) from None
    name = _temporary_name(directory, path)
    try:
        return os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o644), name
    except OSError as error:
        raise path_error(path, error) from None


def _temporary_name(directory: str, path: str) -> str:
    return os.path.join(directory, f".{os.path.basename(path)}.{secrets.token_hex(4)}.part")


def _publish(fd: int, temporary: str | None, directory: str, target: str, path: str, force: bool) -> None:
    """Gives the finished file the name `target`: never over an existing file
    unless `force`."""
    try:
        if temporary is None and not force:
            _link_unnamed(fd, target)
        elif temporary is None:  # a name of its own first: only a rename replaces a file
            temporary = _temporary_name(directory, path)
            _link_unnamed(fd, temporary)
            try:
                os.replace(temporary, target)
            except BaseException:
                os.unlink(temporary)
                raise
        elif force:
            os.replace(temporary, target)
        else:
            _rename_unless_taken(temporary, target)
    except FileExistsError:
        raise already_exists(path) from None
    except OSError as error:
        raise path_error(path, error) from None


def _link_unnamed(fd: int, name: str) -> None:
    """Gives the unnamed file open at `fd` the name `name`."""
    # Through a directory descriptor: only so does os.link follow /proc's link to the file.
    proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.link(str(fd), name, src_dir_fd=proc, follow_symlinks=True)
    finally:
        os.close(proc)


def _rename_unless_taken(temporary: str, target: str) -> None:
    try:
        os.link(temporary, target)  # fails, unlike a rename, where a file appeared meanwhile
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK):
            raise
        # A file system without hard links: as near as it allows.
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target) from None
        os.rename(temporary, target)
        return
    os.unlink(temporary)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """The ending signals wait until the block is done (one arriving meanwhile
    is handled right after it)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
