"""The tool's one kind of user-facing failure: a one-line message and exit status 2."""

from __future__ import annotations

from typing import BinaryIO

EXIT_BAD_INPUT = 2


class CommandError(Exception):
    """A problem with what the user asked for; main() prints it as one line."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT):
        super().__init__(message)
        self.status = status


def path_error(path: str, error: OSError) -> CommandError:
    """'creader: PATH: no such file or directory', from an OSError on PATH."""
    reason = error.strerror or str(error)
    return CommandError(f"{path}: {reason[:1].lower()}{reason[1:]}")


def open_input(path: str) -> BinaryIO:
    """A capture file opened for reading, or a CommandError saying why it cannot be."""
    try:
        return open(path, "rb")
    except OSError as error:
        raise path_error(path, error) from None
