from dataclasses import dataclass
from typing import Dict, List, Literal, Optional

from ..card import Card

@dataclass
class TooltipCard(Card):
    child: Card
    comment: str
    placement: Literal[
        "top-start", "top", "top-end", "bottom-start", "bottom", "bottom-end",
        "left-start", "left", "left-end", "right-start", "right", "right-end",
    ] = "bottom"
    name: Optional[str] = None
    sxMap: Optional[Dict[Literal["content", "tooltip"], Dict[str, str]]] = ...
    def generate(self) -> dict: ...
    def children(self) -> List[Card]: ...
    def clear(self) -> None: ...
