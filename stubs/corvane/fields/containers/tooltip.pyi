from dataclasses import dataclass
from typing import Any, Dict, List, Literal, Optional, TypeAlias, TypedDict

from ..card import Card

_Placement: TypeAlias = Literal[
    "top-start",
    "top",
    "top-end",
    "bottom-start",
    "bottom",
    "bottom-end",
    "left-start",
    "left",
    "left-end",
    "right-start",
    "right",
    "right-end",
]
_SxMap: TypeAlias = Dict[Literal["content", "tooltip"], Dict[str, str]]

class _TooltipData(TypedDict):
    name: Optional[str]
    comment: str
    placement: _Placement
    sxMap: Optional[_SxMap]

# What the browser's TooltipCard component reads.
class _TooltipContent(TypedDict):
    card: Literal["TooltipCard"]
    content: Any
    data: _TooltipData

@dataclass
class TooltipCard(Card):
    child: Card
    comment: str
    placement: _Placement = "bottom"
    name: Optional[str] = None
    sxMap: Optional[_SxMap] = ...
    def generate(self) -> _TooltipContent: ...
    def children(self) -> List[Card]: ...
    def clear(self) -> None: ...
