"""Base class of legacy output fields."""

from typing import Any, Dict, Hashable

from ..base import Field


class OutputField(Field):
    """A named legacy field that shows a value.

    ``set_output(value)`` stores the value in ``value``; ``generate()`` gives
    ``{"field": <class name>, "name": ..., "value": ...}``.
    """

    def __init__(self, name: Hashable, value: Any = None) -> None:
        super().__init__(name)
        self.value = value

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "value": self.value}

    def set_output(self, value: Any) -> None:
        self.value = value
