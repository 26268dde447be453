"""The web host's application: pages, their routes and integrations."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import inspect
import json
import logging
import os
from typing import TYPE_CHECKING, Any, AsyncIterator, Awaitable, Callable, Dict, List, Mapping, Optional, Sequence

from fastapi import FastAPI, HTTPException, Request
from fastapi.exception_handlers import http_exception_handler
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from . import frontend, responses
from .arguments import ArgumentError, Checkers
from .connections import REDIS_OPTIONS_ENV, RedisTimeouts, socketio_manager, unavailable, values_client
from .guard import ErrorGuard
from .settings import (
    DRAIN_FACTOR,
    HEALTH_PATH,
    MAX_BODY_SIZE,
    READY_PATH,
    REDIS_URL_ENV,
    RESERVED_MOUNTS,
    SOCKETIO_MOUNT,
    SOCKETIO_PATH,
    uvicorn_settings,
)
from .stopping import ServerStop, StreamUntilStop

# the server's error log, where uvicorn writes its own
logger = logging.getLogger("uvicorn.error")

if TYPE_CHECKING:
    import redis.asyncio
    import socketio

    from corvane.lanthorn import AsyncPage

#: Starlette 0.40 and later bound each part of a multipart body.
_FORM_PART_LIMIT = "max_part_size" in inspect.signature(Request.form).parameters
#: /readyz's reason while the SocketIO fan-out is not subscribed on Redis.
NOT_LISTENING = "SocketIO fan-out not subscribed"
#: Hosts of the loopback interface that a browser may name in an origin.
_LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "[::1]")


def _runs_in_thread(fn: Callable[..., Any]) -> bool:
    """True for a plain ``def`` (function, method or partial of one): it may
    block, so it runs in the threadpool, as Starlette runs ``def`` endpoints.
    Coroutine functions and native callables run in the event loop."""
    while isinstance(fn, functools.partial):
        fn = fn.func
    target = inspect.unwrap(getattr(fn, "__func__", fn))
    if not inspect.isfunction(target):
        call = type(fn).__call__  # a callable object: its method decides
        target = getattr(call, "__func__", call)
        if not inspect.isfunction(target):
            return False
    return not (inspect.iscoroutinefunction(target) or inspect.isasyncgenfunction(target))


def widened_origins(origins: Sequence[str]) -> List[str]:
    """``origins`` plus, for each loopback origin, the same port on the other
    names of the loopback host: a browser at http://localhost:5173 sends that
    origin even when the server was told http://127.0.0.1:5173."""
    result = list(origins)
    for origin in origins:
        scheme, sep, rest = origin.partition("://")
        for host in _LOOPBACK_HOSTS:
            if sep and (rest == host or rest.startswith(host + ":")):
                port = rest[len(host) :]
                for other in _LOOPBACK_HOSTS:
                    widened = "%s://%s%s" % (scheme, other, port)
                    if widened not in result:
                        result.append(widened)
    return result


def _base_process() -> Any:
    from corvane.lanthorn import AsyncPage

    return AsyncPage.process


