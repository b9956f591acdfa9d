"""Command line for _creader.

  creader                                live demo on a simulated link
  creader demo [DEVICE]                  live demo, reading DEVICE if given (sends pings)
  creader list [--json]                  the CDC-ACM devices present
  creader monitor DEVICE [DEVICE ...]    live view of devices, read-only unless --ping (fields by --schema)
  creader play CAPTURE [DEVICE]          play a capture as a device, at its own pace
  creader record DEVICE FILE             record a device's byte stream to a capture file
  creader decode [FILE] [--schema MAP]   decode a captured byte stream (payload fields by a schema map)
  creader plot [CAPTURE] -o FILE.png     picture of a capture: rates, sizes, gaps
       [--schema MAP] --field S.F ...    or payload fields over time
  creader export [CAPTURE] -o OUT        a capture as MCAP, Parquet or CSV (.mcap, .parquet, .csv)
"""

from __future__ import annotations

import argparse
import math
import sys
from typing import NoReturn

import creader
from creader import interrupts, output
from creader.errors import EXIT_BAD_INPUT, EXIT_INTERRUPTED, CommandError, path_error


def version() -> str:
    return creader.__version__


class Parser(argparse.ArgumentParser):
    """argparse with the tool's one-line errors: a usage error is one line on
    standard error and exit status 2, as every other error in what was asked."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: {message}\n")


def stream_id(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        value = -1
    if not 0 <= value < 1 << 32:
        raise argparse.ArgumentTypeError(f"{text} is not a stream id (0 to 4294967295)")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    # Not inf: a run without an end is asked for by leaving --seconds out.
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def schema_map(text: str) -> object:
    """A --schema argument loaded: a map file, or one stream's quick form."""
    if not text:
        raise argparse.ArgumentTypeError("no schema map given (the path is empty)")
    try:
        from creader import schema
    except ImportError as error:
        raise argparse.ArgumentTypeError(
            f"schema maps need {error.name or 'numpy'}: pip install 'kelpo-creader[schema]'"
        ) from None
    try:
        return schema.from_argument(text)
    except schema.SchemaError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


SCHEMA_HELP = (
    "a schema map (a TOML file) naming each stream's payload type, or one stream without a file: "
    "ID=FILE.proto:MESSAGE, ID=DESCRIPTOR_SET:MESSAGE, ID=struct:FORMAT:FIELD,... or ID=python:MODULE:FUNCTION"
)


def speed(text: str) -> float:
    from creader import pacing

    try:
        return pacing.check_speed(float(text))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text} is not a speed (0: as fast as it is read, or a number from {pacing.MIN_SPEED:g})"
        ) from None


