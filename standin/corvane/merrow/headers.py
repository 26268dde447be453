"""Headers that every response of the host carries.

``X-Content-Type-Options: nosniff``: a browser takes a response for the
type it says, never for what its bytes look like, so no JSON or text answer
that repeats a client's input can be read as a script or a document.
"""

from __future__ import annotations

from starlette.types import ASGIApp, Message, Receive, Scope, Send

_NOSNIFF = (b"x-content-type-options", b"nosniff")


class NoSniff:
    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_header(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", ()))
                if not any(name.lower() == _NOSNIFF[0] for name, _ in headers):
                    headers.append(_NOSNIFF)
                message = dict(message, headers=headers)
            await send(message)

        await self.app(scope, receive, send_with_header)
