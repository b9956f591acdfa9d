"""The message types a map can name: its FileDescriptorSets and the .proto files
compiled when it loads, in one descriptor pool."""

from __future__ import annotations

import importlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import tempfile
from importlib import resources
from typing import Any

from creader.schema.errors import SchemaError, _one_line
from creader.schema.field_types import _MESSAGE
from creader.schema.files import _regular_file
from creader.schema.libraries import _INSTALL_HINT, _pb
from creader.schema.protobuf import _Protobuf

_PROTOC_TIMEOUT_S = 120


class _Protobufs:
    """The message types a map can name: its descriptor sets and compiled .protos."""

    def __init__(self, source: str):
        self.source = source
        self.files: dict[str, Any] = {}
        self.origin: list[str] = []
        self._pool: Any = None
        self._wrappers: dict[str, Any] = {}

    def add_descriptor_set(self, path: pathlib.Path) -> None:
        descriptor_pb2 = _pb("descriptor_pb2")
        _regular_file(path, "descriptor set ", self.source)
        try:
            data = path.read_bytes()
        except OSError as e:
            raise SchemaError(f"{self.source}: descriptor set {path}: {e.strerror or e}") from None
        try:
            fds = descriptor_pb2.FileDescriptorSet.FromString(data)
        except Exception:
            fds = None
        if fds is None or not fds.file or not all(f.name for f in fds.file):
            raise SchemaError(f"{self.source}: {path} is not a FileDescriptorSet")
        self._add(fds, str(path))

    def add_protos(self, protos: list[pathlib.Path], include: list[pathlib.Path]) -> None:
        if importlib.util.find_spec("grpc_tools") is None:
            raise SchemaError(f"{self.source}: compiling .proto files needs grpcio-tools: {_INSTALL_HINT}")
        for p in protos:
            _regular_file(p, "proto ", self.source)
        dirs = [d.resolve() for d in include] or list(dict.fromkeys(p.resolve().parent for p in protos))
        for d in dirs:
            if os.pathsep in str(d):
                # protoc splits -I at it: the directory would be two that do not exist.
                raise SchemaError(f"{self.source}: {d}: protoc cannot take a directory whose path holds {os.pathsep!r}")
        well_known = pathlib.Path(str(resources.files("grpc_tools") / "_proto"))
        with tempfile.TemporaryDirectory(prefix="creader-schema-") as tmp:
            out = pathlib.Path(tmp) / "set.binpb"
            args = [sys.executable, "-m", "grpc_tools.protoc", *(f"-I{d}" for d in dirs), f"-I{well_known}",
                    "--include_imports", f"--descriptor_set_out={out}", *(str(p.resolve()) for p in protos)]
            try:
                done = subprocess.run(args, capture_output=True, text=True, timeout=_PROTOC_TIMEOUT_S,
                                      stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                raise SchemaError(f"{self.source}: protoc took over {_PROTOC_TIMEOUT_S} s") from None
            if done.returncode != 0:
                lines = [ln for ln in done.stderr.splitlines() if ln.strip()]
                raise SchemaError(f"{self.source}: {lines[0] if lines else f'protoc failed ({done.returncode})'}")
            fds = _pb("descriptor_pb2").FileDescriptorSet.FromString(out.read_bytes())
        self._add(fds, ", ".join(str(p) for p in protos))

    def _add(self, fds: Any, origin: str) -> None:
        for f in fds.file:
            self.files.setdefault(f.name, f)
        self.origin.append(origin)

    def pool(self) -> Any:
        if self._pool is None:
            pool = _pb("descriptor_pool").DescriptorPool()
            added: set[str] = set()

            def add(name: str, chain: tuple[str, ...]) -> None:
                if name in added:
                    return
                proto = self.files.get(name) or self._well_known(name)
                if proto is None:
                    raise SchemaError(f"{self.source}: {chain[-1]} imports {name}, which no descriptor set holds")
                if name in chain:
                    raise SchemaError(f"{self.source}: {name} imports itself")
                for dep in proto.dependency:
                    add(dep, (*chain, name))
                try:
                    pool.Add(proto)
                except Exception as e:
                    raise SchemaError(f"{self.source}: {name}: {_one_line(e)}") from None
                added.add(name)

            for name in list(self.files):
                add(name, ())
            self._pool = pool
        return self._pool

    def _well_known(self, name: str) -> Any:
        """protobuf's own types (google/protobuf/*.proto), which a descriptor set
        written without --include_imports leaves out: the library has them."""
        if not name.startswith("google/protobuf/"):
            return None
        try:
            found = _pb("descriptor_pool").Default().FindFileByName(name)
        except KeyError:
            try:
                importlib.import_module(name.removesuffix(".proto").replace("/", ".") + "_pb2")
                found = _pb("descriptor_pool").Default().FindFileByName(name)
            except (ImportError, KeyError):
                return None
        proto = _pb("descriptor_pb2").FileDescriptorProto()
        found.CopyToProto(proto)
        self.files[name] = proto
        return proto

    def message(self, name: str, where: str) -> _Protobuf:
        if not self.files:
            raise SchemaError(f"{where}: protobuf {name!r} needs a descriptor_set or proto")
        pool = self.pool()
        try:
            descriptor = pool.FindMessageTypeByName(name)
        except KeyError:
            files = [pool.FindFileByName(f) for f in self.files]
            known = sorted(m.full_name for f in files for m in f.message_types_by_name.values())
            listed = ", ".join(known[:8]) + (", ..." if len(known) > 8 else "")
            raise SchemaError(f"{where}: no message {name!r} in {'; '.join(self.origin)} (it has {listed})") from None
        factory = _pb("message_factory")
        return _Protobuf(factory.GetMessageClass(descriptor), pool, self.files, self._wrapper(descriptor))

    def _wrapper(self, descriptor: Any) -> Any:
        """A message whose field 1 repeats `descriptor`: a batch of payloads
        parses as one of these in a single call."""
        full = descriptor.full_name
        if full not in self._wrappers:
            descriptor_pb2 = _pb("descriptor_pb2")
            name = "Batch_" + full.replace(".", "_")
            proto = descriptor_pb2.FileDescriptorProto(
                name=f"creader_batch/{full}.proto", package="creader_batch",
                dependency=[descriptor.file.name], syntax="proto3",
            )
            message = proto.message_type.add(name=name)
            message.field.add(name="items", number=1, label=3, type=_MESSAGE, type_name=f".{full}")
            self.pool().Add(proto)
            found = self.pool().FindMessageTypeByName(f"creader_batch.{name}")
            self._wrappers[full] = _pb("message_factory").GetMessageClass(found)
        return self._wrappers[full]
