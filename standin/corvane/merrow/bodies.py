"""A request's body as the keyword arguments of a page method or handler.

Every body is bounded in total bytes, whatever its framing (Content-Length,
chunked) and encoding: it is read into memory up to ``max_body_size`` and
no further, and only then parsed, so a form's fields and a multipart body's
files are never larger than the bound either (nothing is spooled beyond
it), and their number is bounded too. Passing the bound is answered with
413 at once (see ``too_large``).

The encodings a handler takes are JSON (``application/json``), urlencoded
forms and multipart forms, each said by the request's Content-Type. A body
of another type (``text/plain`` above all, which a browser sends across
sites without asking first) is refused with 415; an empty body is no
arguments, whatever its type.
"""

from __future__ import annotations

import inspect
import json
from typing import Any, Dict, List, Optional, cast
from urllib.parse import parse_qsl

from starlette.datastructures import FormData
from starlette.requests import Request
from starlette.responses import Response
from starlette.types import Message, Receive, Scope, Send

from .settings import DRAIN_FACTOR, MAX_FORM_FIELDS, MAX_FORM_FILES

#: Starlette takes a bound for each part of a multipart form only from 0.42
#: on; before, the body's own bound holds for its parts too.
_PART_BOUND = "max_part_size" in inspect.signature(Request.form).parameters

TOO_LARGE = "request body too large"

_FORM = "application/x-www-form-urlencoded"
_MULTIPART = "multipart/form-data"


class Refused(Exception):
    """A body the host will not hand to a handler; ``response`` says why."""

    def __init__(self, response: Response) -> None:
        super().__init__(response.status_code)
        self.response = response


def _refused(status: int, detail: str) -> Refused:
    from fastapi.responses import JSONResponse

    return Refused(JSONResponse({"detail": detail}, status_code=status))


def media_type(request: Request) -> str:
    return request.headers.get("content-type", "").split(";", 1)[0].strip().lower()


def _is_json(kind: str) -> bool:
    return kind == "application/json" or (kind.startswith("application/") and kind.endswith("+json"))


class TooLarge(Response):
    """413, sent as soon as the body passed its bound.

    A client that writes its whole body before it reads an answer (httpx,
    most libraries) would find its connection reset under it if the server
    closed it with unread bytes, and see no 413. So once the answer is out,
    the rest of the body is read and dropped (never kept), up to
    ``DRAIN_FACTOR`` times the bound; a body that ends within that leaves a
    Content-Length connection usable, any other closes it.
    """

    def __init__(self, max_body_size: int, length: Optional[int]) -> None:
        self.drain = DRAIN_FACTOR * max_body_size
        self.length = length
        # a known length within the drain is read to its end: the connection stays
        keep = length is not None and length <= self.drain
        super().__init__(
            json.dumps({"detail": TOO_LARGE}),
            status_code=413,
            media_type="application/json",
            headers=None if keep else {"connection": "close"},
        )

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
        await send({"type": "http.response.body", "body": self.body, "more_body": True})
        if self.length is None or self.length <= self.drain:
            seen = 0
            while seen <= self.drain:
                message = await receive()
                if message["type"] != "http.request":
                    break
                seen += len(message.get("body", b""))
                if not message.get("more_body", False):
                    break
        await send({"type": "http.response.body", "body": b"", "more_body": False})


async def read_bounded(request: Request, max_body_size: int) -> bytes:
    """The whole body, or ``Refused`` (413) as soon as it passes ``max_body_size``."""
    length_text = request.headers.get("content-length")
    length = int(length_text) if length_text is not None and length_text.isdigit() else None
    if length is not None and length > max_body_size:
        raise Refused(TooLarge(max_body_size, length))
    chunks: List[bytes] = []
    size = 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > max_body_size:
            raise Refused(TooLarge(max_body_size, length))
        chunks.append(chunk)
    return b"".join(chunks)


def _replay(body: bytes) -> Receive:
    """``receive`` that gives ``body`` once, for parsing it from memory."""
    sent = False

    async def receive() -> Message:
        nonlocal sent
        if sent:
            return {"type": "http.disconnect"}
        sent = True
        return {"type": "http.request", "body": body, "more_body": False}

    return receive


async def read_arguments(request: Request, max_body_size: int) -> tuple[Dict[str, Any], Optional[FormData]]:
    """The body as a dict, and the multipart form it came from (whose files
    the caller closes), or ``Refused``: 413 above ``max_body_size``, 415 for
    a type that is no JSON or form, 400 for what is not a JSON object (too
    deep for the decoder included) or a form with too many fields."""
    kind = media_type(request)
    raw = await read_bounded(request, max_body_size)
    if not raw:
        return {}, None
    if kind == _FORM:
        try:
            fields = parse_qsl(
                raw.decode("latin-1"), keep_blank_values=True, errors="replace", max_num_fields=MAX_FORM_FIELDS
            )
        except ValueError:
            raise _refused(400, "too many form fields") from None
        return dict(fields), None
    if kind == _MULTIPART:
        from starlette.exceptions import HTTPException
        from starlette.formparsers import MultiPartException

        parsed = Request(request.scope, _replay(raw))
        bounds: Dict[str, int] = {"max_files": MAX_FORM_FILES, "max_fields": MAX_FORM_FIELDS}
        if _PART_BOUND:
            bounds["max_part_size"] = max_body_size
        try:
            form = await parsed.form(**bounds)
        except (HTTPException, MultiPartException):  # the parser's refusal: too many parts, malformed
            raise _refused(400, "malformed form, or too many fields or files") from None
        return dict(form), form
    if not _is_json(kind):
        raise _refused(415, "unsupported content type: send application/json or form data")
    try:
        data = json.loads(raw)
    except (ValueError, RecursionError):  # RecursionError: nested deeper than the decoder goes
        raise _refused(400, "body must be JSON") from None
    if not isinstance(data, dict):
        raise _refused(400, "body must be a JSON object")
    return cast(Dict[str, Any], data), None
