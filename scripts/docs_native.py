"""A Griffe extension for the docs build: the API reference of the native
module `_creader` takes its signatures from the stub package
(python/_creader-stubs) and its text from the module's own docstrings, so that
each is written once (the stubs for types, the C++ bindings for prose).

pybind11 opens each function's docstring with a signature line of its own;
the stub's signature is the one shown, so that line is left out. The
docstrings are plain text, not Markdown: `2**31` and `__index__` are kept from
turning into emphasis.
"""

from __future__ import annotations

import importlib
import inspect
import logging
import re
from typing import Any

import griffe

# Outside code, ** and __ would open emphasis in Markdown.
_EMPHASIS = re.compile(r"(\*\*|__)")

MODULE = "_creader"
# Under mkdocs' logger, so that `mkdocs build --strict` counts the warning.
_log = logging.getLogger("mkdocs.plugins.docs_native")


def _runtime_doc(obj: griffe.Object, native: Any) -> str | None:
    """The docstring of the runtime object that `obj` stands for, without
    pybind11's signature line; None where it has none of its own."""
    target: Any = native
    for part in obj.path.split(".")[1:]:
        target = inspect.getattr_static(target, part, None)
        if target is None:
            return None
    if obj.is_attribute and not isinstance(target, property):
        return None  # a plain attribute's __doc__ is its type's (str's, int's)
    doc = getattr(target, "__doc__", None)
    if not isinstance(doc, str):
        return None
    doc = inspect.cleandoc(doc)
    # pybind11's signature line: "name(...) -> T" for a function, "(arg0: ...) -> T" for a property.
    first, _, rest = doc.partition("\n")
    if first.startswith((f"{obj.name}(", "(arg0")) and ") -> " in first:
        doc = rest
    return doc.strip() or None


def _as_markdown(text: str) -> str:
    """Plain text as Markdown that shows it as written: emphasis markers
    escaped outside indented code and `code spans`."""
    lines = []
    for line in text.splitlines():
        if not line.startswith("    "):
            parts = line.split("`")
            parts[::2] = [_EMPHASIS.sub(lambda m: "".join("\\" + c for c in m.group(1)), p) for p in parts[::2]]
            line = "`".join(parts)
        lines.append(line)
    return "\n".join(lines)


class NativeDocstrings(griffe.Extension):
    """Fills the native module's docstrings from the module, and keeps every
    docstring's text as written."""

    def on_package(self, *, pkg: griffe.Module, **kwargs: Any) -> None:
        if pkg.name == MODULE:
            try:
                native = importlib.import_module(MODULE)
            except ImportError as error:
                # A warning fails `mkdocs build --strict`: a reference with only
                # the stubs' few docstrings is not one to publish.
                _log.warning("docs_native: cannot import %s (%s); build and install it first: scripts/setup.sh", MODULE, error)
                return
            self._fill(pkg, native)
        else:
            self._escape(pkg)

    def _escape(self, obj: griffe.Object) -> None:
        """The Python package's docstrings are plain text too."""
        if obj.docstring:
            obj.docstring = griffe.Docstring(_as_markdown(obj.docstring.value), parent=obj)
        for member in obj.members.values():
            if not member.is_alias:
                self._escape(member)

    def _fill(self, obj: griffe.Object, native: Any) -> None:
        doc = _runtime_doc(obj, native) if obj is not obj.module or obj.is_module else None
        if obj.is_module:
            doc = inspect.cleandoc(native.__doc__ or "") or None
        if doc:
            obj.docstring = griffe.Docstring(_as_markdown(doc), parent=obj)
        for member in obj.members.values():
            if not member.is_alias:
                self._fill(member, native)
