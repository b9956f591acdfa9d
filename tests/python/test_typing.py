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
import cli

SAMPLE = pathlib.Path(__file__).with_name("usage_sample.py")

# What stubtest cannot judge in a pybind11 module: the metaclass of every class,
# and the constructor of a type that Python code cannot construct.
STUBTEST_ALLOWLIST = [
    r"_creader\.[A-Z]\w*",
    r"_creader\._BytePump",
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


class _Plain(ast.NodeTransformer):
    """An annotation as both sides spell it: typing.X and _creader.X as X, the stub's
    aliases (_Int, _Bytes, ...) expanded."""

    def __init__(self, aliases: dict[str, ast.expr]):
        self.aliases = aliases

    def visit_Attribute(self, node):
        if isinstance(node.value, ast.Name) and node.value.id in ("typing", "_creader"):
            return ast.Name(node.attr)
        return self.generic_visit(node)

    def visit_Name(self, node):
        return self.visit(self.aliases[node.id]) if node.id in self.aliases else node


def annotations(function: ast.FunctionDef, plain: _Plain) -> dict[str, str]:
    arguments = function.args.args + function.args.kwonlyargs
    return {a.arg: ast.unparse(plain.visit(a.annotation)) for a in arguments if a.annotation and a.arg != "self"}


def test_signatures_show_the_types_the_stubs_give():
    # help() shows each argument's type as the binding takes it; the stub says the same.
    stub = ast.parse((pathlib.Path(_creader.__file__).parent / "_creader-stubs" / "__init__.pyi").read_text())
    aliases = {n.targets[0].id: n.value for n in stub.body if isinstance(n, ast.Assign) and len(n.targets) == 1}
    plain = _Plain(aliases)
    stubbed = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    for cls in (n for n in stub.body if isinstance(n, ast.ClassDef) and n.name in ("Reader", "Deframer", "_BytePump")):
        stubbed |= {f"{cls.name}.{n.name}": n for n in cls.body if isinstance(n, ast.FunctionDef) and not n.decorator_list}
    compared = 0
    for name, function in stubbed.items():
        runtime = _creader
        for part in name.split("."):
            runtime = getattr(runtime, part)
        signature = runtime.__doc__.strip().splitlines()[0]
        shown = ast.parse(f"def {signature[signature.index('('):]}: ...".replace("def (", "def f(", 1))
        module = annotations(shown.body[0], plain)
        module = {argument: shown for argument, shown in module.items() if shown != "object"}  # anything at all
        assert module == {a: t for a, t in annotations(function, plain).items() if a in module}, name
        assert set(module) == set(annotations(function, plain)) - {"exc_type", "exc_value", "traceback"}, name
        compared += len(module)
    assert compared > 30


def test_the_types_taken_read_plainly_in_help():
    assert "payload: str | bytes | bytearray," in _creader.Reader.send.__doc__
    assert "path: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]," in _creader.Reader.__init__.__doc__
    assert "timeout_ms: typing.SupportsIndex | None = None" in _creader.Reader.frames.__doc__
    assert _creader.Frame.__doc__ and _creader.Frame.seq.__doc__.partition("\n")[2].strip()


def test_creader_offers_the_module_names_without_importing_it_first():
    program = (
        "import sys, creader\n"
        "assert '_creader' not in sys.modules\n"
        "from creader import Reader, __version__\n"
        "import _creader\n"
        "public = {n for n in vars(_creader) if not n.startswith('_')} | {'__version__'}\n"
        "assert public <= set(creader.__all__) <= set(dir(creader)), public - set(creader.__all__)\n"
        "assert all(getattr(creader, n) is getattr(_creader, n) for n in public - {'__version__'})\n"
        "print(__version__)\n"
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{_creader.__version__}\n"


def test_one_version_everywhere():
    import tomllib

    import creader

    pyproject = pathlib.Path(__file__).parents[2] / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert _creader.__version__ == creader.__version__ == version
    result = cli.creader("--version", timeout=120)
    assert (result.returncode, result.stdout) == (0, f"creader {version}\n")
