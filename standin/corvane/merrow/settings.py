"""Names and server settings that the web host's parts share."""

from __future__ import annotations

from typing import Any, Dict

#: Environment variable holding the URL of the Redis server for page caches
#: (and, in production, for SocketIO's sends between workers).
REDIS_URL_ENV = "CORVANE_REDIS_URL"
#: Environment variable naming the pages a production worker serves: the
#: import string ("module:name") of a page mapping or of a function returning one.
PAGES_ENV = "CORVANE_PAGES"
#: Where SocketIO is mounted, and the path a SocketIO client connects to.
SOCKETIO_MOUNT = "/ws"
SOCKETIO_PATH = "/ws/socket.io"
#: Reserved paths: the process serves (always 200), and Redis answers it (200
#: or 503). A load balancer's health check asks the second.
HEALTH_PATH = "/healthz"
READY_PATH = "/readyz"
#: Mount paths a page cannot take (the paths above, SocketIO's mount and the
#: front end's files).
RESERVED_MOUNTS = frozenset(path.strip("/") for path in (HEALTH_PATH, READY_PATH, SOCKETIO_MOUNT, "/_corvane"))
#: Environment variable passing the body bound below to production workers.
MAX_BODY_SIZE_ENV = "CORVANE_MAX_BODY_SIZE"
#: Largest request body (bytes) a page method or handler is given, whatever
#: its framing (Content-Length, chunked) and encoding (JSON, form, multipart):
#: a larger one gets 413 as soon as it passes the bound. A multipart file is
#: part of the body, so no file is larger either.
MAX_BODY_SIZE = 1 << 20
#: Fields (and files) a form body may hold; more get 400.
MAX_FORM_FIELDS = 1000
MAX_FORM_FILES = 100
#: After a 413 the rest of the body is read and dropped, never kept, up to
#: this many times the bound, so that a client that reads its answer only
#: once it has sent everything (most do) gets the 413; beyond, the
#: connection is closed.
DRAIN_FACTOR = 16
#: Seconds a client has to send a request's headers, and again its body,
#: before the connection is closed (408 when nothing was answered yet). The
#: same role as haproxy's ``timeout http-request``.
REQUEST_TIMEOUT = 10.0

#: Seconds a stopping server waits for open requests before it cancels them.
#: Event streams end at once (see stopping.py); this bounds the rest, such as
#: a SocketIO long-polling request.
GRACEFUL_STOP = 3


def uvicorn_settings(production: bool, request_timeout: float = REQUEST_TIMEOUT) -> Dict[str, Any]:
    """uvicorn's options for a mode.

    The development server keeps the pure-Python stack (asyncio, h11) and
    logs every request. Production takes uvloop and httptools when they are
    installed ("auto") and logs no request line: the log costs more per
    request than the page runtime's work. Both cut clients that take longer
    than ``request_timeout`` to send a request (see deadlines.py).
    """
    from .deadlines import http_protocol

    if production:
        return {
            "loop": "auto",
            "http": http_protocol("auto", request_timeout),
            "access_log": False,
            "timeout_graceful_shutdown": GRACEFUL_STOP,
        }
    return {
        "loop": "asyncio",
        "http": http_protocol("h11", request_timeout),
        "timeout_graceful_shutdown": GRACEFUL_STOP,
    }
