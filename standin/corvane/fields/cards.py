"""Everyday cards: text output, text input and a column container."""

from typing import Any, Dict, Hashable, Iterable, List, Optional

from .card import Card, InputCard


class TextCard(Card):
    """A named piece of text.

    ``generate()`` gives ``{"card": "TextCard", "data": {"name", "text"}}``.
    ``set_output`` takes the new text, or a dict whose "text" entry is the
    new text (a dict without it leaves the text as it is).
    """

    def __init__(self, name: Hashable, text: str = "") -> None:
        self.name = name
        self.text = text

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "text": self.text}

    def set_output(self, value: Any) -> None:
        if isinstance(value, dict):
            value = value.get("text", self.text)
        self.text = value if isinstance(value, str) else str(value)

    def clear(self) -> None:
        self.text = ""


class TextInputCard(InputCard):
    """A one-line text input.

    ``generate()`` gives ``{"card": "TextInputCard", "data": {"name",
    "label", "value"}}``. ``parse`` returns the submitted value as a string
    without surrounding blanks and raises ``ValueError`` for None.
    ``set_output`` prefills the value.
    """

    def __init__(self, name: Hashable, label: str = "", value: Any = "") -> None:
        super().__init__(name, value)
        self.label = label

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "label": self.label, "value": self.value}

    def parse(self, value: Any) -> str:
        if value is None:
            raise ValueError("%s: a value is required" % self.name)
        return str(value).strip()

    def clear(self) -> None:
        self.value = ""


class ColumnCard(Card):
    """Cards shown one below the other.

    Built as ``ColumnCard(a, b, ...)`` or ``ColumnCard(children=[a, b])``
    (the positional cards first), with an optional ``name``. The held cards
    are in the list ``cards``. ``generate()`` gives ``{"card": "ColumnCard",
    "data": {"name"}, "content": [<each card's generate()>]}``; ``children()``
    lists the column itself when named, then the named cards below it.
    """

    def __init__(
        self, *cards: Card, children: Optional[Iterable[Card]] = None, name: Optional[Hashable] = None
    ) -> None:
        self.cards = list(cards) + list(children or [])
        self.name = name

    def _subcards(self) -> List[Card]:
        return list(self.cards)

    def generate(self) -> Dict[str, Any]:
        return {
            "card": "ColumnCard",
            "data": self._data(),
            "content": [card.generate() for card in self.cards],
        }

    def __repr__(self) -> str:
        parts = [repr(card) for card in self.cards]
        if self.name is not None:
            parts.append("name=%r" % (self.name,))
        return "ColumnCard(%s)" % ", ".join(parts)
