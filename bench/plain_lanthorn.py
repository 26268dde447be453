"""The plain-Python counterpart of corvane.lanthorn, for the import benchmark.

The same module body in Python: the imports, the two probes, the dataclass
Compilation and the class AsyncPage with its 24 methods, written as a
Python developer would. bench/startup.py imports it from its cached byte
code beside ``import corvane.lanthorn`` to put the runtime's import cost
next to what the plain module costs on the same interpreter. Nothing else
uses it; the test suite checks the runtime, not this file.
"""

# flake8: noqa
import asyncio
import copy
import inspect
import json
import sys
import traceback
from dataclasses import dataclass, field
from typing import Any, AsyncGenerator, Callable, Dict, List, Literal, Optional, Union

from fastapi.responses import Response, StreamingResponse

from corvane.fields.base import Field
from corvane.fields.common.compiled import CompiledCard
from corvane.fields.common.lazy import LazyCard

try:
    from fastapi_socketio import SocketManager
except Exception:
    print("FastAPI socketio not installed. Emitting events is not available", file=sys.stderr)

try:
    from faststream.redis.fastapi import RedisBroker
    from redis.asyncio import StrictRedis
except Exception:
    print("FastStream & redis not installed. Cache and Background processing are not available", file=sys.stderr)

from corvane.fields.card import Card, InputCard
from corvane.fields.inputs.base import InputField
from corvane.fields.outputs.base import OutputField
from corvane.tidings import AlertType, SocketIOEvent


@dataclass
class Compilation:
    """Represents a precompiled page containing Card fields and lazy-mapped events.

    Attributes:
        fields: Copy of the page's root card, taken before compilation replaced
            its methods; None at level "none".
        compiled_content: What the root card generated at compile time; None at
            level "none".
        lazy_mapping: The page's lazy cards by the name of their child.
        compiled_components: Content of child components compiled beforehand, by
            component name.
        level: The compilation level: "fields", "data" or "none".
    """

    fields: "Optional[Card]" = None
    compiled_content: "Optional[Dict[str, Any]]" = None
    lazy_mapping: "Dict[str, LazyCard]" = field(default_factory=dict)
    compiled_components: "Dict[str, Any]" = field(default_factory=dict)
    level: "Literal['fields', 'data', 'none']" = "fields"

    def generate_events(self, output: "Any") -> "Any":
        """Generate events based on output type.

        A finished Response is returned as it is; a Card at level "fields"
        and a dict at level "data" become update events of the lazy cards;
        anything else is returned unchanged.

        Args:
            output (Any): What the compiled page produced.

        Returns:
            Any: The output itself, or a list of SocketIO events.
        """
        if isinstance(output, Response):
            return output
        if isinstance(output, Card) and self.level == "fields":
            return self.generate_events_from_fields(output)
        if isinstance(output, dict) and self.level == "data":
            return self.generate_events_from_fill_data(output)
        return output

    def generate_events_from_fields(self, fields: "Card") -> "List[SocketIOEvent]":
        """Generate events based on the Card fields.

        Args:
            fields (Card): The card the compiled page produced.

        Returns:
            List[SocketIOEvent]: One update event per lazy card, in the order of lazy_mapping.
        """
        events = []
        for name in self.lazy_mapping:
            lazy = self.lazy_mapping[name]
            child = fields.child_loc[name]
            events.append(lazy.create_update_event(child.generate()["data"]))
        return events

    def generate_events_from_fill_data(self, data: "Dict[str, Dict[str, Any]]") -> "List[SocketIOEvent]":
        """Generate SocketIO events from raw data.

        Args:
            data (Dict[str, Dict[str, Any]]): Values by lazy card name; the keys of
                each entry are converted to camelCase.

        Returns:
            List[SocketIOEvent]: One update event per entry of data, in its order.
        """
        if type(data) is not dict:
            raise TypeError("data must be dict, not %s" % type(data).__name__)
        events = []
        for name, values in data.items():
            lazy = self.lazy_mapping[name]
            events.append(lazy.create_update_event({self.to_camel_case(k): v for k, v in values.items()}))
        return events

    def generate_events_from_content(self, content: "Any") -> "Any":
        """Placeholder to generate events from arbitrary content.

        Args:
            content (Any): Content produced by the page.

        Raises:
            NotImplementedError: Subclasses may provide it.
        """
        raise NotImplementedError()

    @classmethod
    def to_camel_case(cls, s: "str") -> "str":
        """Convert snake_case string to camelCase.

        Args:
            s (str): The snake_case text.

        Returns:
            str: The first piece unchanged, every later piece capitalised.
        """
        if type(s) is not str:
            raise TypeError("s must be str, not %s" % type(s).__name__)
        first, *rest = s.split("_")
        return first + "".join(piece.capitalize() for piece in rest)