class Web:
    """An application serving ``pages``, a dict from mount path to page: a
    FastAPI application, in production a Starlette one (the same answers)."""

    def __init__(
        self,
        pages: Mapping[str, AsyncPage],
        *,
        use_socketio_support: bool = False,
        enable_cors: bool = False,
        disable_serving: bool = False,
        serving_url: Optional[str] = None,
        cors_origins: Optional[Sequence[str]] = None,
        redis_url: Optional[str] = None,
        production: bool = False,
        redis_timeouts: Optional[RedisTimeouts] = None,
        max_body_size: int = MAX_BODY_SIZE,
    ) -> None:
        self.pages: Dict[str, AsyncPage] = dict(pages)
        for mount in self.pages:
            if mount.strip("/").split("/", 1)[0] in RESERVED_MOUNTS:
                raise ValueError(
                    "mount path %r is reserved by the web host (%s)" % (mount, ", ".join(sorted(RESERVED_MOUNTS)))
                )
        self.disable_serving = disable_serving
        self.serving_url = serving_url
        self.cors_origins: List[str] = list(cors_origins or [])
        self.production = production
        self.redis_url: Optional[str] = redis_url or os.environ.get(REDIS_URL_ENV) or None
        self.redis_timeouts = redis_timeouts or RedisTimeouts.from_env(os.environ.get(REDIS_OPTIONS_ENV))
        self.max_body_size = max_body_size
        self.stop = ServerStop()
        self.arguments = Checkers()
        self._in_thread: Dict[Any, bool] = {}
        self.respond: Callable[[Any], Response] = responses.events_first if production else responses.generic
        self.app: Starlette
        if production:
            # Starlette's application and router: every endpoint reads its
            # request itself, so FastAPI's layers (dependency solving,
            # telemetry, its own router) would only cost time per request.
            # HTTPExceptions answer with FastAPI's JSON body all the same.
            # keyed by Starlette's class: the router's own 404s and 405s are of it
            handlers: Dict[Any, Any] = {StarletteHTTPException: http_exception_handler}
            self.app = Starlette(lifespan=self._lifespan, exception_handlers=handlers)
        else:
            # no /docs, /redoc or /openapi.json: the pages' routes take any
            # arguments, which a generated schema would not describe
            self.app = FastAPI(lifespan=self._lifespan, docs_url=None, redoc_url=None, openapi_url=None)
        self.sio: Optional[socketio.AsyncServer] = None
        self.shares_clients = False  # SocketIO sends go through Redis to every worker

        # inside Starlette's own error middleware, outside CORS: a failed
        # request still gets its CORS headers
        self.app.add_middleware(ErrorGuard)
        if enable_cors:
            from fastapi.middleware.cors import CORSMiddleware

            self.app.add_middleware(
                CORSMiddleware,
                allow_origins=widened_origins(self.cors_origins),
                allow_credentials=True,
                allow_methods=["*"],
                allow_headers=["*"],
            )

        if use_socketio_support:
            self.sio = self._socketio(enable_cors)

        self.cache: Optional[redis.asyncio.Redis] = None
        if self.redis_url:
            self.cache = values_client(self.redis_url, self.redis_timeouts)

        self._add_health_routes()
        frontend.install(self)
        self._exact_routes = 0  # production: the mounts' own routes, first of all
        # Longer mount paths first: the root's "/{key:path}" must not answer
        # for a page mounted at "clock", whatever the order of the mapping.
        for mount, page in sorted(self.pages.items(), key=lambda item: -len(item[0].strip("/"))):
            if self.sio is not None:
                page.io = self.sio
            if self.cache is not None:
                page.cache = self.cache
            self._add_routes(mount, page)

    def _socketio(self, enable_cors: bool) -> Optional[socketio.AsyncServer]:
        try:
            from fastapi_socketio import SocketManager
        except ImportError:
            print("fastapi-socketio not installed: serving without SocketIO")
            return None
        options: Dict[str, Any] = {}
        if self.production and self.redis_url:
            # every worker publishes its sends on this Redis and delivers the
            # ones meant for its own clients
            options["client_manager"] = socketio_manager(self.redis_url, self.redis_timeouts)
            self.shares_clients = True
        origins = widened_origins(self.cors_origins) if enable_cors else []
        # Starlette hands a mounted app the full request path, so the
        # SocketIO path includes the mount point: /ws/socket.io/
        SocketManager(
            self.app,
            mount_location=SOCKETIO_MOUNT,
            socketio_path=SOCKETIO_PATH.lstrip("/"),
            cors_allowed_origins=origins,
            **options,
        )
        server: socketio.AsyncServer = getattr(self.app, "sio")  # noqa: B009 (set by SocketManager)
        return server

    @contextlib.asynccontextmanager
    async def _lifespan(self, app: Starlette) -> AsyncIterator[None]:
        self.stop.started()
        if self.shares_clients:
            await self._listen_to_other_workers()
        try:
            yield
        finally:
            self.stop.finished()
            if self.cache is not None:
                await self.cache.aclose()

    async def _listen_to_other_workers(self) -> None:
        # python-socketio starts its manager (the Redis listener) when the
        # first client connects, so that client could miss what other workers
        # send it meanwhile: start it with the worker instead, and take
        # requests once it has subscribed (or, with Redis unreachable, after
        # as long as a request would wait for Redis; /readyz says which).
        server = self.sio
        if server is not None and not server.manager_initialized:
            server.manager_initialized = True
            server.manager.initialize()
        listening: Optional[asyncio.Event] = getattr(server.manager, "listening", None) if server else None
        if listening is not None:
            try:
                await asyncio.wait_for(listening.wait(), self.redis_timeouts.bound)
            except asyncio.TimeoutError:
                logger.warning("SocketIO fan-out not subscribed yet: serving without it until Redis answers")

    def _fans_out(self) -> bool:
        """True unless this worker's clients would miss what the other
        workers send them: its Redis listener (production with SocketIO over
        Redis) is not subscribed, or not started."""
        if not self.shares_clients or self.sio is None:
            return True
        listening: Optional[asyncio.Event] = getattr(self.sio.manager, "listening", None)
        return listening is not None and listening.is_set()

    def _add_health_routes(self) -> None:
        web = self

        async def healthz(request: Request) -> Response:
            return JSONResponse({"status": "ok"})

        async def readyz(request: Request) -> Response:
            if web.cache is None:
                return JSONResponse({"status": "ready", "redis": None})
            try:
                await web.cache.ping()  # type: ignore[misc]  # redis-py types ping for both clients
            except Exception as exc:
                if not unavailable(exc):
                    raise
                return JSONResponse({"status": "unavailable", "redis": str(exc)}, status_code=503)
            if not web._fans_out():
                # Redis answers, but this worker's clients would miss what
                # the other workers send them
                return JSONResponse({"status": "unavailable", "redis": NOT_LISTENING}, status_code=503)
            return JSONResponse({"status": "ready", "redis": "ok"})

        for path, endpoint in ((HEALTH_PATH, healthz), (READY_PATH, readyz)):
            self.app.router.routes.append(Route(path, endpoint, methods=["GET", "HEAD"], include_in_schema=False))

    def _add_routes(self, mount: str, page: AsyncPage) -> None:
        mount = "/" + mount.strip("/") if mount.strip("/") else ""
        web = self

        async def content(request: Request) -> Response:
            # most requests carry no query: no QueryParams to build for them
            kwargs: Dict[str, Any] = dict(request.query_params) if request.scope["query_string"] else {}
            try:
                kwargs = web.arguments.check(page.get_content, kwargs)
            except ArgumentError as error:
                return responses.refused(error)
            result: Any = await (page.get_compiled_events(**kwargs) if page.is_compiled else page.get_content(**kwargs))
            return web._respond(result)

        # The runtime's own process() only raises NotImplementedError: a page
        # that does not override it takes no submissions.
        takes_submissions = getattr(type(page), "process", None) is not _base_process()

        async def process(request: Request) -> Response:
            if not takes_submissions:
                raise HTTPException(405, "this page takes no submissions", {"allow": "GET"})
            return await web._handle(page.process, await web._body(request))

        async def ajax_get(request: Request) -> Response:
            key = request.path_params["key"]
            handler = page.ajax_get.get(key)
            if handler is None:
                raise HTTPException(404, "no GET handler for %r" % key)
            return await web._handle(handler, dict(request.query_params))

        async def ajax_post(request: Request) -> Response:
            key = request.path_params["key"]
            handler = page.ajax_post.get(key)
            if handler is None:
                raise HTTPException(404, "no POST handler for %r" % key)
            return await web._handle(handler, await web._body(request))

        # the mount's own path, then any path below it
        own = [(mount or "/", content, "GET"), (mount or "/", process, "POST")]
        below = [(mount + "/{key:path}", ajax_get, "GET"), (mount + "/{key:path}", ajax_post, "POST")]
        if not self.production:
            assert isinstance(self.app, FastAPI)  # the development host's
            for path, endpoint, method in own + below:
                self.app.add_api_route(path, endpoint, methods=[method])
            return
        routes = self.app.router.routes
        # A mount's own path matches no other route (reserved paths are no
        # mounts), so it goes first: the router tries fewer routes for the
        # pages' content. The AJAX routes match any path below their mount
        # and stay after the host's own routes.
        first = self._exact_routes
        routes[first:first] = [Route(path, endpoint, methods=[method]) for path, endpoint, method in own]
        self._exact_routes += len(own)
        routes.extend(Route(path, endpoint, methods=[method]) for path, endpoint, method in below)

    async def _body(self, request: Request) -> Dict[str, Any]:
        """The request body as a dict: JSON, or form fields. 413 above
        ``max_body_size``, 400 for what is not a JSON object (too deep for the
        decoder included)."""
        length = request.headers.get("content-length")
        if length is not None and length.isdigit() and int(length) > self.max_body_size:
            await self._refuse_large(request, int(length))
        content_type = request.headers.get("content-type", "")
        if content_type.startswith(("application/x-www-form-urlencoded", "multipart/form-data")):
            form = await (request.form(max_part_size=self.max_body_size) if _FORM_PART_LIMIT else request.form())
            return dict(form)
        chunks = []
        size = 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > self.max_body_size:
                await self._refuse_large(request, None)
            chunks.append(chunk)
        raw = b"".join(chunks)
        if not raw:
            return {}
        try:
            data = json.loads(raw)
        except (ValueError, RecursionError):  # RecursionError: nested deeper than the decoder goes
            raise HTTPException(400, "body must be JSON or form data") from None
        if not isinstance(data, dict):
            raise HTTPException(400, "body must be a JSON object")
        return data

    async def _refuse_large(self, request: Request, length: Optional[int]) -> None:
        """413. A client still sending its body reads no answer from a
        connection closed under it (the unread bytes reset it), so the rest
        of a body of moderate size is read and dropped first, and the
        connection stays usable; beyond that the answer closes it."""
        detail = "body larger than %d bytes" % self.max_body_size
        drain = DRAIN_FACTOR * self.max_body_size
        if length is None or length <= drain:
            seen = 0
            async for chunk in request.stream():
                seen += len(chunk)
                if seen > drain:
                    break
            else:
                raise HTTPException(413, detail)
        raise HTTPException(413, detail, {"connection": "close"})

    async def _handle(self, fn: Callable[..., Any], kwargs: Dict[str, Any]) -> Response:
        try:
            kwargs = self.arguments.check(fn, kwargs)
        except ArgumentError as error:
            return responses.refused(error)
        result: Any = await self._call(fn, kwargs)
        return self._respond(result)

    async def _call(self, fn: Callable[..., Any], kwargs: Dict[str, Any]) -> Any:
        try:
            in_thread = self._in_thread[fn]
        except KeyError:
            in_thread = self._in_thread[fn] = _runs_in_thread(fn)
        except TypeError:  # an unhashable handler
            in_thread = _runs_in_thread(fn)
        result = await run_in_threadpool(fn, **kwargs) if in_thread else fn(**kwargs)
        if inspect.isawaitable(result):
            awaited: Awaitable[Any] = result
            result = await awaited
        return result

    def _respond(self, result: Any) -> Response:
        if isinstance(result, StreamingResponse):
            return StreamUntilStop(result, self.stop)
        return self.respond(result)

    def run(self, host: str = "127.0.0.1", port: int = 8000, debug: bool = False) -> None:
        """Serve the pages on host:port until interrupted (blocks)."""
        import uvicorn

        log_level = "debug" if debug else "info"
        settings = uvicorn_settings(self.production)
        if self.disable_serving and self.serving_url:
            if frontend.run_with_frontend(self, host, port, log_level, settings):
                return
            print("Pages served by the frontend at %s" % self.serving_url)
        uvicorn.run(self.app, host=host, port=port, log_level=log_level, **settings)
