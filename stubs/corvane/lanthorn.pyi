from dataclasses import dataclass
from typing import (
    Any,
    AsyncIterable,
    Awaitable,
    Callable,
    Dict,
    List,
    Literal,
    NoReturn,
    Optional,
    Protocol,
    TypeAlias,
    TypeVar,
    Union,
    overload,
)

from fastapi.responses import Response, StreamingResponse
from redis.asyncio import Redis
from redis.asyncio.lock import Lock

from .fields.base import Field
from .fields.card import Card
from .fields.common.lazy import LazyCard
from .tidings import AlertType, SocketIOEvent

_ResponseT = TypeVar("_ResponseT", bound=Response)
_FieldsT = TypeVar("_FieldsT", bound=Union[Card, Field])
# What `compile` accepts and `Compilation.level` holds.
_Level: TypeAlias = Literal["fields", "data", "none"]
# Fill data of a compiled page: values for each lazy card, by the card's name.
_FillData: TypeAlias = Dict[str, Dict[str, Any]]

# What `io` must offer: a coroutine `emit(name, data, to=...)`, as
# python-socketio's AsyncServer and fastapi-socketio's SocketManager do.
class _EventSender(Protocol):
    @property
    def emit(self) -> Callable[..., Awaitable[Any]]: ...

# What a streamed response takes from its source: anything with a
# `to_json()` giving one line of text (SocketIOEvent, for one).
class _JsonEvent(Protocol):
    def to_json(self) -> str: ...

@dataclass
class Compilation:
    fields: Optional[Card] = ...
    compiled_content: Optional[Dict[str, Any]] = ...
    lazy_mapping: Dict[str, LazyCard] = ...
    compiled_components: Dict[str, Any] = ...
    level: _Level = ...
    # A response passes through; a card (level "fields") or fill data (level
    # "data") become one update event per lazy card; anything else passes through.
    @overload
    def generate_events(self, output: _ResponseT) -> _ResponseT: ...
    @overload
    def generate_events(self, output: Card) -> Union[List[SocketIOEvent], Card]: ...
    @overload
    def generate_events(self, output: _FillData) -> Union[List[SocketIOEvent], _FillData]: ...
    @overload
    def generate_events(self, output: Any) -> Any: ...
    def generate_events_from_fields(self, fields: Card) -> List[SocketIOEvent]: ...
    def generate_events_from_fill_data(self, data: _FillData) -> List[SocketIOEvent]: ...
    def generate_events_from_content(self, content: Any) -> NoReturn: ...
    @classmethod
    def to_camel_case(cls, s: str) -> str: ...

class AsyncPage:
    # No `fields` here: the page class supplies its root card, and its own
    # class attribute gives its type (a declaration here would make pyright
    # see every page's root as Union[Card, Field] while mypy sees the card).
    is_typed: bool
    global_data: Dict[str, Any]
    ajax_post: Dict[str, Callable[..., Any]]
    ajax_get: Dict[str, Callable[..., Any]]
    io: Optional[_EventSender]
    broker: Any
    cache: Optional[Redis]
    compiled: Optional[Compilation]
    def __init__(self, is_typed: bool = False) -> None: ...
    def get_possible_fields(self) -> Dict[str, Card]: ...
    def get_io_cards(self) -> List[Card]: ...
    @staticmethod
    def _get_io_cards(fields: Card) -> List[Card]: ...
    # The filled content: whatever `fill` (or the page's override) returns.
    async def get_content(self, **kwargs: Any) -> Any: ...
    # One update event per lazy card at levels "fields" and "data"; content
    # that the record does not turn into events (level "none", a Response)
    # comes back as it is.
    async def get_compiled_events(self, **kwargs: Any) -> Union[List[SocketIOEvent], Any]: ...
    # The base class raises NotImplementedError; an override returns the
    # answer that the web host sends as JSON.
    async def process(self, **data: Any) -> object: ...
    # With generate=False the filled card (a copy unless inplace) comes back;
    # otherwise its generated content (for a compiled page, whatever the
    # replaced `fill` returns).
    @overload
    @staticmethod
    def fill(
        fields: _FieldsT,
        data: Dict[str, Any],
        inplace: bool,
        generate: Literal[False],
        hook: Callable[[Any, Dict[str, Any]], None] = ...,
    ) -> _FieldsT: ...
    @overload
    @staticmethod
    def fill(
        fields: _FieldsT,
        data: Dict[str, Any],
        inplace: bool = False,
        *,
        generate: Literal[False],
        hook: Callable[[Any, Dict[str, Any]], None] = ...,
    ) -> _FieldsT: ...
    @overload
    @staticmethod
    def fill(
        fields: Union[Card, Field],
        data: Dict[str, Any],
        inplace: bool = False,
        generate: bool = True,
        hook: Callable[[Any, Dict[str, Any]], None] = ...,
    ) -> Any: ...
    # A card's parse_all may give None; a legacy container gives the data
    # dict itself, without the keys that no input claims.
    @overload
    @staticmethod
    def parse(fields: Card, data: Dict[str, Any], strict: bool = True) -> Optional[Dict[str, Any]]: ...
    @overload
    @staticmethod
    def parse(fields: Field, data: Dict[str, Any], strict: bool = True) -> Dict[str, Any]: ...
    @overload
    @staticmethod
    def parse(fields: Union[Card, Field], data: Dict[str, Any], strict: bool = True) -> Optional[Dict[str, Any]]: ...
    @staticmethod
    def redirect_url(to: Optional[str], **kwargs: Any) -> Optional[str]: ...
    async def emit(self, event: Union[List[SocketIOEvent], SocketIOEvent], to: Optional[str] = None) -> None: ...
    async def reload(self, to: Optional[str] = None) -> None: ...
    async def alert(self, message: str, alert_type: AlertType = ..., to: Optional[str] = None) -> None: ...
    async def hint(self, field: Any, message: str, to: Optional[str] = None) -> None: ...
    def register_ajax(
        self, pathname: str, ajax_fn: Callable[..., Any], method: Literal["GET", "POST"] = "POST"
    ) -> str: ...
    # Any async iterable works (an async generator, an AsyncIterator class).
    @staticmethod
    def create_ajax_event_streaming(event_generator: AsyncIterable[_JsonEvent]) -> StreamingResponse: ...
    # The Redis client's own lock objects (`timeout` in seconds; other
    # numbers than int are truncated).
    def lock(self, name: str, timeout: int = 120) -> Lock: ...
    async def page_lock(self, name: str, timeout: int = 120) -> Lock: ...
    # Only a str is stored (anything else raises TypeError, encode or not);
    # the result is the client's `set` result.
    async def save_value(self, scope: str, key: str, value: str, encode: bool = False) -> Optional[bool]: ...
    # Text with a client made with decode_responses=True (as the web host
    # makes it), bytes otherwise, None for a missing key; with decode=True the
    # decoded JSON value (a missing key raises TypeError).
    @overload
    async def load_value(self, scope: str, key: str, decode: Literal[False] = False) -> Union[str, bytes, None]: ...
    @overload
    async def load_value(self, scope: str, key: str, decode: bool) -> Any: ...
    def debug(self) -> None: ...
    def compile(self, level: _Level = "fields") -> Compilation: ...
    @classmethod
    def _collect_lazy_fields(cls, fields: Card) -> List[LazyCard]: ...
    @property
    def is_compiled(self) -> bool: ...
