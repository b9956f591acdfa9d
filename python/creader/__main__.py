"""Command line for _creader.

  python -m creader                      live demo on a simulated link
  python -m creader demo [DEVICE]        live demo, reading DEVICE if given
  python -m creader decode [FILE]        decode a captured byte stream
"""

from __future__ import annotations

import argparse
import os
import sys

from creader import decode, demo


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m creader", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    commands = parser.add_subparsers(dest="command")

    live = commands.add_parser("demo", help="read a link live and show rates, drops and latency")
    live.add_argument("device", nargs="?", help="serial device (default: a simulated peer on a pty)")
    live.add_argument("--seconds", type=float, default=10.0, help="how long to run (default 10)")

    dec = commands.add_parser(
        "decode", help="decode a captured byte stream (default: the shipped sample)"
    )
    dec.add_argument("file", nargs="?", help="capture file, or - for standard input")
    dec.add_argument("--json", action="store_true", help="print JSON lines")

    args = parser.parse_args(argv)
    try:
        if args.command in (None, "demo"):
            return demo.run(getattr(args, "device", None), getattr(args, "seconds", 10.0))
        if args.command == "decode":
            return decode.run(args.file, args.json)
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except FileNotFoundError as error:
        print(f"creader: {error.filename}: no such file", file=sys.stderr)
        return 2
    return 2


if __name__ == "__main__":
    sys.exit(main())
