"""Concrete legacy (V1) fields and the legacy container."""

from .base import Field
from .inputs.base import InputField
from .outputs.base import OutputField


class TextInput(InputField):
    """Legacy text input: ``parse`` returns ``str(value).strip()``; None is invalid.

    ``generate()`` gives ``{"field": "TextInput", "name": ..., "label": ...}``.
    """

    def __init__(self, name, label=""):
        super().__init__(name)
        self.label = label

    def _data(self):
        return {"name": self.name, "label": self.label}

    def parse(self, value):
        if value is None:
            raise ValueError("%s: a value is required" % self.name)
        return str(value).strip()


class TextOutput(OutputField):
    """Legacy text output: ``set_output`` stores the text (as str) in ``text``.

    ``generate()`` gives ``{"field": "TextOutput", "name": ..., "text": ...}``.
    """

    def __init__(self, name, text=""):
        super().__init__(name, text)

    @property
    def text(self):
        return self.value

    def _data(self):
        return {"name": self.name, "text": self.value}

    def set_output(self, value):
        self.value = value if isinstance(value, str) else str(value)


class Form(Field):
    """Legacy container: ``Form(children, name=None)``.

    ``children`` is a list of fields (legacy fields or cards), kept in
    ``elements``; ``children()`` returns a new list of them.
    ``generate()`` gives ``{"field": "Form", "name": ..., "content": [...]}``
    with each held element's ``generate()``.
    """

    def __init__(self, children=(), name=None):
        super().__init__(name)
        self.elements = list(children)

    def children(self):
        return list(self.elements)

    def generate(self):
        return {
            "field": "Form",
            "name": self.name,
            "content": [element.generate() for element in self.elements],
        }

    def __repr__(self):
        return "Form(%r)" % (self.elements,)
