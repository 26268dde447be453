"""Cutting clients that send their request too slowly.

uvicorn closes a kept-alive connection that stays idle, but it waits for
ever for the rest of a request that has begun: a client that sends its
headers a byte at a time (or a short body, and then nothing) holds its
connection, and enough of them hold every connection the server can take.

So the server's HTTP protocol gets two deadlines, both ``request_timeout``
seconds: one for a request's headers (from the connection's start, or from
the first byte of a request on a kept-alive connection), and one for its
body (from the end of the headers). A deadline that passes closes the
connection, with a 408 when no answer has begun. Bytes that trickle in do
not move a deadline: that is what a slow client would count on.

The protocols are uvicorn's own, for h11 and httptools, followed through
their parsers' public states and callbacks.
"""

from __future__ import annotations

import asyncio
import functools
import json
import logging
from typing import Any, Callable, Optional, cast

# the server's error log, where uvicorn writes its own
logger = logging.getLogger("uvicorn.error")

_TIMED_OUT = json.dumps({"detail": "request timeout"}).encode()
_REQUEST_TIMEOUT = (
    b"HTTP/1.1 408 Request Timeout\r\n"
    b"content-type: application/json\r\n"
    b"x-content-type-options: nosniff\r\n"
    b"connection: close\r\n"
    b"content-length: " + str(len(_TIMED_OUT)).encode() + b"\r\n\r\n" + _TIMED_OUT
)

#: What the connection waits for.
_HEADERS, _BODY, _NOTHING = "headers", "body", "nothing"


class _Deadline:
    """The deadline of a protocol's current request (mixed into uvicorn's)."""

    request_timeout: float
    loop: asyncio.AbstractEventLoop
    transport: asyncio.Transport
    cycle: Any
    _timer: Optional[asyncio.TimerHandle] = None
    _waiting_for: str = _NOTHING

    def _wait_for(self, what: str) -> None:
        """Start the deadline of ``what``, unless it already runs."""
        if what == self._waiting_for:
            return
        self._stop_deadline()
        self._waiting_for = what
        if what != _NOTHING:
            self._timer = self.loop.call_later(self.request_timeout, self._expired)

    def _stop_deadline(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._waiting_for = _NOTHING

    def _expired(self) -> None:
        what = self._waiting_for
        self._timer = None
        self._waiting_for = _NOTHING
        # (the protocol class mixes this one in: the types do overlap)
        if self.transport.is_closing() or cast(object, self.transport.get_protocol()) is not self:
            return  # closed, or a WebSocket's now: neither is a request being sent
        logger.debug("%s of a request not received within %s s: connection closed", what, self.request_timeout)
        cycle = self.cycle
        answered = cycle is not None and what == _BODY and getattr(cycle, "response_started", False)
        if not answered:
            self.transport.write(_REQUEST_TIMEOUT)
        self.transport.close()


def _h11_class() -> type:
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class TimedH11Protocol(_Deadline, H11Protocol):
        def __init__(self, *args: Any, request_timeout: float, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self.request_timeout = request_timeout

        def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
            super().connection_made(transport)
            self._wait_for(_HEADERS)

        def data_received(self, data: bytes) -> None:
            super().data_received(data)
            self._follow()

        # (its parameters differ between uvicorn's releases)
        def handle_websocket_upgrade(self, *args: Any) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]
            self._stop_deadline()  # the connection is a WebSocket's from now on
            super().handle_websocket_upgrade(*args)

        def on_response_complete(self) -> None:
            super().on_response_complete()
            # the next request's deadline starts with its first byte; until
            # then the connection is idle, which uvicorn's keep-alive bounds
            self._follow()

        def _follow(self) -> None:
            state = self.conn.their_state
            if state is h11.SEND_BODY:
                self._wait_for(_BODY)
            elif state is h11.IDLE and self.conn.trailing_data[0]:
                self._wait_for(_HEADERS)
            elif state is not h11.IDLE:
                self._stop_deadline()
            elif self._waiting_for == _BODY:
                self._stop_deadline()

        def connection_lost(self, exc: Optional[Exception]) -> None:
            self._stop_deadline()
            super().connection_lost(exc)

    return TimedH11Protocol


def _httptools_class() -> type:
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

    class TimedHttpToolsProtocol(_Deadline, HttpToolsProtocol):
        def __init__(self, *args: Any, request_timeout: float, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self.request_timeout = request_timeout

        def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
            super().connection_made(transport)
            self._wait_for(_HEADERS)

        def on_message_begin(self) -> None:
            super().on_message_begin()
            self._wait_for(_HEADERS)  # a first byte does not restart a deadline that runs

        def on_headers_complete(self) -> None:
            super().on_headers_complete()
            if self.parser.should_upgrade():  # pyright: ignore[reportOptionalMemberAccess] (set until the connection is lost)
                self._stop_deadline()  # a WebSocket's handshake: no body follows
            else:
                self._wait_for(_BODY)

        # (its parameters differ between uvicorn's releases)
        def handle_websocket_upgrade(self, *args: Any) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]
            self._stop_deadline()
            super().handle_websocket_upgrade(*args)

        def on_message_complete(self) -> None:
            super().on_message_complete()
            self._stop_deadline()

        def connection_lost(self, exc: Optional[Exception]) -> None:
            self._stop_deadline()
            super().connection_lost(exc)

    return TimedHttpToolsProtocol


@functools.lru_cache(maxsize=None)
def protocol_class(kind: str) -> type:
    """uvicorn's protocol for ``kind`` ("h11", "httptools"), with deadlines."""
    return _httptools_class() if kind == "httptools" else _h11_class()


def timed_h11(*args: Any, **kwargs: Any) -> Any:
    return protocol_class("h11")(*args, **kwargs)


def timed_httptools(*args: Any, **kwargs: Any) -> Any:
    return protocol_class("httptools")(*args, **kwargs)


def http_protocol(kind: str, request_timeout: float) -> Callable[..., Any]:
    """uvicorn's ``http`` option: its protocol for ``kind`` ("h11", or
    "auto" for httptools when installed) with the deadlines. A partial of
    module functions, so that uvicorn can hand it to worker processes."""
    if kind == "auto":
        try:
            import httptools  # noqa: F401  # pyright: ignore[reportUnusedImport]
        except ImportError:
            kind = "h11"
        else:
            kind = "httptools"
    return functools.partial(timed_httptools if kind == "httptools" else timed_h11, request_timeout=request_timeout)


def check_request_timeout(value: float) -> float:
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 < value < float("inf"):
        raise ValueError("request_timeout must be a positive number of seconds, not %r" % (value,))
    return float(value)
