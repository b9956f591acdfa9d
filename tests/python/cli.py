"""The command-line tool run as a user runs it: `python -m creader ARGS`, a
process of its own, with the creader and _creader this test run imports."""

import subprocess
import sys

from ptys import PATIENCE

# A command imports pyarrow, pandas or matplotlib on its way: on a loaded
# machine that alone can take many seconds, so only a hung command waits this
# long.
COMMAND_PATIENCE = max(PATIENCE, 120.0)

PIPE = subprocess.PIPE


def command(*args) -> list[str]:
    """The command line that runs `creader ARGS`."""
    return [sys.executable, "-m", "creader", *args]


def creader(
    *args,
    input=None,
    stdin=subprocess.DEVNULL,
    stdout=PIPE,
    text=True,
    check=False,
    cwd=None,
    env=None,
    timeout=COMMAND_PATIENCE,
) -> subprocess.CompletedProcess:
    """Runs `creader ARGS` to its end. Standard input is `input` (bytes, or
    str with `text`) or else `stdin` (nothing by default); standard output
    goes to `stdout` (kept by default), standard error is kept; `check`
    raises for a status other than 0."""
    return subprocess.run(
        command(*args),
        input=input,
        stdin=None if input is not None else stdin,
        stdout=stdout,
        stderr=PIPE,
        text=text,
        check=check,
        cwd=cwd,
        env=env,
        timeout=timeout,
    )


def start(*args, stdin=subprocess.DEVNULL, stdout=PIPE, stderr=PIPE, text=True, **popen) -> subprocess.Popen:
    """Starts `creader ARGS` (its standard output and error piped unless
    said otherwise) and leaves it running; `popen` goes to subprocess.Popen."""
    return subprocess.Popen(command(*args), stdin=stdin, stdout=stdout, stderr=stderr, text=text, **popen)