def max_gap(text: str) -> float:
    from creader import pacing

    try:
        return pacing.check_max_gap(float(text))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text} is not a longest gap (seconds, more than 0 and at most {pacing.MAX_MAX_GAP_S:g})"
        ) from None


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="creader", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command")

    demo = commands.add_parser("demo", help="read a link live with pings; rates, drops and latency")
    demo.add_argument("device", nargs="?", help="serial device (default: a simulated peer on a pty)")
    demo.add_argument("--seconds", type=seconds, default=10.0, help="how long to run (default 10)")

    ports = commands.add_parser("list", help="list the CDC-ACM devices present, host and gadget side")
    ports.add_argument("--json", action="store_true", help="print a JSON list")

    monitor = commands.add_parser(
        "monitor",
        help="live view of devices: frames/s, MB/s and sequence gaps per stream",
        description=(
            "Live view of one or several devices in one view and one summary. Nothing is "
            "written to them unless --ping is given. A capture file is replayed, and the "
            "view ends with it. With --schema, the latest values of each mapped stream's "
            "fields show under the rates, and payloads that do not decode are counted by reason."
        ),
    )
    monitor.add_argument(
        "device", nargs="+", help="serial device, e.g. /dev/ttyACM0 or /dev/ttyGS0 (several: one view)"
    )
    monitor.add_argument("--seconds", type=seconds, help="how long to run (default: until Ctrl-C)")
    monitor.add_argument("--ping", action="store_true", help="send a ping on stream 100 every 250 ms")
    monitor.add_argument("--frames", action="store_true", help="also print every frame received")
    monitor.add_argument(
        "--schema", type=schema_map, metavar="MAP",
        help=f"{SCHEMA_HELP}; shows the latest fields of each stream it names and counts payloads that do not decode",
    )

    record = commands.add_parser(
        "record",
        help="record a device's byte stream to a capture file that decode reads",
        description=(
            "Copies the device's bytes, exactly as they arrive, into FILE: frames that fail "
            "their checks are kept too, so decode reports them as they were. When each read "
            "arrived goes into FILE.rx beside it (FILE itself stays the plain byte stream). "
            "Nothing is written to the device. Ctrl-C ends the recording with everything written."
        ),
    )
    record.add_argument("device", help="serial device")
    record.add_argument("file", help="capture file to create")
    record.add_argument("--seconds", type=seconds, help="how long to record (default: until Ctrl-C)")
    record.add_argument("--force", action="store_true", help="overwrite FILE and FILE.rx if they exist")

    dec = commands.add_parser(
        "decode",
        help="decode a captured byte stream (default: the shipped sample); fields by a schema map",
        description=(
            "Prints the frames of a capture as a table or JSON lines, then a summary. With --schema, "
            "frames of the streams the map names show their fields (name=value, nested names dotted; "
            "in JSON a fields object), a payload that does not decode shows why and is counted per "
            "stream in the summary, and frames of other streams show their payload as without it."
        ),
    )
    dec.add_argument("file", nargs="?", help="capture file, or - for standard input")
    dec.add_argument("--json", action="store_true", help="print JSON lines")
    dec.add_argument(
        "--stream", type=stream_id, action="append", default=[], metavar="ID",
        help="only frames of this stream (repeatable)",
    )
    dec.add_argument("--gaps", action="store_true", help="report sequence jumps per stream instead of frames")
    dec.add_argument(
        "--payload", choices=("hex", "base64", "none"), default="hex",
        help="how --json gives each frame's payload, and bytes fields (default hex; none leaves the payload out)",
    )
    dec.add_argument("--schema", type=schema_map, metavar="MAP", help=SCHEMA_HELP)
    dec.add_argument(
        "--time", choices=("ns", "iso"), default="ns",
        help="ns: timestamps as nanoseconds since the epoch (default); iso: as ISO 8601 UTC text "
        "(in --json the rows keep ts_ns and rx_ns and add ts and rx)",
    )

    play = commands.add_parser(
        "play",
        help="play a capture as a device, paced by its timestamps (a virtual device unless DEVICE)",
        description=(
            "Plays CAPTURE's frames as a device would emit them, spaced as their timestamps "
            "space them. Without DEVICE a virtual device plays them: its path is the first "
            "line of output; playing starts when an application opens it and ends when the "
            "application closes it. Nothing is dropped: the player waits while the "
            "application does not read. A gap between frames longer than --max-gap "
            "seconds (as played) is shortened to it, and the summary says how many were. "
            "Frames that could not be played (the application closed the device, or a "
            "DEVICE took nothing for 10 s) are counted, and the exit status is 1."
        ),
    )
    play.add_argument("capture", help="capture file, or - for standard input")
    play.add_argument("device", nargs="?", help="serial device to play into (default: a virtual device)")
    play.add_argument(
        "--speed", type=speed, default=1.0, metavar="X",
        help="times the recorded pace (default 1; 0: as fast as the application reads; at least 0.001)",
    )
    play.add_argument(
        "--max-gap", type=max_gap, default=10.0, metavar="S",
        help="longest wait between two frames, in seconds as played: longer gaps are shortened to it (default 10)",
    )

    plot = commands.add_parser(
        "plot",
        help="draw a capture: frames/s per stream, payload sizes, sequence gaps (needs matplotlib)",
        description=(
            "Draws frames/s per stream over time, payload sizes and sequence gaps; with --field, "
            "payload fields over time instead, a panel per field, from the frames' timestamps."
        ),
    )
    plot.add_argument("capture", nargs="?", help="capture file (default: the shipped sample)")
    plot.add_argument("-o", "--output", required=True, metavar="FILE.png", help="picture to write")
    plot.add_argument(
        "--schema", metavar="MAP",
        help="schema map (TOML) or ID=TYPE, saying what each stream's payloads hold (default for the sample: its own)",
    )
    plot.add_argument(
        "--field", action="append", default=[], metavar="STREAM.FIELD",
        help="a numeric field to draw over time (repeatable): STREAM is its name in the map or its id, "
        "FIELD dotted for nested ones; a message draws each of its numbers",
    )

    export = commands.add_parser(
        "export",
        help="write a capture as MCAP, Parquet or CSV, by OUT's extension (MCAP, Parquet: the export extra)",
        description=(
            "Writes the frames of a capture to OUT: .mcap (a channel per stream), .parquet or .csv "
            "(columns stream_id, seq, ts_ns, rx_ns, payload). rx_ns is the host's receive time, "
            "from the index beside the capture where there is one. With --schema MAP the payloads "
            "become typed fields: .parquet and .csv OUT is then a directory of a file per stream "
            "(NAME.parquet, unmapped.parquet, _creader-export.json), .mcap gets protobuf and JSON schemas."
        ),
    )
    export.add_argument("capture", nargs="?", help="capture file, or - for standard input (default: the sample)")
    export.add_argument("-o", "--output", required=True, metavar="OUT", help="file to write: .mcap, .parquet or .csv")
    export.add_argument(
        "--stream", type=stream_id, action="append", default=[], metavar="ID",
        help="only frames of this stream (repeatable)",
    )
    export.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    export.add_argument(
        "--schema", metavar="MAP",
        help="a schema map (TOML) or ID=TYPE: payloads as typed fields; .parquet and .csv OUT become "
        "a directory of a file per stream (the schema extra)",
    )
    return parser


