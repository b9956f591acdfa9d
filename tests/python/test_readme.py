"""The code in the README and the documentation pages runs as it is printed
there: every Python block compiles, every block that is a test file passes
under pytest with the installed plugin, the device-finding example runs on any
machine, and the wire format's worked example is what `_creader.encode` writes."""

import doctest
import pathlib
import re
import subprocess
import sys

import pytest

from ptys import PATIENCE

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").rglob("*.md"))]


def code_blocks(page: pathlib.Path, language: str, heading: str | None = None) -> list[str]:
    """The fenced blocks of `language` on `page`; with `heading`, only those of
    the section that begins with it, up to the next heading of the same level or
    above (a "#" inside a code block is no heading)."""
    level = len(heading.split(" ")[0]) if heading else 0
    blocks: list[str] = []
    inside = heading is None
    fence: list[str] | None = None  # the lines of the code block being read
    for line in page.read_text().splitlines(keepends=True):
        if fence is not None:
            if line.rstrip() == "```":
                if inside and fence[0].rstrip() == f"```{language}":
                    blocks.append("".join(fence[1:]))
                fence = None
            else:
                fence.append(line)
        elif line.startswith("```"):
            fence = [line]
        elif heading is not None and line.rstrip() == heading:
            inside = True
        elif inside and heading is not None and re.match(rf"#{{1,{level}}} ", line):
            break
    return blocks


def test_the_pages_hold_examples():
    """The extraction sees the fences as the pages write them: an empty list
    would make every test below pass on nothing."""
    assert len(code_blocks(README, "python")) >= 3
    assert sum(len(code_blocks(page, "python")) for page in PAGES) >= 20


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_every_python_example_compiles(page):
    for n, block in enumerate(code_blocks(page, "python")):
        compile(block, f"{page.name} block {n}", "exec")
    for n, block in enumerate(code_blocks(page, "pycon")):
        doctest.DocTestParser().get_examples(block, f"{page.name} block {n}")


TEST_FILE_PAGES = [page for page in PAGES if any(re.match(r"# test_\w+\.py\n", b) for b in code_blocks(page, "python"))]


def test_the_test_file_examples_are_found():
    assert {page.name for page in TEST_FILE_PAGES} >= {"README.md", "testing.md"}


@pytest.mark.parametrize("page", TEST_FILE_PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_the_test_file_examples_pass_under_pytest_with_the_installed_plugin(page, tmp_path):
    names, tests = [], 0
    for block in code_blocks(page, "python"):
        if match := re.match(r"# (test_\w+\.py)\n", block):  # such a block names its file
            (tmp_path / match.group(1)).write_text(block)
            names.append(match.group(1))
            tests += len(re.findall(r"^def test_", block, re.M))
    # A fresh pytest in a directory of its own: the fixture virtual_device can
    # only come from the plugin that the package installs.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error", *names],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=PATIENCE * 6,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(rf"^{tests} passed", result.stdout, re.M), result.stdout


def test_the_device_finding_example_runs_on_any_machine():
    [block] = code_blocks(ROOT / "docs" / "guides" / "devices.md", "python")
    result = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stderr


def test_the_wire_formats_worked_example_is_what_encode_writes():
    page = ROOT / "docs" / "wire-format.md"
    namespace: dict[str, object] = {}
    for block in code_blocks(page, "python"):  # the reference CRC function
        exec(block, namespace)
    [session] = code_blocks(page, "pycon")
    test = doctest.DocTestParser().get_doctest(session, namespace, "wire-format.md", str(page), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report: list[str] = []
    runner.run(test, out=report.append)
    assert runner.summarize(verbose=False).failed == 0, "".join(report)
    assert len(test.examples) >= 10
    # The bytes printed for the reader are those bytes too.
    [wire] = code_blocks(page, "text", "## A worked example")
    import _creader

    assert bytes.fromhex(wire) == _creader.encode(1, 7, 3_000_000_005, b"h\x00i")
