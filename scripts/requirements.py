"""Prints requirements from pyproject.toml, one per line: what setup installs
around the project itself.

    python scripts/requirements.py --build     the build system's requirements
    python scripts/requirements.py [EXTRA ...] the dependencies and those of the extras
"""

from __future__ import annotations

import pathlib
import sys
import tomllib

pyproject = tomllib.loads((pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
if sys.argv[1:] == ["--build"]:
    requirements = list(pyproject["build-system"]["requires"])
else:
    project = pyproject["project"]
    extras = project.get("optional-dependencies", {})
    unknown = [name for name in sys.argv[1:] if name not in extras]
    if unknown:
        sys.exit(f"requirements.py: no extra named {', '.join(unknown)} in pyproject.toml")
    requirements = list(project.get("dependencies", []))
    for name in sys.argv[1:]:
        requirements += extras[name]
print("\n".join(dict.fromkeys(requirements)))