def legacy_parse(fields, data, strict=True):
    """The legacy walk of ``parse``: each key of ``data`` that names an input
    child of ``fields`` is converted by that child, every other key is
    removed. A failed value becomes None unless ``strict``; an interrupt, an
    exit request or a cancellation always ends the call."""
    key2field = {}
    for child in fields.children():
        if isinstance(child, (InputField, InputCard)):
            key2field[child.name] = child
    for key in list(data):
        if key not in key2field:
            del data[key]
            continue
        try:
            data[key] = key2field[key].parse(data[key])
        except Exception:
            if strict:
                raise
            data[key] = None
    return data


def _exact(name, value, kind, none_ok=False):
    if not (type(value) is kind or (none_ok and value is None)):
        raise TypeError("%s must be %s, not %s" % (name, kind.__name__, type(value).__name__))


class AsyncPage:
    """Base class for asynchronous pages.

    Provides methods for:
        - filling and parsing data
        - generating events
        - SocketIO or Centrifuge integration
        - caching via Redis
        - AJAX registration
    """

    def __init__(self, is_typed: "bool" = False) -> "None":
        is_typed = bool(is_typed)
        super(AsyncPage, self).__init__()
        self.is_typed = is_typed
        self.global_data = {}
        self.ajax_post = {}
        self.ajax_get = {}
        self.io = None
        self.broker = None
        self.cache = None
        self.compiled = None

    def get_possible_fields(self) -> "Dict[str, Card]":
        return {
            name: value
            for name, value in inspect.getmembers(self)
            if not name.startswith("__") and isinstance(value, Card)
        }

    def get_io_cards(self) -> "List[Card]":
        """Return all cards that support IO events (SocketIO or Centrifuge).

        Returns:
            List[Card]: The page's cards whose SocketIO or Centrifuge support is on.

        Raises:
            NotImplementedError: If the page has no fields.
        """
        if hasattr(self, "fields"):
            result = self._get_io_cards(self.fields)
            if result is not None and type(result) is not list:
                raise TypeError("Expected %s, got %.200s" % ("list", type(result).__name__))
            return result
        raise NotImplementedError("In " + type(self).__name__)

    @staticmethod
    def _get_io_cards(fields: "Card") -> "List[Card]":
        """Helper to extract IO-enabled cards from a Card object.

        Args:
            fields (Card): The card whose children() are examined.

        Returns:
            List[Card]: The children that have a name and SocketIO or Centrifuge support.
        """
        return [
            card
            for card in fields.children()
            if hasattr(card, "name")
            and (getattr(card, "use_socketio_support", False) or getattr(card, "use_centrifuge_support", False))
        ]

    async def get_content(self, **kwargs: "Any"):
        """Return filled content of the page.

        Raises:
            NotImplementedError: If the page has no fields.

        Returns:
            dict: Page content.
        """
        if hasattr(self, "fields"):
            return self.fill(self.fields, {})
        raise NotImplementedError()

    async def get_compiled_events(self, **kwargs: "Any"):
        """Return precompiled events for the page.

        Args:
            **kwargs: Passed on to get_content().

        Returns:
            The page content turned into update events by the page's Compilation.
        """
        compiled = self.compiled
        content = await self.get_content(**kwargs)
        return compiled.generate_events(content)

    async def process(self, **data: "Any"):
        """Process form submission.

        Raises:
            NotImplementedError: Page classes that accept submissions override it.
        """
        raise NotImplementedError()

    @staticmethod
    def fill(
        fields: "Union[Card, Field]",
        data: "Dict[str, Any]",
        inplace: "bool" = False,
        generate: "bool" = True,
        hook: "Callable[[Any, Dict[str, Any]], None]" = lambda a, b: None,
    ):
        """Fill a card or V1 fields with data.

        Args:
            fields (Union[Card, Field]): A card, or a legacy container of fields.
            data (Dict[str, Any]): The values by field name.
            inplace (bool): Fill the given container instead of a deep copy of it.
            generate (bool): Return the generated content instead of the container.
            hook (Callable[[Any, Dict[str, Any]], None]): Called with the filled
                legacy container and the data (not for cards).

        Returns:
            The card's own fill() result, or the legacy container or its content.
        """
        _exact("data", data, dict)
        inplace, generate = bool(inplace), bool(generate)
        if isinstance(fields, Card):
            return fields.fill(data, inplace=inplace, generate=generate)
        if not inplace:
            fields = copy.deepcopy(fields)
        name2field = {}
        for child in fields.children():
            if isinstance(child, OutputField):
                name2field[child.name] = child
            elif hasattr(child, "name") and isinstance(child, Card):
                name2field[child.name] = child
        for key in data:
            if key in name2field:
                name2field[key].set_output(data[key])
        hook(fields, data)
        return fields.generate() if generate else fields

    @staticmethod
    def parse(fields: "Union[Card, Field]", data: "Dict[str, Any]", strict: "bool" = True) -> "Dict[str, Any]":
        """Parse input data into Card or legacy field structure.

        Args:
            fields (Union[Card, Field]): A card, or a legacy container of fields.
            data (Dict[str, Any]): The submitted values, parsed in place.
            strict (bool): Re-raise a field's parse error instead of storing None.

        Returns:
            Dict[str, Any]: The parsed values.
        """
        _exact("data", data, dict)
        strict = bool(strict)
        if isinstance(fields, Card):
            result = fields.parse_all(data)
            if result is not None and type(result) is not dict:
                raise TypeError("Expected %s, got %.200s" % ("dict", type(result).__name__))
            return result
        return legacy_parse(fields, data, strict)

    @staticmethod
    def redirect_url(to: "Optional[str]", **kwargs: "Any") -> "Optional[str]":
        """Build a redirect URL with optional query parameters.

        Args:
            to (Optional[str]): The base URL, or None.
            **kwargs: Query parameters; those that are None are left out.

        Returns:
            Optional[str]: The URL with the parameters, or None when to is None.
        """
        _exact("to", to, str, none_ok=True)
        if to is None:
            return None
        from urllib.parse import quote

        query = "&".join(quote(k, safe="") + "=" + quote(str(v), safe="") for k, v in kwargs.items() if v is not None)
        if not query:
            return to
        if "?" in to:
            return to + query if to.endswith("&") else to + "&" + query
        return to + "?" + query

    async def emit(self, event: "Union[List[SocketIOEvent], SocketIOEvent]", to: "Optional[str]" = None) -> "None":
        """Emit SocketIO event(s) to connected clients.

        Args:
            event (Union[List[SocketIOEvent], SocketIOEvent]): One event or a list.
            to (Optional[str]): The recipient, or None for all.

        Raises:
            RuntimeError: If the page has no SocketIO manager.
        """
        if self.io is None:
            raise RuntimeError("SocketIO not supported!")
        if not isinstance(event, list):
            event = [event]
        await asyncio.gather(*[self.io.emit(e.name, e.data, to=to) for e in event])

    async def reload(self, to: "Optional[str]" = None) -> "None":
        """Trigger a page reload via SocketIO.

        Args:
            to (Optional[str]): The recipient, or None for all.
        """
        if self.io is None:
            raise RuntimeError("SocketIO not supported!")
        print("Reload: ")
        await self.io.emit("corvreload", {}, to=to)

    async def alert(
        self, message: "str", alert_type: "AlertType" = AlertType.DEFAULT, to: "Optional[str]" = None
    ) -> "None":
        """Send an alert message to the client.

        Args:
            message (str): The text of the alert.
            alert_type (AlertType): The kind of alert.
            to (Optional[str]): The recipient, or None for all.
        """
        if self.io is None:
            raise RuntimeError("SocketIO not supported!")
        print("Alert: ", message, alert_type.value)
        await self.io.emit(alert_type.value, {"message": message}, to=to)

    async def hint(self, field: "Any", message: "str", to: "Optional[str]" = None) -> "None":
        """Send a hint message for a specific field.

        Args:
            field (Any): The field the hint is about.
            message (str): The text of the hint.
            to (Optional[str]): The recipient, or None for all.
        """
        if self.io is None:
            raise RuntimeError("SocketIO not supported!")
        print("HINT: ", field, message)
        payload = {"message": message}
        payload["target"] = field.name
        await self.io.emit("corvhint", payload, to=to)

    def register_ajax(
        self, pathname: "str", ajax_fn: "Callable[..., Any]", method: "Literal['GET', 'POST']" = "POST"
    ) -> "str":
        """Register an AJAX endpoint.

        Args:
            pathname (str): The path of the endpoint.
            ajax_fn (Callable[..., Any]): The handler.
            method (Literal['GET', 'POST']): The HTTP method.

        Returns:
            str: The path.
        """
        _exact("pathname", pathname, str)
        if method == "POST":
            self.ajax_post[pathname[1:]] = ajax_fn
        elif method == "GET":
            self.ajax_get[pathname[1:]] = ajax_fn
        return pathname

    @staticmethod
    def create_ajax_event_streaming(event_generator: "AsyncGenerator[SocketIOEvent, None]") -> "StreamingResponse":
        """Wrap async generator as a streaming response.

        Args:
            event_generator (AsyncGenerator[SocketIOEvent, None]): The events.

        Returns:
            StreamingResponse: One line of JSON text per event.
        """

        async def wrapped_generator() -> "AsyncGenerator[str, None]":
            try:
                async for event in event_generator:
                    yield event.to_json() + "\n"
            except asyncio.CancelledError:
                print("Streaming cancelled by client", file=sys.stderr)
                raise
            except Exception:
                traceback.print_exc(file=sys.stderr)

        return StreamingResponse(
            wrapped_generator(),
            media_type="text/plain",
            headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"},
        )

    def lock(self, name: "str", timeout: "int" = 120) -> "Any":
        """Create a Redis lock.

        Args:
            name (str): The lock's name.
            timeout (int): Seconds after which the lock expires.

        Returns:
            Any: The client's lock object.
        """
        _exact("name", name, str)
        timeout = int(timeout)
        if self.cache is None:
            raise RuntimeError("Lock not supported!")
        return self.cache.lock("lock:" + name, timeout=timeout)

    async def page_lock(self, name: "str", timeout: "int" = 120) -> "Any":
        """Create a page-scoped Redis lock.

        Args:
            name (str): The lock's name within the page class.
            timeout (int): Seconds after which the lock expires.

        Returns:
            Any: The client's lock object.
        """
        return self.lock(f"{self.__class__.__name__}:{name}", timeout=timeout)

    async def save_value(self, scope: "str", key: "str", value: "Any", encode: "bool" = False) -> "Any":
        """Save a string value to Redis.

        Args:
            scope (str): The namespace of the key.
            key (str): The key within the scope.
            value (Any): The text to store.
            encode (bool): Store the JSON text of the value.

        Returns:
            Any: The client's result.
        """
        if not isinstance(value, str):
            raise TypeError("Value must be a string")
        if scope == "lock":
            raise RuntimeError("scope must not be `lock`")
        if ":" in scope:
            raise RuntimeError("scope must not contain ':')")
        if encode:
            value = json.dumps(value)
        return await self.cache.set(f"{scope}:{key}", value)

    async def load_value(self, scope: "str", key: "str", decode: "bool" = False) -> "Any":
        """Load a value from Redis.

        Args:
            scope (str): The namespace of the key.
            key (str): The key within the scope.
            decode (bool): Decode the stored JSON text.

        Returns:
            Any: The stored value.
        """
        if scope == "lock":
            raise RuntimeError("scope must not be `lock`")
        if ":" in scope:
            raise RuntimeError("scope must not contain ':')")
        value = await self.cache.get(f"{scope}:{key}")
        return json.loads(value) if decode else value

    def debug(self) -> "None":
        """Run a development server for debugging the page."""
        from corvane.merrow import Web

        origins = ["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"]
        web = Web(
            {"": self},
            use_socketio_support=True,
            enable_cors=True,
            disable_serving=False,
            serving_url="http://127.0.0.1:8008",
            cors_origins=origins,
        )
        web.run(host="127.0.0.1", port=8008, debug=True)

    def compile(self, level: "Literal['fields', 'data', 'none']" = "fields") -> "Compilation":
        """Compile page fields into a pre-generated Compilation object.

        Args:
            level (Literal['fields', 'data', 'none']): "fields" replaces the root
                card's generate(), "data" its fill(), "none" only records the
                compiled components of its children.

        Returns:
            Compilation: The page's compiled record.

        Raises:
            RuntimeError: If the page is compiled at another level, or its cards
                cannot be compiled at this one.
            ValueError: If the level is unknown.
        """
        if self.compiled is not None:
            if self.compiled.level != level:
                raise RuntimeError(f"Can't compile again with different level: {self.compiled.level} != {level}")
            return self.compiled
        compiled_components, compiled_content, fields, lazy_mapping = {}, None, None, {}
        for name, card in self.get_possible_fields().items():
            if name != "fields" and level != "none":
                raise RuntimeError(f"Compilation with level {level} not supported for pages without fields: {self}")
            for child in card.children():
                if not isinstance(child, Card):
                    raise RuntimeError(f"Compilation only supported for pages for v2-only fields: {self}: {child}")
                if child.compiled is not None:
                    if level != "none":
                        raise RuntimeError("Already compiled components are not supported for level != 'none' !")
                    compiled_components[child.compiled.name] = child.compiled.content
                if isinstance(child, CompiledCard):
                    compiled_components[child._compiled_content.name] = child._compiled_content.content
            if level != "none":
                compiled_content = card.generate()
                fields = card.copy()
                lazy_mapping = {
                    lazy.child.name: lazy for lazy in self._collect_lazy_fields(card) if hasattr(lazy.child, "name")
                }
            if level == "fields":
                card.generate = lambda: compiled_content
            elif level == "data":
                card.fill = lambda data, inplace=False, generate=True: data
            elif level != "none":
                raise ValueError(f"Unknown level: {level}")
        self.compiled = Compilation(
            fields,
            compiled_content=compiled_content,
            lazy_mapping=lazy_mapping,
            compiled_components=compiled_components,
            level=level,
        )
        return self.compiled

    @classmethod
    def _collect_lazy_fields(cls, fields: "Card") -> "List[LazyCard]":
        """Collect all lazy fields from the page.

        Args:
            fields (Card): The card whose children() are examined.

        Returns:
            List[LazyCard]: The lazy cards among them, in order.
        """
        return [child for child in fields.children() if isinstance(child, LazyCard)]

    @property
    def is_compiled(self) -> "bool":
        """Check if the page is compiled.

        Returns:
            bool: True when compiled at a level that changes the page's output.
        """
        return self.compiled is not None and self.compiled.level != "none"
