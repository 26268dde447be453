"""Base class of legacy input fields."""

from typing import Any, Hashable

from ..base import Field


class InputField(Field):
    """A named legacy field whose value the browser submits.

    ``parse(value)`` returns the converted value (unchanged by default) and
    raises for an invalid one.
    """

    def __init__(self, name: Hashable) -> None:
        super().__init__(name)

    def parse(self, value: Any) -> Any:
        return value
