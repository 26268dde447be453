"""The web host's application: pages, their routes and integrations."""

import contextlib
import inspect
import json
import os

from fastapi import FastAPI, HTTPException, Request
from starlette.responses import StreamingResponse

from . import frontend, responses
from .arguments import ArgumentError, Checkers
from .settings import REDIS_URL_ENV, SOCKETIO_MOUNT, SOCKETIO_PATH, uvicorn_settings
from .stopping import ServerStop, StreamUntilStop


async def _call(fn, kwargs):
    result = fn(**kwargs)
    if inspect.isawaitable(result):
        result = await result
    return result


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
        raise HTTPException(400, "body must be JSON or form data") from None
    if not isinstance(data, dict):
        raise HTTPException(400, "body must be a JSON object")
    return data


class Web:
    """A FastAPI application serving ``pages``, a dict from mount path to page."""

    def __init__(
        self,
        pages,
        *,
        use_socketio_support=False,
        enable_cors=False,
        disable_serving=False,
        serving_url=None,
        cors_origins=None,
        redis_url=None,
        production=False,
    ):
        self.pages = dict(pages)
        self.disable_serving = disable_serving
        self.serving_url = serving_url
        self.cors_origins = list(cors_origins or [])
        self.production = production
        self.redis_url = redis_url or os.environ.get(REDIS_URL_ENV) or None
        self.stop = ServerStop()
        self.arguments = Checkers()
        self.respond = responses.events_first if production else responses.generic
        # no /docs, /redoc or /openapi.json: the pages' routes take any
        # arguments, which a generated schema would not describe
        self.app = FastAPI(lifespan=self._lifespan, docs_url=None, redoc_url=None, openapi_url=None)
        self.sio = None
        self.shares_clients = False  # SocketIO sends go through Redis to every worker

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
            self.sio = self._socketio(enable_cors)

        self.cache = None
        if self.redis_url:
            import redis.asyncio

            self.cache = redis.asyncio.Redis.from_url(self.redis_url, decode_responses=True)

        frontend.install(self)
        for mount, page in self.pages.items():
            if self.sio is not None:
                page.io = self.sio
            if self.cache is not None:
                page.cache = self.cache
            self._add_routes(mount, page)

    def _socketio(self, enable_cors):
        try:
            from fastapi_socketio import SocketManager
        except ImportError:
            print("fastapi-socketio not installed: serving without SocketIO")
            return None
        options = {}
        if self.production and self.redis_url:
            import socketio

            # every worker publishes its sends on this Redis and delivers the
            # ones meant for its own clients
            options["client_manager"] = socketio.AsyncRedisManager(self.redis_url)
            self.shares_clients = True
        origins = self.cors_origins if enable_cors else []
        # Starlette hands a mounted app the full request path, so the
        # SocketIO path includes the mount point: /ws/socket.io/
        return SocketManager(
            self.app,
            mount_location=SOCKETIO_MOUNT,
            socketio_path=SOCKETIO_PATH.lstrip("/"),
            cors_allowed_origins=origins,
            **options,
        )

    @contextlib.asynccontextmanager
    async def _lifespan(self, app):
        self.stop.started()
        if self.shares_clients:
            self._listen_to_other_workers()
        try:
            yield
        finally:
            self.stop.finished()
            if self.cache is not None:
                await self.cache.aclose()

    def _listen_to_other_workers(self):
        # python-socketio starts its manager (the Redis listener) when the
        # first client connects, so that client could miss what other workers
        # send it meanwhile: start it with the worker instead.
        server = self.app.sio
        if not server.manager_initialized:
            server.manager_initialized = True
            server.manager.initialize()

    def _add_routes(self, mount, page):
        mount = "/" + mount.strip("/") if mount.strip("/") else ""
        web = self

        async def content(request: Request):
            kwargs = dict(request.query_params)
            try:
                kwargs = web.arguments.check(page.get_content, kwargs)
            except ArgumentError as error:
                return responses.refused(error)
            if page.is_compiled:
                return web._respond(await page.get_compiled_events(**kwargs))
            return web._respond(await page.get_content(**kwargs))

        async def process(request: Request):
            return await web._handle(page.process, await _body(request))

        async def ajax_get(request: Request):
            key = request.path_params["key"]
            handler = page.ajax_get.get(key)
            if handler is None:
                raise HTTPException(404, "no GET handler for %r" % key)
            return await web._handle(handler, dict(request.query_params))

        async def ajax_post(request: Request):
            key = request.path_params["key"]
            handler = page.ajax_post.get(key)
            if handler is None:
                raise HTTPException(404, "no POST handler for %r" % key)
            return await web._handle(handler, await _body(request))

        # Production routes skip FastAPI's per-request dependency solving:
        # every endpoint reads its request itself.
        add = self.app.add_route if self.production else self.app.add_api_route
        add(mount or "/", content, methods=["GET"])
        add(mount or "/", process, methods=["POST"])
        add(mount + "/{key:path}", ajax_get, methods=["GET"])
        add(mount + "/{key:path}", ajax_post, methods=["POST"])

    async def _handle(self, fn, kwargs):
        try:
            kwargs = self.arguments.check(fn, kwargs)
        except ArgumentError as error:
            return responses.refused(error)
        return self._respond(await _call(fn, kwargs))

    def _respond(self, result):
        if isinstance(result, StreamingResponse):
            return StreamUntilStop(result, self.stop)
        return self.respond(result)

    def run(self, host="127.0.0.1", port=8000, debug=False):
        """Serve the pages on host:port until interrupted (blocks)."""
        import uvicorn

        log_level = "debug" if debug else "info"
        settings = uvicorn_settings(self.production)
        if self.disable_serving and self.serving_url:
            if frontend.run_with_frontend(self, host, port, log_level, settings):
                return
            print("Pages served by the frontend at %s" % self.serving_url)
        uvicorn.run(self.app, host=host, port=port, log_level=log_level, **settings)
