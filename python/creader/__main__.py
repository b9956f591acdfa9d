"""Command line: python -m creader decode [FILE] [--json]"""

from __future__ import annotations

import argparse
import os
import sys

from creader import decode


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m creader", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    dec = commands.add_parser(
        "decode", help="decode a captured byte stream (default: the shipped sample)"
    )
    dec.add_argument("file", nargs="?", help="capture file, or - for standard input")
    dec.add_argument("--json", action="store_true", help="print JSON lines")

    args = parser.parse_args(argv)
    try:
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
