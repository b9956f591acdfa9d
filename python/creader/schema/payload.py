"""What every payload kind shares: its base class, and the rows of one stream
a batch hands it."""

from __future__ import annotations

import dataclasses
from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

Kind = Literal["protobuf", "struct", "python"]


class _Payload:
    """How one stream's payloads decode; a subclass per kind."""

    kind: Kind
    type_name: str

    def decode(self, payload: Any) -> Any:
        raise NotImplementedError

    def to_mapping(self, value: Any) -> dict[str, Any]:
        raise NotImplementedError


@dataclasses.dataclass
class _Selection:
    """The rows of one stream in a FrameColumns batch."""

    rows: npt.NDArray[np.int64]
    starts: npt.NDArray[np.int64]
    lengths: npt.NDArray[np.int64]
    payload: npt.NDArray[np.uint8]
    selected: npt.NDArray[np.bool_]  # per frame of the batch
    all_lengths: npt.NDArray[np.int64]  # per frame of the batch

    @property
    def whole(self) -> bool:
        """Every frame of the batch is selected: the payloads are the whole buffer."""
        return bool(self.selected.all())

    def byte_mask(self) -> npt.NDArray[np.bool_]:
        return np.repeat(self.selected, self.all_lengths)

    def payloads(self) -> list[bytes]:
        data = self.payload
        return [data[s : s + n].tobytes() for s, n in zip(self.starts.tolist(), self.lengths.tolist())]


class _ArrowRows(NamedTuple):
    """A payload type's columns of a batch, a row per payload (null where bad)."""

    arrays: list[Any]
    names: list[str]
    bad_at: list[int]
    reasons: list[str]
