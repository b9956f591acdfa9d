"""The README's examples of testing an application without a device, and of
finding a device, run as they are printed there."""

import pathlib
import re
import subprocess
import sys

from ptys import PATIENCE

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks(heading: str) -> list[str]:
    """The ```python blocks of the README section that begins with `heading`,
    up to the next heading of the same level or above (a "#" inside a code block
    is no heading)."""
    level = len(heading.split(" ")[0])
    blocks: list[str] = []
    inside = False
    fence: list[str] | None = None  # the lines of the code block being read
    for line in README.read_text().splitlines(keepends=True):
        if fence is not None:
            if line.rstrip() == "```":
                if inside and fence and fence[0] == "```python\n":
                    blocks.append("".join(fence[1:]))
                fence = None
            else:
                fence.append(line)
        elif line.startswith("```"):
            fence = [line]
        elif line.rstrip() == heading:
            inside = True
        elif inside and re.match(rf"#{{1,{level}}} ", line):
            break
    return blocks


def test_the_testing_examples_pass_under_pytest_with_the_installed_plugin(tmp_path):
    blocks = python_blocks("## Testing your application without a device")
    names = []
    for block in blocks:
        name = re.match(r"# (test_\w+\.py)\n", block).group(1)  # each block names its file
        (tmp_path / name).write_text(block)
        names.append(name)
    assert len(names) == 3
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
    assert re.search(r"^4 passed", result.stdout, re.M), result.stdout


def test_the_device_finding_example_runs_on_any_machine():
    [block] = python_blocks("### Several devices: `creader.list_devices` and `creader.find_device`")
    result = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stderr
