"""Precompiled cards: content produced once and shown as it is."""

from dataclasses import dataclass
from typing import Any, Dict, Hashable

from ..card import Card


@dataclass
class CompiledContent:
    """The result of compiling a component: its ``name`` and ``content``."""

    name: Hashable
    content: Any


class CompiledCard(Card):
    """A card that shows content compiled beforehand.

    Built as ``CompiledCard(name, content)``; the compiled result is kept in
    ``_compiled_content`` (a ``CompiledContent``). ``generate()`` gives
    ``{"card": "CompiledCard", "data": {"name"}, "content": <content>}``.
    The card lists itself in ``children()`` like any other card, when named.
    """

    def __init__(self, name: Hashable, content: Any) -> None:
        self.name = name
        self._compiled_content = CompiledContent(name, content)

    def generate(self) -> Dict[str, Any]:
        return {
            "card": "CompiledCard",
            "data": self._data(),
            "content": self._compiled_content.content,
        }

    def set_output(self, value: Any) -> None:
        """Compiled content is fixed: values are ignored."""
