"""Types as a user's type checker sees them: the installed stub package and creader's py.typed.

mypy runs from an empty directory, so it can only find what the installation
ships, never the source tree.
"""

import ast
import inspect
import pathlib
import shutil
import subprocess
import sys

import _creader

SAMPLE = pathlib.Path(__file__).with_name("usage_sample.py")

# What stubtest cannot judge in a pybind11 module: the metaclass of every class,
# and the constructor of a type that Python code cannot construct.
STUBTEST_ALLOWLIST = [
    r"_creader\.[A-Z]\w*",
    r"_creader\.Frame\.__init__",
    r"_creader\.FrameIterator\.__init__",
    r"_creader\.FrameColumns\.__init__",
]

# Calls that the module refuses and that the stubs must refuse too: the call,
# what the module raises, and mypy's error code. Each is type-checked under a
# "type: ignore[code]" that strict mypy reports as unused if the stubs accept it.
REFUSED_CALLS = [
    ("_creader.deframe(7)", TypeError, "arg-type"),
    ("_creader.deframe(memoryview(b''))", TypeError, "arg-type"),
    ("_creader.Reader(7)", TypeError, "arg-type"),
    ("_creader.Reader(NO_DEVICE, max_depth=1.0)", TypeError, "arg-type"),
    ("_creader.Reader(NO_DEVICE, 16, 'stderr')", TypeError, "call-arg"),
    ("_creader.Reader(NO_DEVICE, log='syslog')", ValueError, "arg-type"),
    ("reader.poll_batch(1.5)", TypeError, "arg-type"),
    ("reader.poll_columns(1.5)", TypeError, "arg-type"),
    ("_creader.deframe_columns(memoryview(b''))", TypeError, "arg-type"),
    ("reader.poll_batch(10, max_frames=2.0)", TypeError, "arg-type"),
    ("reader.send(1.0, 2, 3, b'')", TypeError, "arg-type"),
    ("reader.send(1, 2, 3.0, b'')", TypeError, "arg-type"),
    ("reader.send(1, 2, 3, 4)", TypeError, "arg-type"),
    ("reader.send(1, 2, 3, b'', wait_ms=1.5)", TypeError, "arg-type"),
    ("reader.frames(1.5)", TypeError, "arg-type"),
    ("reader.flush(1.5)", TypeError, "arg-type"),
    ("_creader.Deframer('stderr')", TypeError, "call-arg"),
    ("_creader.Deframer(log=3)", TypeError, "arg-type"),
    ("_creader.Deframer().feed(7)", TypeError, "arg-type"),
]
NO_DEVICE = "/nonexistent/ttyACM0"


def public_names() -> set[str]:
    names = set()
    for name, value in vars(_creader).items():
        if name.startswith("_"):
            continue
        names.add(name)
        if inspect.isclass(value):
            names |= {member for member in vars(value) if not member.startswith("_")}
    return names


def names_used(source: str) -> set[str]:
    used = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Attribute):
            used.add(node.attr)
        elif isinstance(node, ast.keyword) and node.arg:
            used.add(node.arg)
    return used


def run_mypy(cwd: pathlib.Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cwd / ".mypy_cache"), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_the_sample_uses_every_public_name():
    missing = public_names() - names_used(SAMPLE.read_text())
    assert not missing, f"usage_sample.py should use {sorted(missing)}"


def test_the_sample_runs_against_the_module():
    result = subprocess.run([sys.executable, str(SAMPLE)], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "usage sample: ok\n"), result.stderr


def test_strict_mypy_accepts_the_sample_through_the_installed_stubs(tmp_path):
    shutil.copy(SAMPLE, tmp_path)
    result = run_mypy(tmp_path, SAMPLE.name)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_mypy_finds_no_stubs_without_the_stub_package(tmp_path):
    # The negative control: the same run with the stub package left out fails
    # the way the issue reported, so the passing run above really used it.
    (tmp_path / "uses.py").write_text("import _creader\n\n_creader.deframe(b'')\n")
    result = run_mypy(tmp_path, "--no-site-packages", "uses.py")
    assert result.returncode == 1
    assert 'Cannot find implementation or library stub for module named "_creader"' in result.stdout


def test_calls_the_module_refuses_are_refused_by_the_stubs(tmp_path):
    reader = _creader.Reader(NO_DEVICE)
    accepted = []
    for call, error, _ in REFUSED_CALLS:
        try:
            eval(call, {"_creader": _creader, "reader": reader, "NO_DEVICE": NO_DEVICE})
            accepted.append(call)
        except error:
            pass
    reader.stop()
    assert not accepted, f"the module accepts {accepted}"

    lines = [f"{call}  # type: ignore[{code}]" for call, _, code in REFUSED_CALLS]
    preamble = ["import _creader", "", f"NO_DEVICE = {NO_DEVICE!r}", "reader = _creader.Reader(NO_DEVICE)"]
    (tmp_path / "refused.py").write_text("\n".join(preamble + lines) + "\n")
    result = run_mypy(tmp_path, "refused.py")
    unused = [REFUSED_CALLS[int(line.split(":")[1]) - len(preamble) - 1][0] for line in result.stdout.splitlines()
              if 'Unused "type: ignore"' in line]
    assert not unused, f"the stubs accept {unused}:\n{result.stdout}"
    assert result.returncode == 0, result.stdout + result.stderr


def test_creader_is_typed_strictly(tmp_path):
    result = run_mypy(tmp_path, "-p", "creader")
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubtest_finds_the_stubs_and_the_module_agree(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(STUBTEST_ALLOWLIST) + "\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist), "_creader"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
