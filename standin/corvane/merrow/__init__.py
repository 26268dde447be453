"""The web host: serves corvane pages over HTTP (and SocketIO) with FastAPI,
in production with Starlette alone (the same answers, less work per request).

    Web({"": page}).run(host="127.0.0.1", port=8008)         # one process
    serve("app:pages", workers=4, redis_url="redis://...")   # production
    python -m corvane.merrow app:pages --workers 4 --redis-url redis://...

For each mount path (the empty string is the root):

- ``GET <mount>/``: the page's content as JSON (its compiled events when the
  page is compiled); query parameters go to the page as keyword arguments;
- ``POST <mount>/``: ``page.process(**data)`` with the JSON or form body;
- ``GET``/``POST <mount>/<key>``: the AJAX handler ``page.ajax_get[key]`` /
  ``page.ajax_post[key]``, called with the query parameters / JSON or form
  body as keyword arguments. A handler may be sync or async; a returned
  Response (a stream, for instance) is sent as it is, anything else as JSON.

A browser's navigation to a mount path (HTML preferred over JSON) gets the
front end's document instead, which draws the page from those routes (see
``frontend.py``); ``/_corvane/`` holds its files and the layout route.

Longer mount paths win over shorter ones, whatever the mapping's order.
``GET /healthz`` (the process serves) and ``GET /readyz`` (Redis answers and,
in production with SocketIO, the worker's fan-out has subscribed: 200, else
503) are reserved, as is SocketIO's ``/ws``. Handlers written as plain
``def`` run in the threadpool.

Client mistakes are 4xx, never 500: arguments a handler cannot take
(missing, unknown, refused by its annotation, or a name such as ``self`` that
the method fills itself) get 422 and a JSON message naming them; bodies that
are not a JSON object (too deep for the decoder included) or a form with too
many fields 400, bodies neither JSON (``application/json``) nor a form 415,
bodies above ``max_body_size`` (whatever their framing) 413; a POST to a page
that does not override ``process`` 405. A write that a browser sent for a
page of an origin the host does not admit is refused with 403 before any
handler runs (origins.py), and clients slower than ``request_timeout`` to
send a request are cut (deadlines.py). What the host guarantees:
docs/security.md. Errors inside a handler are 500s with the traceback in the server log,
and a Redis that cannot be reached in time is a 503 (see ``RedisTimeouts``);
either response is complete and leaves a keep-alive connection usable. Open
event streams end when the server is told to stop.

Integrations, all optional: SocketIO (``use_socketio_support``, mounted at
``/ws/socket.io`` and assigned as each page's ``io``; it admits the same
origins as HTTP), CORS for ``cors_origins`` (``enable_cors``; a loopback
origin also admits the same port on the loopback's other names,
``localhost``, ``127.0.0.1``, ``[::1]``) and a Redis client assigned as each page's
``cache`` when ``redis_url`` is given or the environment variable
``CORVANE_REDIS_URL`` is set.

``production=True`` is the mode for real traffic (see ``serve``): SocketIO
sends through python-socketio's Redis manager on the same Redis, so any
worker reaches every client; event lists go out as the events' own JSON
text; the application is Starlette's, its routes plain Starlette routes
(HTTPExceptions still answer with FastAPI's JSON body; FastAPI's own
telemetry is not there); a worker takes requests once its SocketIO fan-out
has subscribed on Redis (or that wait ran out); uvicorn runs with uvloop and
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
