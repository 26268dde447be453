"""Events sent to browsers, and the kinds of alert."""

import json
from dataclasses import dataclass
from enum import Enum
from typing import Any


@dataclass
class SocketIOEvent:
    """An event for the browser: the SocketIO event ``name`` and its ``data``."""

    name: str
    data: Any = None

    def to_json(self) -> str:
        """Return the event as one line of JSON text: {"name": ..., "data": ...}."""
        return json.dumps({"name": self.name, "data": self.data})


class AlertType(Enum):
    """Kinds of alert; each value is the SocketIO event an alert is sent as."""

    DEFAULT = "corvalert"
    SUCCESS = "corvalert_success"
    WARNING = "corvalert_warning"
    ERROR = "corvalert_error"
