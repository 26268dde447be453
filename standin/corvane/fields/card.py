"""Cards: the building blocks of a page.

A card describes a piece of a page. Cards form a tree: container cards hold
other cards. The whole tree is described for the browser by ``generate()``,
filled with values by ``fill()`` and read back from a submission by
``parse_all()``.

Naming. A card may carry a ``name``; named cards are the addressable parts of
the tree. ``children()`` lists the addressable cards of a card's subtree,
flattened, in depth-first order:

- a card lists itself first when its ``name`` is not None;
- then the lists of the cards it holds directly, concatenated in order.

A container without a name therefore lists only its named descendants, and a
leaf card lists itself or nothing. Lazy cards always list themselves (see
``corvane.fields.common.lazy``). ``child_loc`` maps each name of that list to
its card (of equal names, the later card wins).

``Card`` keeps no per-instance state of its own: it has no ``__init__`` that
must run and declares no dataclass fields, so subclasses may be plain classes
or ``@dataclass`` classes with fields of their own (defaults included). It
defines no ``__slots__``, so instances accept new attributes, for instance a
``generate`` or ``fill`` bound onto one card object to shadow the class's
methods for that object.
"""

import copy as _copy
from typing import Any, Dict, Hashable, List, Optional, TypeVar

_C = TypeVar("_C", bound="Card")


class Card:
    """Base class of all cards.

    Subclasses hold their cards in whatever attributes suit them and report
    the ones they hold directly through ``_subcards()``; the other operations
    are built on that and on ``set_output``.
    """

    #: Optional name of the card (hashable), used to address it in data.
    name: Optional[Hashable] = None
    #: Content of this card produced by an earlier compilation, if any: an
    #: object with ``name`` and ``content``.
    compiled: Any = None
    #: True for cards that take part in live updates over SocketIO.
    use_socketio_support: bool = False
    #: True for cards that take part in live updates over Centrifuge.
    use_centrifuge_support: bool = False

    # -- structure -------------------------------------------------------

    def _subcards(self) -> "List[Card]":
        """Return the cards this card holds directly (a new list)."""
        return []

    def _lists_itself(self) -> bool:
        return self.name is not None

    def children(self) -> "List[Card]":
        """Return the addressable cards of this subtree as a new list.

        The card itself comes first when it is named, followed by the
        ``children()`` of each directly held card, in order.
        """
        result: List[Card] = [self] if self._lists_itself() else []
        for card in self._subcards():
            result = result + card.children()
        return result

    @property
    def child_loc(self) -> "Dict[Hashable, Card]":
        """Dict from name to the named card of that name in ``children()``."""
        return {card.name: card for card in self.children() if getattr(card, "name", None) is not None}

    # -- content ---------------------------------------------------------

    def _data(self) -> Dict[str, Any]:
        """The card's own values, as they appear under "data"."""
        return {"name": self.name}

    def generate(self) -> Any:
        """Describe the card for the browser.

        The layout is ``{"card": <class name>, "data": {...}}``, plus
        ``"content"`` (the list of the held cards' descriptions) for cards
        that hold others.
        """
        result: Dict[str, Any] = {"card": type(self).__name__, "data": self._data()}
        subcards = self._subcards()
        if subcards:
            result["content"] = [card.generate() for card in subcards]
        return result

    def set_output(self, value: Any) -> None:
        """Show ``value`` in this card.

        The base card accepts a dict and fills its named descendants from it
        (not the card itself); cards that show a value override this.
        """
        if not isinstance(value, dict):
            raise TypeError("%r cannot show a value of type %s" % (self, type(value).__name__))
        _fill_named(self.children(), value, skip=self)

    def fill(self, data: Dict[Any, Any], inplace: bool = False, generate: bool = True) -> Any:
        """Fill the named cards of this subtree from ``data``.

        For every card of ``children()`` whose name is a key of ``data``,
        ``set_output`` is called with that value. The card is copied first
        (``copy()``) unless ``inplace`` is true. Returns ``generate()`` of the
        filled card when ``generate`` is true, else the filled card itself.
        """
        card = self if inplace else self.copy()
        _fill_named(card.children(), data)
        return card.generate() if generate else card

    def parse_all(self, data: Dict[Any, Any]) -> Dict[Any, Any]:
        """Parse a submission: a new dict from input-card name to value.

        Every ``InputCard`` of ``children()`` whose name is a key of ``data``
        converts its value with ``parse``; other keys are dropped. Errors of
        ``parse`` propagate.
        """
        result: Dict[Any, Any] = {}
        for card in self.children():
            if isinstance(card, InputCard) and card.name in data:
                result[card.name] = card.parse(data[card.name])
        return result

    def clear(self) -> None:
        """Reset the values shown by this subtree; returns None."""
        for card in self._subcards():
            card.clear()

    def copy(self: _C) -> _C:
        """Return a deep copy of the card that shares no state with it."""
        return _copy.deepcopy(self)

    def __repr__(self) -> str:
        if self.name is None:
            return "%s()" % type(self).__name__
        return "%s(%r)" % (type(self).__name__, self.name)


class InputCard(Card):
    """A named card whose value the browser submits back.

    ``parse(value)`` converts a submitted value and raises for an invalid
    one; ``set_output(value)`` prefills the card with a value.
    """

    def __init__(self, name: Hashable, value: Any = None) -> None:
        self.name = name
        self.value = value

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "value": self.value}

    def parse(self, value: Any) -> Any:
        """Return the converted submitted value (unchanged by default)."""
        return value

    def set_output(self, value: Any) -> None:
        self.value = value

    def clear(self) -> None:
        self.value = None


def _fill_named(cards: "List[Card]", data: Dict[Any, Any], skip: "Optional[Card]" = None) -> None:
    for card in cards:
        if card is skip:
            continue
        name = getattr(card, "name", None)
        if name is not None and name in data:
            card.set_output(data[name])
