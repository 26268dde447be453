"""Ending open event streams when the server is told to stop.

uvicorn stops gracefully: it waits for every open response to finish. An
event stream may never finish by itself, so one Ctrl-C would wait for the
client, and a second one would cancel the request mid-flight (with
tracebacks). Instead, the signals that stop uvicorn also tell each open
stream that the client is gone, the way the client's own disconnect does;
the stream's body ends with its terminating chunk and the server goes down
at once.
"""

from __future__ import annotations

import asyncio
import signal
import threading
from types import FrameType
from typing import Any, Callable, List, Optional, Tuple

from starlette.responses import StreamingResponse
from starlette.types import Message, Receive, Scope, Send

_Handler = Callable[[int, Optional[FrameType]], Any]

#: The signals on which uvicorn stops a server (and a worker).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

_DISCONNECT = {"type": "http.disconnect"}


class ServerStop:
    """Set when the server that serves the app is told to stop."""

    def __init__(self) -> None:
        self.event: Optional[asyncio.Event] = None
        self._restore: List[Tuple[signal.Signals, Any]] = []

    def started(self) -> None:
        """At the app's start-up, inside the server's event loop: listen for
        the stop signals, after the server's own handlers."""
        self.event = asyncio.Event()
        if threading.current_thread() is not threading.main_thread():
            return  # a server in a thread gets no signals
        loop = asyncio.get_running_loop()
        for sig in STOP_SIGNALS:
            previous = signal.getsignal(sig)
            self._restore.append((sig, previous))
            signal.signal(sig, self._handler(loop, previous))

    def _handler(self, loop: asyncio.AbstractEventLoop, previous: Any) -> _Handler:
        event = self.event
        assert event is not None

        def on_signal(signum: int, frame: Optional[FrameType]) -> None:
            loop.call_soon_threadsafe(event.set)
            if callable(previous):
                previous(signum, frame)
            elif previous == signal.SIG_DFL:  # nobody else listens: the default action
                signal.signal(signum, signal.SIG_DFL)
                signal.raise_signal(signum)

        return on_signal

    def finished(self) -> None:
        """At the app's shutdown: put the server's handlers back."""
        for sig, previous in reversed(self._restore):
            if previous is not None:
                signal.signal(sig, previous)
        self._restore.clear()

    @property
    def is_set(self) -> bool:
        return self.event is not None and self.event.is_set()


class StreamUntilStop(StreamingResponse):
    """A streaming response that ends when its client leaves or the server stops.

    It sends the handler's response itself, so a subclass of
    StreamingResponse (its own ``__call__``, pings, background tasks) goes
    out as the subclass sends it; only its ``receive`` and ``send`` pass
    through here.

    uvicorn's ``send`` returns at once, without suspending, once the client
    is gone, so a source that never awaits would never let the loop notice
    the disconnect (nor a stop signal, nor any other request): the wrapper
    reads ``receive`` itself, gives the loop a turn after every ``TURN``
    sends, and cancels the response as soon as the client has left or the
    server stops."""

    #: Sends between two turns of the loop. The loop learns that a client
    #: is gone at its next turn; until then each send writes into a dead
    #: socket, and asyncio logs a warning from the fifth such write on.
    TURN = 2

    def __init__(self, response: StreamingResponse, stop: ServerStop) -> None:
        self.__dict__.update(response.__dict__)  # status and headers, for whoever reads them
        self._response = response
        self._stop = stop

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        stop = self._stop.event
        if scope["type"] != "http" or stop is None:
            return await self._response(scope, receive, send)
        if stop.is_set():  # stopping already: no stream begins now
            await send({"type": "http.response.start", "status": 503, "headers": _STOPPING_HEADERS})
            await send({"type": "http.response.body", "body": _STOPPING, "more_body": False})
            return
        started = complete = False
        gone = asyncio.Event()  # the client left, or the server stops
        sends = 0

        async def receive_until_gone() -> Message:
            await gone.wait()
            return dict(_DISCONNECT)

        async def tracked_send(message: Message) -> None:
            nonlocal started, complete, sends
            if gone.is_set():
                raise asyncio.CancelledError  # the response is being cancelled: send nothing more
            if message["type"] == "http.response.start":
                started = True
            elif not message.get("more_body", False):
                complete = True
            await send(message)
            sends += 1
            if sends % self.TURN == 0:
                await asyncio.sleep(0)  # the loop's turn: disconnects, signals, other requests

        async def client_gone() -> None:
            while (await receive())["type"] != "http.disconnect":
                pass  # a body the handler left unread

        response = asyncio.ensure_future(self._response(scope, receive_until_gone, tracked_send))
        watchers = [asyncio.ensure_future(client_gone()), asyncio.ensure_future(stop.wait())]
        try:
            await asyncio.wait([response, *watchers], return_when=asyncio.FIRST_COMPLETED)
            if not response.done():
                gone.set()
                response.cancel()
                await asyncio.wait([response])
                await _close(self._response)
        finally:
            for task in (response, *watchers):
                if not task.done():
                    task.cancel()
        if stop.is_set() and not complete:
            if not started:
                await send({"type": "http.response.start", "status": 503, "headers": _STOPPING_HEADERS})
                await send({"type": "http.response.body", "body": _STOPPING, "more_body": False})
            else:
                await send({"type": "http.response.body", "body": b"", "more_body": False})
        if not response.cancelled() and response.exception() is not None:
            raise response.exception()  # type: ignore[misc]


_STOPPING = b'{"detail": "server stopping"}'
_STOPPING_HEADERS = [(b"content-type", b"application/json"), (b"content-length", str(len(_STOPPING)).encode())]


async def _close(response: StreamingResponse) -> None:
    """Close the body of a response cancelled between two items, so that its
    source ends now rather than whenever the collector finds it."""
    close = getattr(response.body_iterator, "aclose", None)
    if close is not None:
        try:
            await close()
        except Exception:  # a source failing as it closes: the client is gone anyway
            pass
