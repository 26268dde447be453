"""Cards that make the browser call the page: an action button and an
event stream with a progress bar.

Both name a route of the page relative to its mount (an AJAX handler
registered with ``register_ajax``); the front end of ``corvane.merrow``
draws them and makes the calls.
"""

from typing import Any, Dict, Hashable, List, Optional, Sequence

from .card import Card


class ActionCard(Card):
    """A button that POSTs to the page's AJAX route ``action``.

    The body is a JSON object of the current values of the inputs named in
    ``inputs``. Update events in the answer are applied, refused arguments
    (422) show beside their inputs, anything else is shown beside the button.
    ``generate()`` gives ``{"card": "ActionCard", "data": {"name", "label",
    "action", "inputs"}}``.
    """

    def __init__(self, name: Hashable, label: str, action: str, inputs: Optional[Sequence[Hashable]] = None) -> None:
        self.name = name
        self.label = label
        self.action = action
        self.inputs: List[Hashable] = list(inputs or [])

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "label": self.label, "action": self.action, "inputs": list(self.inputs)}


class StreamCard(Card):
    """A button that reads the page's AJAX event stream ``source`` (a GET
    route, with its query) and a bar showing its progress.

    The stream is one JSON event per line. Events named "progress" with
    data ``{"step": n, "of": total}`` move the bar, "done" ends the stream
    as complete, any other event is applied like one from SocketIO. A stream
    that ends before "done", or cannot be read, shows as failed.
    ``generate()`` gives ``{"card": "StreamCard", "data": {"name", "label",
    "source"}}``.
    """

    def __init__(self, name: Hashable, label: str, source: str) -> None:
        self.name = name
        self.label = label
        self.source = source

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "label": self.label, "source": self.source}
