"""The web host: serves corvane pages over HTTP (and SocketIO) with FastAPI.

    Web({"": page}).run(host="127.0.0.1", port=8008)

For each mount path (the empty string is the root):

- ``GET <mount>/``: the page's content as JSON (its compiled events when the
  page is compiled); query parameters go to the page as keyword arguments;
- ``POST <mount>/``: ``page.process(**data)`` with the JSON or form body;
- ``GET``/``POST <mount>/<key>``: the AJAX handler ``page.ajax_get[key]`` /
  ``page.ajax_post[key]``, called with the query parameters / JSON body as
  keyword arguments. A handler may be sync or async; a returned Response
  (a stream, for instance) is sent as it is, anything else as JSON.

Integrations, all optional: SocketIO (``use_socketio_support``, mounted at
``/ws/socket.io`` and assigned as each page's ``io``), CORS for exactly
``cors_origins`` (``enable_cors``) and a Redis client assigned as each page's
``cache`` when the environment variable ``CORVANE_REDIS_URL`` is set.
"""

import inspect
import json
import os

from fastapi import FastAPI, HTTPException, Request
from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from starlette.responses import Response

#: Environment variable holding the URL of the Redis server for page caches.
REDIS_URL_ENV = "CORVANE_REDIS_URL"
#: Where SocketIO is mounted, and the path a SocketIO client connects to.
SOCKETIO_MOUNT = "/ws"
SOCKETIO_PATH = "/ws/socket.io"


async def _call(fn, kwargs):
    result = fn(**kwargs)
    if inspect.isawaitable(result):
        result = await result
    return result


def _respond(result):
    if isinstance(result, Response):
        return result
    return JSONResponse(jsonable_encoder(result))


async def _body(request):
    """The request body as a dict: JSON, or form fields."""
    content_type = request.headers.get("content-type", "")
    if content_type.startswith(("application/x-www-form-urlencoded", "multipart/form-data")):
        return dict(await request.form())
    raw = await request.body()
    if not raw:
        return {}
    try:
        data = json.loads(raw)
    except ValueError:
        raise HTTPException(400, "body must be JSON or form data")
    if not isinstance(data, dict):
        raise HTTPException(400, "body must be a JSON object")
    return data


class Web:
    """A FastAPI application serving ``pages``, a dict from mount path to page."""

    def __init__(self, pages, *, use_socketio_support=False, enable_cors=False,
                 disable_serving=False, serving_url=None, cors_origins=None):
        self.pages = dict(pages)
        self.disable_serving = disable_serving
        self.serving_url = serving_url
        self.cors_origins = list(cors_origins or [])
        self.app = FastAPI()
        self.sio = None

        if enable_cors:
            from fastapi.middleware.cors import CORSMiddleware

            self.app.add_middleware(
                CORSMiddleware,
                allow_origins=self.cors_origins,
                allow_credentials=True,
                allow_methods=["*"],
                allow_headers=["*"],
            )

        if use_socketio_support:
            try:
                from fastapi_socketio import SocketManager
            except ImportError:
                print("fastapi-socketio not installed: serving without SocketIO")
            else:
                origins = self.cors_origins if enable_cors else []
                # Starlette hands a mounted app the full request path, so the
                # SocketIO path includes the mount point: /ws/socket.io/
                self.sio = SocketManager(self.app, mount_location=SOCKETIO_MOUNT,
                                         socketio_path=SOCKETIO_PATH.lstrip("/"),
                                         cors_allowed_origins=origins)

        self.cache = None
        if os.environ.get(REDIS_URL_ENV):
            import redis.asyncio

            self.cache = redis.asyncio.Redis.from_url(
                os.environ[REDIS_URL_ENV], decode_responses=True
            )

        for mount, page in self.pages.items():
            if self.sio is not None:
                page.io = self.sio
            if self.cache is not None:
                page.cache = self.cache
            self._add_routes(mount, page)

    def _add_routes(self, mount, page):
        mount = "/" + mount.strip("/") if mount.strip("/") else ""

        async def content(request: Request):
            kwargs = dict(request.query_params)
            if page.is_compiled:
                return _respond(await page.get_compiled_events(**kwargs))
            return _respond(await page.get_content(**kwargs))

        async def process(request: Request):
            return _respond(await page.process(**await _body(request)))

        async def ajax_get(request: Request, key: str):
            handler = page.ajax_get.get(key)
            if handler is None:
                raise HTTPException(404, "no GET handler for %r" % key)
            return _respond(await _call(handler, dict(request.query_params)))

        async def ajax_post(request: Request, key: str):
            handler = page.ajax_post.get(key)
            if handler is None:
                raise HTTPException(404, "no POST handler for %r" % key)
            return _respond(await _call(handler, await _body(request)))

        self.app.add_api_route(mount or "/", content, methods=["GET"])
        self.app.add_api_route(mount or "/", process, methods=["POST"])
        self.app.add_api_route(mount + "/{key:path}", ajax_get, methods=["GET"])
        self.app.add_api_route(mount + "/{key:path}", ajax_post, methods=["POST"])

    def run(self, host="127.0.0.1", port=8000, debug=False):
        """Serve the pages on host:port until interrupted (blocks)."""
        import uvicorn

        if self.disable_serving and self.serving_url:
            print("Pages served by the frontend at %s" % self.serving_url)
        uvicorn.run(self.app, host=host, port=port,
                    log_level="debug" if debug else "info")
