"""The web host's application: pages, their routes and integrations."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import inspect
import logging
import os
from typing import TYPE_CHECKING, Any, AsyncGenerator, Awaitable, Callable, Dict, List, Mapping, Optional, Sequence

from fastapi import FastAPI, HTTPException, Request
from fastapi.exception_handlers import http_exception_handler
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from . import bodies, frontend, responses
from .arguments import ArgumentError, Checkers
from .connections import REDIS_OPTIONS_ENV, RedisTimeouts, socketio_manager, unavailable, values_client
from .deadlines import check_request_timeout
from .guard import ErrorGuard
from .headers import NoSniff
from .origins import CrossSiteGuard, OriginRule
from .settings import (
    HEALTH_PATH,
    MAX_BODY_SIZE,
    READY_PATH,
    REDIS_URL_ENV,
    REQUEST_TIMEOUT,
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

#: /readyz's reasons: Redis does not answer, or answers but the SocketIO
#: fan-out is not subscribed on it.
REDIS_UNAVAILABLE = "Redis unavailable"
NOT_LISTENING = "SocketIO fan-out not subscribed"
#: What the health paths answer to.
HEALTH_METHODS = ("GET", "HEAD")
_ALL_METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"]
#: The loggers of python-socketio and python-engineio.
_SOCKETIO_LOGGERS = ("socketio.server", "engineio.server")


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
        request_timeout: float = REQUEST_TIMEOUT,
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
        self.max_body_size = check_max_body_size(max_body_size)
        self.request_timeout = check_request_timeout(request_timeout)
        #: who may talk to the host, over HTTP and SocketIO alike
        self.origins = OriginRule(self.cors_origins if enable_cors else ())
        self._redis_down = False  # /readyz logs a change of Redis's state once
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
        # inside CORS, which answers the preflights of the origins it allows
        self.app.add_middleware(CrossSiteGuard, rule=self.origins)
        if enable_cors:
            from fastapi.middleware.cors import CORSMiddleware

            self.app.add_middleware(
                CORSMiddleware,
                allow_origins=self.origins.cross_origins,
                allow_credentials=True,
                allow_methods=["*"],
                allow_headers=["*"],
            )

        if use_socketio_support:
            self.sio = self._socketio()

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
        # outermost: every answer, the front end's and SocketIO's included
        self.app.add_middleware(NoSniff)

    def _socketio(self) -> Optional[socketio.AsyncServer]:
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
        # Starlette hands a mounted app the full request path, so the
        # SocketIO path includes the mount point: /ws/socket.io/. Its
        # origins are the host's: python-engineio asks the rule about each
        # handshake that carries an Origin (an empty list would admit any).
        # (fastapi-socketio's annotations are narrower than what it takes: it
        # only mounts onto the app, and python-engineio takes a callable)
        SocketManager(
            self.app,  # pyright: ignore[reportArgumentType]
            mount_location=SOCKETIO_MOUNT,
            socketio_path=SOCKETIO_PATH.lstrip("/"),
            cors_allowed_origins=self.origins.allows_socketio,  # pyright: ignore[reportArgumentType]
            **options,
        )
        server: socketio.AsyncServer = getattr(self.app, "sio")  # noqa: B009 (set by SocketManager)
        _one_line_logs()
        return server

    @contextlib.asynccontextmanager
    async def _lifespan(self, app: Starlette) -> AsyncGenerator[None, None]:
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
        manager: Any = getattr(server, "manager", None)
        if server is not None and not server.manager_initialized:
            server.manager_initialized = True
            manager.initialize()
        listening: Optional[asyncio.Event] = getattr(manager, "listening", None)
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
        manager: Any = getattr(self.sio, "manager", None)
        listening: Optional[asyncio.Event] = getattr(manager, "listening", None)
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
                if not web._redis_down:  # a health check asks every second: the log says it once
                    logger.warning("readiness: Redis unavailable: %s", exc)
                web._redis_down = True
                return JSONResponse({"status": "unavailable", "redis": REDIS_UNAVAILABLE}, status_code=503)
            if web._redis_down:
                logger.info("readiness: Redis answers again")
                web._redis_down = False
            if not web._fans_out():
                # Redis answers, but this worker's clients would miss what
                # the other workers send them
                return JSONResponse({"status": "unavailable", "redis": NOT_LISTENING}, status_code=503)
            return JSONResponse({"status": "ready", "redis": "ok"})

        for path, endpoint in ((HEALTH_PATH, healthz), (READY_PATH, readyz)):
            self.app.router.routes.append(host_route(path, endpoint, HEALTH_METHODS))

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
            return await web._submit(page.process, request)

        # the 404s name no path: an error text repeats nothing a client sent
        async def ajax_get(request: Request) -> Response:
            handler = page.ajax_get.get(request.path_params["key"])
            if handler is None:
                raise HTTPException(404, "no GET handler at this path")
            return await web._handle(handler, dict(request.query_params))

        async def ajax_post(request: Request) -> Response:
            handler = page.ajax_post.get(request.path_params["key"])
            if handler is None:
                raise HTTPException(404, "no POST handler at this path")
            return await web._submit(handler, request)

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

    async def _submit(self, fn: Callable[..., Any], request: Request) -> Response:
        """``fn`` called with the request's body (see bodies.py)."""
        try:
            kwargs, form = await bodies.read_arguments(request, self.max_body_size)
        except bodies.Refused as refused:
            return refused.response
        try:
            return await self._handle(fn, kwargs)
        finally:
            if form is not None:  # its files: closed once the handler is done with them
                await form.close()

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
        settings = uvicorn_settings(self.production, self.request_timeout)
        if self.disable_serving and self.serving_url:
            if frontend.run_with_frontend(self, host, port, log_level, settings):
                return
            print("Pages served by the frontend at %s" % self.serving_url)
        uvicorn.run(self.app, host=host, port=port, log_level=log_level, **settings)


def host_route(path: str, endpoint: Callable[[Request], Awaitable[Response]], methods: Sequence[str]) -> Route:
    """A route of the host's own that answers every method: 405 for those
    it does not take. (A route of some methods only would leave the others
    to the root page's catch-all, a 404 that says nothing of the path.)"""

    async def answer(request: Request) -> Response:
        if request.method not in methods:
            allow = ", ".join(methods)
            return JSONResponse({"detail": "Method Not Allowed"}, status_code=405, headers={"allow": allow})
        return await endpoint(request)

    # every method the pages' routes take, so that none of them is left to the catch-all
    return Route(path, answer, methods=_ALL_METHODS, include_in_schema=False)


def check_max_body_size(value: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 1:
        raise ValueError("max_body_size must be a positive whole number of bytes, not %r" % (value,))
    return value


class _OneLine(logging.Filter):
    """A record of python-socketio or python-engineio in one line: a
    malformed packet is the client's mistake, not a traceback per packet."""

    def filter(self, record: logging.LogRecord) -> bool:
        if record.exc_info and record.exc_info[1] is not None:
            error = record.exc_info[1]
            record.msg = "%s (%s: %s)" % (record.getMessage(), type(error).__name__, error)
            record.args = ()
            record.exc_info = None
            record.exc_text = None
        return True


def _one_line_logs() -> None:
    for name in _SOCKETIO_LOGGERS:
        log = logging.getLogger(name)
        if not any(isinstance(f, _OneLine) for f in log.filters):
            log.addFilter(_OneLine())
