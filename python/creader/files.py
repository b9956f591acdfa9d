"""Files the commands write, made so that a careless path fails in one line,
and an output that does not finish is never left looking as if it had."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import secrets
import shutil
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


class DirectoryOutput:
    """A directory being filled: `path`, the hidden directory to write into;
    `published` once PATH names it."""

    def __init__(self, path: str):
        self.path = path
        self.published = False


@contextlib.contextmanager
def complete_directory(path: str, force: bool, marker: str) -> Iterator[DirectoryOutput]:
    """PATH made a directory whole or not at all, as complete_file makes a file:
    the block fills the new directory it is given (a hidden sibling of PATH),
    which takes PATH's name only when the block ends without an exception;
    otherwise it is removed. Made new unless `force`, which replaces an
    earlier directory only if it holds `marker` (an export of ours: never a
    directory of someone else's files), in one exchange where the system has
    one. A SIGKILL can leave the hidden sibling (`.NAME.XXXXXXXX.part`)."""
    target = path.rstrip("/") or path
    try:
        status: os.stat_result | None = os.lstat(target)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise path_error(path, error) from None
    if status is not None:
        if not force:
            raise already_exists(path)
        if not stat.S_ISDIR(status.st_mode) or not os.path.isfile(os.path.join(target, marker)):
            raise CommandError(f"{path}: not an export directory creader wrote: kept (remove it, or choose another OUT)")
    parent = os.path.dirname(os.path.abspath(target))
    temporary = _temporary_name(parent, target)
    try:
        os.mkdir(temporary, 0o755)
    except OSError as error:
        raise path_error(path, error) from None
    output = DirectoryOutput(temporary)
    try:
        yield output
        _fsync_directory(temporary)
        with _signals_held():
            _publish_directory(temporary, target, path, replace=status is not None)
            output.published = True
        _fsync_directory(parent)
    finally:
        # Unpublished, this is the new directory; published over an earlier
        # one, the earlier one, which the exchange left here.
        shutil.rmtree(temporary, ignore_errors=True)


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


_RENAME_NOREPLACE, _RENAME_EXCHANGE, _AT_FDCWD = 1, 2, -100


def _renameat2(source: str, target: str, flags: int) -> bool:
    """Linux's renameat2; False where the system or file system lacks it."""
    try:
        call = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    if call(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), target)


def _publish_directory(temporary: str, target: str, path: str, replace: bool) -> None:
    """Gives the finished directory the name `target`: in place of the earlier
    one when `replace` (which then lies at `temporary`), else never over anything."""
    try:
        if replace:
            if not _renameat2(temporary, target, _RENAME_EXCHANGE):
                earlier = _temporary_name(os.path.dirname(temporary), target)
                os.rename(target, earlier)
                os.rename(temporary, target)
                os.rename(earlier, temporary)
        elif not _renameat2(temporary, target, _RENAME_NOREPLACE):
            if os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
            os.rename(temporary, target)
    except FileExistsError:
        raise already_exists(path) from None
    except OSError as error:
        raise path_error(path, error) from None
