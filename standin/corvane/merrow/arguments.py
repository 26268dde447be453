"""Checking the arguments of a request against the handler they are meant for.

A request's query parameters or body fields become keyword arguments of a
page method or AJAX handler. A call that the handler cannot take (a missing
argument, an unknown one, a value that its annotation refuses) is the
client's mistake, so it is answered with a 4xx naming the argument instead of
surfacing as a TypeError inside the server. The check is pydantic's, on a
model made once per handler from its signature: query text is converted
("5" for an ``int``), a JSON number where text is expected is refused.

A page method's own ``self`` (whatever its name) is not an argument a
request can give: a handler taking ``**kwargs`` would otherwise receive it as
a second value for that parameter and fail inside the server.
"""

from __future__ import annotations

import inspect
import typing
from typing import Any, Callable, Dict, FrozenSet, List, Mapping, Union, cast

import pydantic

#: Status of a refused call.
STATUS = 422


class ArgumentError(Exception):
    """Arguments that the handler cannot take: ``errors`` is a list of
    ``{"argument": name, "message": text}``."""

    def __init__(self, errors: List[Dict[str, str]]) -> None:
        super().__init__("; ".join("%(argument)s: %(message)s" % e for e in errors))
        self.errors = errors

    def content(self) -> Dict[str, Any]:
        return {"detail": "invalid arguments: %s" % self, "errors": self.errors}


def _refuse_reserved(reserved: FrozenSet[str], kwargs: Mapping[str, Any]) -> None:
    if reserved:
        taken = [name for name in kwargs if name in reserved]
        if taken:
            raise ArgumentError([{"argument": name, "message": "reserved name, not an argument"} for name in taken])


class _Passthrough:
    """The check for handlers that take any keyword (``**kwargs`` only)."""

    def __init__(self, reserved: FrozenSet[str] = frozenset()) -> None:
        self.reserved = reserved

    def check(self, kwargs: Dict[str, Any]) -> Dict[str, Any]:
        _refuse_reserved(self.reserved, kwargs)
        return kwargs


class _Checked:
    def __init__(self, model: type[pydantic.BaseModel], required: bool, reserved: FrozenSet[str]) -> None:
        self.model = model
        self.required = required
        self.reserved = reserved

    def check(self, kwargs: Dict[str, Any]) -> Dict[str, Any]:
        _refuse_reserved(self.reserved, kwargs)
        if not kwargs and not self.required:
            return kwargs  # every parameter keeps its default
        try:
            values = self.model.model_validate(kwargs)
        except pydantic.ValidationError as exc:
            raise ArgumentError([_error(e) for e in exc.errors(include_url=False)]) from None
        checked = {name: getattr(values, name) for name in values.model_fields_set}
        if values.model_extra:
            checked.update(values.model_extra)
        return checked


def _error(error: Mapping[str, Any]) -> Dict[str, str]:
    loc = error.get("loc") or ("",)
    return {"argument": ".".join(str(part) for part in loc), "message": error["msg"]}


def _annotation(fn: Callable[..., Any], param: inspect.Parameter) -> Any:
    annotation = param.annotation
    if annotation is inspect.Parameter.empty:
        return typing.Any
    if isinstance(annotation, str):  # stored as text: resolve it where the handler lives
        try:
            annotation = eval(annotation, getattr(inspect.unwrap(fn), "__globals__", {}))
        except Exception:
            return typing.Any
    return annotation


def _bound_away(fn: Callable[..., Any]) -> FrozenSet[str]:
    """The names of the parameters that a bound method fills itself."""
    owner: Any = getattr(fn, "__self__", None)
    if owner is None or inspect.ismodule(owner):
        return frozenset()
    names = {"self"}
    function = getattr(fn, "__func__", None)
    if function is None:  # a method of a native type: its unbound form names the first parameter
        function = getattr(cast(Any, type(owner)), getattr(fn, "__name__", ""), None)
    try:
        first = next(iter(inspect.signature(function).parameters.values()), None) if function else None
    except (TypeError, ValueError):
        first = None
    if first is not None and first.kind in (first.POSITIONAL_ONLY, first.POSITIONAL_OR_KEYWORD):
        names.add(first.name)
    return frozenset(names)


Check = Union[_Passthrough, _Checked]


def checker(fn: Callable[..., Any]) -> Check:
    """The argument check for calling ``fn`` with keyword arguments only."""
    reserved = _bound_away(fn)
    try:
        signature = inspect.signature(fn)
    except (TypeError, ValueError):
        return _Passthrough(reserved)
    fields: Dict[str, Any] = {}
    required = False
    any_keyword = False
    for param in signature.parameters.values():
        if param.kind is param.VAR_KEYWORD:
            any_keyword = True
        elif param.kind in (param.POSITIONAL_OR_KEYWORD, param.KEYWORD_ONLY):
            default = ... if param.default is param.empty else param.default
            required = required or default is ...
            fields[param.name] = (_annotation(fn, param), default)
    if any_keyword and not fields:
        return _Passthrough(reserved)
    config = pydantic.ConfigDict(extra="allow" if any_keyword else "forbid", arbitrary_types_allowed=True)
    try:
        model = pydantic.create_model("Arguments", __config__=config, **fields)
    except Exception:  # an annotation pydantic cannot check: leave the call to the handler
        return _Passthrough(reserved)
    return _Checked(model, required, reserved)


class Checkers:
    """The argument check of each handler, made at its first call."""

    def __init__(self) -> None:
        self._by_handler: Dict[Any, Check] = {}

    def check(self, fn: Callable[..., Any], kwargs: Dict[str, Any]) -> Dict[str, Any]:
        try:
            check = self._by_handler[fn]
        except KeyError:
            check = self._by_handler[fn] = checker(fn)
        except TypeError:  # an unhashable handler: no cache
            check = checker(fn)
        return check.check(kwargs)
