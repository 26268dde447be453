from dataclasses import dataclass
from typing import (
    Any,
    AsyncGenerator,
    Callable,
    ClassVar,
    Dict,
    List,
    Literal,
    NoReturn,
    Optional,
    TypeAlias,
    TypeVar,
    Union,
    overload,
)

from fastapi.responses import Response, StreamingResponse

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
    # The page's root card (or legacy field container), supplied by the page class.
    fields: ClassVar[Union[Card, Field]]
    is_typed: bool
    global_data: Dict[str, Any]
    ajax_post: Dict[str, Callable[..., Any]]
    ajax_get: Dict[str, Callable[..., Any]]
    io: Any
    broker: Any
    cache: Any
    compiled: Optional[Compilation]
    def __init__(self, is_typed: bool = False) -> None: ...
    def get_possible_fields(self) -> Dict[str, Card]: ...
    def get_io_cards(self) -> List[Card]: ...
    @staticmethod
    def _get_io_cards(fields: Card) -> List[Card]: ...
    async def get_content(self, **kwargs: Any) -> Any: ...
    async def get_compiled_events(self, **kwargs: Any) -> Any: ...
    async def process(self, **data: Any) -> Any: ...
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
    @staticmethod
    def parse(fields: Union[Card, Field], data: Dict[str, Any], strict: bool = True) -> Dict[str, Any]: ...
    @staticmethod
    def redirect_url(to: Optional[str], **kwargs: Any) -> Optional[str]: ...
    async def emit(self, event: Union[List[SocketIOEvent], SocketIOEvent], to: Optional[str] = None) -> None: ...
    async def reload(self, to: Optional[str] = None) -> None: ...
    async def alert(self, message: str, alert_type: AlertType = ..., to: Optional[str] = None) -> None: ...
    async def hint(self, field: Any, message: str, to: Optional[str] = None) -> None: ...
    def register_ajax(
        self, pathname: str, ajax_fn: Callable[..., Any], method: Literal["GET", "POST"] = "POST"
    ) -> str: ...
    @staticmethod
    def create_ajax_event_streaming(
        event_generator: AsyncGenerator[SocketIOEvent, None],
    ) -> StreamingResponse: ...
    # The lock objects are the Redis client's own (redis.asyncio.lock.Lock
    # for an asyncio client); values are what the client's set/get return.
    def lock(self, name: str, timeout: int = 120) -> Any: ...
    async def page_lock(self, name: str, timeout: int = 120) -> Any: ...
    async def save_value(self, scope: str, key: str, value: Any, encode: bool = False) -> Any: ...
    async def load_value(self, scope: str, key: str, decode: bool = False) -> Any: ...
    def debug(self) -> None: ...
    def compile(self, level: _Level = "fields") -> Compilation: ...
    @classmethod
    def _collect_lazy_fields(cls, fields: Card) -> List[LazyCard]: ...
    @property
    def is_compiled(self) -> bool: ...
