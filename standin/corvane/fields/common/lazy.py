"""Lazy cards: parts of a page that are updated after the page is shown."""

from typing import Any, Dict, Hashable, List, Optional

from ...tidings import SocketIOEvent
from ..card import Card

#: SocketIO event name of an update for a lazy card.
UPDATE_EVENT = "corvupdate"


class LazyCard(Card):
    """Wraps one card, ``child``, whose content is sent later as an update.

    Built as ``LazyCard(child, name=None)``. The lazy card is addressed by
    the ``name`` of its child. Unlike other cards it always lists itself in
    ``children()`` (named or not), followed by the child's ``children()``,
    so a page can find its lazy cards among the cards of its tree.

    ``create_update_event(payload)`` returns a ``SocketIOEvent`` named
    "corvupdate" with data ``{"target": <child's name>, "data": payload}``.
    ``generate()`` gives ``{"card": "LazyCard", "data": {"name", "target"},
    "content": <child's generate()>}``.
    """

    use_socketio_support: bool = True

    def __init__(self, child: Card, name: Optional[Hashable] = None) -> None:
        self.child = child
        self.name = name

    def _lists_itself(self) -> bool:
        return True

    def _subcards(self) -> List[Card]:
        return [self.child]

    @property
    def target(self) -> Optional[Hashable]:
        """Name of the child, under which updates are addressed."""
        return getattr(self.child, "name", None)

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "target": self.target}

    def generate(self) -> Dict[str, Any]:
        return {
            "card": "LazyCard",
            "data": self._data(),
            "content": self.child.generate(),
        }

    def set_output(self, value: Any) -> None:
        """Values for a named lazy card go to its child."""
        self.child.set_output(value)

    def create_update_event(self, payload: Any) -> SocketIOEvent:
        """Return the SocketIO event that updates the child with ``payload``."""
        return SocketIOEvent(UPDATE_EVENT, {"target": self.target, "data": payload})

    def __repr__(self) -> str:
        return "LazyCard(%r)" % (self.child,)
