"""Checking the arguments of a request against the handler they are meant for.

A request's query parameters or body fields become keyword arguments of a
page method or AJAX handler. A call that the handler cannot take (a missing
argument, an unknown one, a value that its annotation refuses) is the
client's mistake, so it is answered with a 4xx naming the argument instead of
surfacing as a TypeError inside the server. The check is pydantic's, on a
model made once per handler from its signature: query text is converted
("5" for an ``int``), a JSON number where text is expected is refused.
"""

import inspect
import typing

import pydantic

#: Status of a refused call.
STATUS = 422


class ArgumentError(Exception):
    """Arguments that the handler cannot take: ``errors`` is a list of
    ``{"argument": name, "message": text}``."""

    def __init__(self, errors):
        super().__init__("; ".join("%(argument)s: %(message)s" % e for e in errors))
        self.errors = errors

    def content(self):
        return {"detail": "invalid arguments: %s" % self, "errors": self.errors}


class _Passthrough:
    """The check for handlers that take any keyword (``**kwargs`` only)."""

    @staticmethod
    def check(kwargs):
        return kwargs


class _Checked:
    def __init__(self, model, required):
        self.model = model
        self.required = required

    def check(self, kwargs):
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


def _error(error):
    loc = error.get("loc") or ("",)
    return {"argument": ".".join(str(part) for part in loc), "message": error["msg"]}


def _annotation(fn, param):
    annotation = param.annotation
    if annotation is inspect.Parameter.empty:
        return typing.Any
    if isinstance(annotation, str):  # stored as text: resolve it where the handler lives
        try:
            annotation = eval(annotation, getattr(inspect.unwrap(fn), "__globals__", {}))
        except Exception:
            return typing.Any
    return annotation


def checker(fn):
    """The argument check for calling ``fn`` with keyword arguments only."""
    try:
        signature = inspect.signature(fn)
    except (TypeError, ValueError):
        return _Passthrough
    fields = {}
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
        return _Passthrough
    config = pydantic.ConfigDict(extra="allow" if any_keyword else "forbid", arbitrary_types_allowed=True)
    try:
        model = pydantic.create_model("Arguments", __config__=config, **fields)
    except Exception:  # an annotation pydantic cannot check: leave the call to the handler
        return _Passthrough
    return _Checked(model, required)


class Checkers:
    """The argument check of each handler, made at its first call."""

    def __init__(self):
        self._by_handler = {}

    def check(self, fn, kwargs):
        try:
            check = self._by_handler[fn]
        except KeyError:
            check = self._by_handler[fn] = checker(fn)
        except TypeError:  # an unhashable handler: no cache
            check = checker(fn)
        return check.check(kwargs)
