"""Legacy (V1) fields.

A legacy page is a tree of ``Field`` objects: input fields, output fields and
containers holding them (see ``corvane.fields.legacy.Form``). A container
reports the fields it holds directly through ``children()``; the page fills
output fields and parses input fields among them by name. Fields are plain
objects, so a whole container can be copied with ``copy.deepcopy``.
"""

from typing import Any, Dict, Hashable, List, Optional


class Field:
    """Base class of legacy fields.

    ``name`` is optional. ``children()`` returns a new list of the fields
    held directly (none for a plain field). ``generate()`` describes the
    field as ``{"field": <class name>, "name": ...}``, plus ``"content"``
    (the held fields' descriptions) when it holds any.
    """

    def __init__(self, name: Optional[Hashable] = None) -> None:
        self.name = name

    def children(self) -> "List[Any]":
        return []

    def _data(self) -> Dict[str, Any]:
        return {"name": self.name}

    def generate(self) -> Any:
        result: Dict[str, Any] = {"field": type(self).__name__}
        result.update(self._data())
        held = self.children()
        if held:
            result["content"] = [field.generate() for field in held]
        return result

    def __repr__(self) -> str:
        if self.name is None:
            return "%s()" % type(self).__name__
        return "%s(%r)" % (type(self).__name__, self.name)
