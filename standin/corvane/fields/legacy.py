"""Concrete legacy (V1) fields and the legacy container."""

from typing import Any, Dict, Hashable, Iterable, List, Optional

from .base import Field
from .inputs.base import InputField
from .outputs.base import OutputField


class TextInput(InputField):
    """Legacy text input: ``parse`` returns ``str(value).strip()``; None is invalid.

    ``generate()`` gives ``{"field": "TextInput", "name": ..., "label": ...}``.
    """

    def __init__(self, name: Hashable, label: str = "") -> None:
        super().__init__(name)
        self.label = label

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "label": self.label}

    def parse(self, value: Any) -> str:
        if value is None:
            raise ValueError("%s: a value is required" % self.name)
        return str(value).strip()


class TextOutput(OutputField):
    """Legacy text output: ``set_output`` stores the text (as str) in ``text``.

    ``generate()`` gives ``{"field": "TextOutput", "name": ..., "text": ...}``.
    """

    def __init__(self, name: Hashable, text: str = "") -> None:
        super().__init__(name, text)

    @property
    def text(self) -> Any:
        return self.value

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name, "text": self.value}

    def set_output(self, value: Any) -> None:
        self.value = value if isinstance(value, str) else str(value)


class Form(Field):
    """Legacy container: ``Form(children, name=None)``.

    ``children`` is a list of fields (legacy fields or cards), kept in
    ``elements``; ``children()`` returns a new list of them.
    ``generate()`` gives ``{"field": "Form", "name": ..., "content": [...]}``
    with each held element's ``generate()``.
    """

    def __init__(self, children: Iterable[Any] = (), name: Optional[Hashable] = None) -> None:
        super().__init__(name)
        self.elements = list(children)

    def children(self) -> List[Any]:
        return list(self.elements)

    def generate(self) -> Dict[str, Any]:
        return {
            "field": "Form",
            "name": self.name,
            "content": [element.generate() for element in self.elements],
        }

    def __repr__(self) -> str:
        return "Form(%r)" % (self.elements,)