def check_capture(path: str | None) -> None:
    if path == "":
        raise CommandError("no capture given (the path is empty)")


def dispatch(args: argparse.Namespace) -> int:
    check_capture(getattr(args, "file" if args.command == "decode" else "capture", None))
    # Imported per command: `list` and `--version` should not wait for the module or matplotlib.
    if args.command in (None, "demo"):
        from creader.commands import demo

        return demo.run(getattr(args, "device", None), getattr(args, "seconds", 10.0))
    if args.command == "list":
        from creader.commands import list as list_command

        return list_command.run(args.json)
    if args.command == "monitor":
        from creader.commands import monitor

        return monitor.run(args.device, args.seconds, ping=args.ping, show_frames=args.frames, schemas=args.schema)
    if args.command == "play":
        from creader.commands import play

        return play.run(args.capture, args.device, args.speed, max_gap_s=args.max_gap)
    if args.command == "record":
        from creader.commands import record

        return record.run(args.device, args.file, args.seconds, force=args.force)
    if args.command == "decode":
        from creader.commands import decode
        from creader.schema_option import schema_for

        # The shipped sample is read with its own map unless --schema names another.
        schemas = args.schema if args.schema is not None else schema_for(args.file, None)
        return decode.run(
            args.file, args.json, streams=args.stream, gaps=args.gaps, payload=args.payload,
            schemas=schemas, time_format=args.time,
        )
    if args.command == "plot":
        if args.field or args.schema is not None:
            from creader.commands import plot_fields

            return plot_fields.run(args.capture, args.output, args.schema, args.field)
        from creader.commands import plot

        return plot.run(args.capture, args.output)
    if args.command == "export":
        from creader.commands import export

        from creader.schema_option import implicit_map

        # The shipped sample is exported with its own map unless --schema names another.
        schema = args.schema if args.schema is not None else implicit_map(args.capture)
        return export.run(args.capture, args.output, streams=args.stream, force=args.force, schema=schema)
    raise AssertionError(args.command)


def parse_and_dispatch(argv: list[str] | None) -> int:
    if sys.stdout is None:  # started with standard output closed
        raise CommandError("standard output: bad file descriptor")
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as done:  # --help and --version printed, or a usage error
        return done.code if isinstance(done.code, int) else 0
    return dispatch(args)


def main(argv: list[str] | None = None) -> int:
    # SIGTERM and SIGHUP end a command as Ctrl-C does, so that it closes its
    # files and removes a partial output and its temporary directories instead
    # of dying where it stands; the exit status then says which signal it was.
    with interrupts.raised() as ending:
        try:
            status = run_command(argv)
        except KeyboardInterrupt:  # one that came after the command had ended
            status = EXIT_INTERRUPTED
    return ending.status(status)


def run_command(argv: list[str] | None) -> int:
    with output.guarded_output():
        try:
            try:
                return parse_and_dispatch(argv)
            finally:
                if sys.stdout is not None:
                    sys.stdout.flush()
        except BrokenPipeError:
            # The reader went away (| head): stop quietly, as command-line tools do.
            return 0
        except CommandError as error:
            return fail(error)
        except OSError as error:
            if error.filename is None:
                raise  # not about a path the user gave: a fault of ours, with its traceback
            return fail(path_error(str(error.filename), error))
        except KeyboardInterrupt:
            return EXIT_INTERRUPTED
        except Exception as error:
            if not is_capture_refusal(error):
                raise
            return fail(CommandError(str(error)))


def is_capture_refusal(error: Exception) -> bool:
    """Whether `error` is the capture library's refusal (CaptureError), told
    as the tool's own one line. Looked up, not imported: only a command that
    loaded the library can have raised it, and `list` stays light."""
    errors = sys.modules.get("creader.capture.errors")
    return errors is not None and isinstance(error, errors.CaptureError)


def fail(error: CommandError) -> int:
    print(f"creader: {error}", file=sys.stderr)
    return error.status


if __name__ == "__main__":
    sys.exit(main())
