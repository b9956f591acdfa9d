"""The tool's one kind of user-facing failure: a one-line message and an exit status."""

from __future__ import annotations

import os

EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report Ctrl-C


class CommandError(Exception):
    """A problem with what the user asked for; main() prints it as one line."""

    def __init__(self, message: str, status: int = EXIT_BAD_INPUT):
        super().__init__(message)
        self.status = status


def path_error(path: str, error: OSError) -> CommandError:
    """'creader: PATH: no such file or directory', from an OSError on PATH."""
    # pyarrow's I/O errors carry an errno but no strerror of their own.
    reason = error.strerror or (os.strerror(error.errno) if error.errno else str(error))
    return CommandError(f"{path}: {reason[:1].lower()}{reason[1:]}")
