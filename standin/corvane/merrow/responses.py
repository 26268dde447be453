"""Turning what a page or handler returned into an HTTP response."""

from __future__ import annotations

from typing import Any, List, cast

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from starlette.responses import Response

from corvane.tidings import SocketIOEvent

from .arguments import STATUS, ArgumentError


def generic(result: Any) -> Response:
    """Any result: a Response as it is, anything else through FastAPI's encoder."""
    if isinstance(result, Response):
        return result
    return JSONResponse(jsonable_encoder(result))


def events_first(result: Any) -> Response:
    """A list of events as the events' own JSON text; anything else as ``generic``.

    Update events are records whose ``to_json()`` already is their wire form;
    walking them again with a generic encoder costs more than making them.
    """
    if type(result) is not list:
        return generic(result)
    events = cast(List[SocketIOEvent], result)  # each item checked next
    for event in events:
        if not isinstance(event, SocketIOEvent):
            return generic(result)
    try:
        body = "[" + ",".join([e.to_json() for e in events]) + "]"
    except (TypeError, ValueError):  # data the plain JSON encoder cannot write
        return generic(result)
    return Response(body, media_type="application/json")


def refused(error: ArgumentError) -> Response:
    return JSONResponse(error.content(), status_code=STATUS)
