"""The outcome of a request whose handler raised: always a complete response.

Starlette's outermost error middleware sends its 500 and then raises again,
and uvicorn answers an exception after a response by closing the connection:
a keep-alive client finds its next request on a dead socket and, for a POST,
cannot tell whether it ran. This middleware sits inside that one and ends
every failed request itself, with a JSON body:

- 503 when Redis could not be reached in time (a fault of the deployment,
  logged in one line; the client may try again later);
- nothing when the client left before its body arrived (one INFO line: the
  client's own doing, and nobody is left to answer);
- 500 for any other exception (logged with its traceback).

The bodies say what a client may know, never the exception's text: that
holds addresses, paths and file names of the deployment, which the log
has.

When the request's body was not read to its end, the response says
``Connection: close``, so the client does not send its next request after a
body the server will never read. An exception after the response started
cannot be answered any more: it goes on to the server, which closes the
connection, the only honest end of a response cut short.
"""

from __future__ import annotations

import json
import logging
from typing import Any, Dict, List, Tuple

from starlette.requests import ClientDisconnect
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .connections import unavailable

# the server's error log, where uvicorn writes its own
logger = logging.getLogger("uvicorn.error")


def json_message(status: int, content: Dict[str, Any], close: bool = False) -> Tuple[Message, Message]:
    body = json.dumps(content).encode()
    headers: List[Tuple[bytes, bytes]] = [
        (b"content-type", b"application/json"),
        (b"content-length", str(len(body)).encode()),
    ]
    if close:
        headers.append((b"connection", b"close"))
    return (
        {"type": "http.response.start", "status": status, "headers": headers},
        {"type": "http.response.body", "body": body, "more_body": False},
    )


def has_body(scope: Scope) -> bool:
    for name, value in scope["headers"]:
        if name == b"transfer-encoding" or (name == b"content-length" and value.strip() != b"0"):
            return True
    return False


class ErrorGuard:
    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = False
        body_read = not has_body(scope)

        async def tracked_receive() -> Message:
            nonlocal body_read
            message = await receive()
            if message["type"] == "http.disconnect" or not message.get("more_body", False):
                body_read = True
            return message

        async def tracked_send(message: Message) -> None:
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
            await send(message)

        try:
            # a request without a body has nothing left to read: its receive
            # needs no tracking
            await self.app(scope, receive if body_read else tracked_receive, tracked_send)
        except ClientDisconnect:
            logger.info("%s %s: the client left before its request was read", scope.get("method"), scope.get("path"))
            return
        except Exception as exc:
            if started:
                raise
            if unavailable(exc):
                logger.error("%s %s: Redis unavailable: %s", scope.get("method"), scope.get("path"), exc)
                status, content = 503, {"detail": "Redis unavailable, try again later"}
            else:
                logger.exception("%s %s failed", scope.get("method"), scope.get("path"))
                status, content = 500, {"detail": "internal server error"}
            for message in json_message(status, content, close=not body_read):
                await send(message)
