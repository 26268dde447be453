"""The web host: serves corvane pages over HTTP (and SocketIO) with FastAPI.

    Web({"": page}).run(host="127.0.0.1", port=8008)         # one process
    serve("app:pages", workers=4, redis_url="redis://...")   # production

For each mount path (the empty string is the root):

- ``GET <mount>/``: the page's content as JSON (its compiled events when the
  page is compiled); query parameters go to the page as keyword arguments;
- ``POST <mount>/``: ``page.process(**data)`` with the JSON or form body;
- ``GET``/``POST <mount>/<key>``: the AJAX handler ``page.ajax_get[key]`` /
  ``page.ajax_post[key]``, called with the query parameters / JSON or form
  body as keyword arguments. A handler may be sync or async; a returned
  Response (a stream, for instance) is sent as it is, anything else as JSON.

Arguments a handler cannot take (missing, unknown, or refused by its
annotation) are answered with 422 and a JSON message naming them; errors
inside the handler are 500s, with the traceback in the server log. Open event
streams end when the server is told to stop.

Integrations, all optional: SocketIO (``use_socketio_support``, mounted at
``/ws/socket.io`` and assigned as each page's ``io``), CORS for exactly
``cors_origins`` (``enable_cors``) and a Redis client assigned as each page's
``cache`` when ``redis_url`` is given or the environment variable
``CORVANE_REDIS_URL`` is set.

``production=True`` is the mode for real traffic (see ``serve``): SocketIO
sends through python-socketio's Redis manager on the same Redis, so any
worker reaches every client; event lists go out as the events' own JSON
text; routes are plain Starlette routes; uvicorn runs with uvloop and
httptools when installed (the ``fast`` extra) and without an access log.
"""

from .connections import RedisTimeouts
from .production import production_app, serve
from .settings import HEALTH_PATH, PAGES_ENV, READY_PATH, REDIS_URL_ENV, SOCKETIO_MOUNT, SOCKETIO_PATH
from .web import Web

__all__ = [
    "Web",
    "serve",
    "production_app",
    "RedisTimeouts",
    "PAGES_ENV",
    "REDIS_URL_ENV",
    "SOCKETIO_MOUNT",
    "SOCKETIO_PATH",
    "HEALTH_PATH",
    "READY_PATH",
]
