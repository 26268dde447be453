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
#: Largest request body (bytes) a page method or handler is given; larger
#: ones get 413.
MAX_BODY_SIZE = 1 << 20
#: The rest of a larger body is read and dropped up to this many times that
#: size, so that the client reads its 413; beyond, the 413 closes the connection.
DRAIN_FACTOR = 16

#: Seconds a stopping server waits for open requests before it cancels them.
#: Event streams end at once (see stopping.py); this bounds the rest, such as
#: a SocketIO long-polling request.
GRACEFUL_STOP = 3


def uvicorn_settings(production: bool) -> Dict[str, Any]:
    """uvicorn's options for a mode.

    The development server keeps the pure-Python stack (asyncio, h11) and
    logs every request. Production takes uvloop and httptools when they are
    installed ("auto") and logs no request line: the log costs more per
    request than the page runtime's work.
    """
    if production:
        return {"loop": "auto", "http": "auto", "access_log": False, "timeout_graceful_shutdown": GRACEFUL_STOP}
    return {"loop": "asyncio", "http": "h11", "timeout_graceful_shutdown": GRACEFUL_STOP}
