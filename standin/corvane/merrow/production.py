"""Production mode: pages served by several uvicorn worker processes.

Each worker is a process of its own with its own pages, so a worker makes
its pages itself, from an import string: ``serve`` hands the string to the
workers through the environment (``CORVANE_PAGES``) and uvicorn calls
``production_app`` in each one. The same works without ``serve``:

    CORVANE_PAGES=app:pages CORVANE_REDIS_URL=redis://host:6379/0 \\
        uvicorn --factory corvane.merrow:production_app --workers 4

What the workers share lives in one Redis: SocketIO's sends (python-socketio's
Redis manager), page locks and values. A deployment needs:

- one Redis for all workers (``redis_url``);
- SocketIO clients on the WebSocket transport, or sticky sessions in front
  of the workers when long-polling is allowed: a polling client's requests
  must all reach the worker that holds its session (python-socketio's rule);
- for locks: a lock's ``timeout`` longer than the work done under it, since
  a lock whose holder died is freed only when it expires, and a lock is a
  lease that expires under a slow holder too.

The command line ``python -m corvane.merrow`` calls ``serve``; several hosts
behind a load balancer: docs/deploy.md.
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable, Mapping, Optional, Union, cast

from starlette.types import ASGIApp

from .connections import REDIS_OPTIONS_ENV, RedisTimeouts
from .deadlines import check_request_timeout
from .settings import (
    MAX_BODY_SIZE,
    MAX_BODY_SIZE_ENV,
    PAGES_ENV,
    REDIS_URL_ENV,
    REQUEST_TIMEOUT,
    uvicorn_settings,
)
from .web import Web, check_max_body_size

#: What the import string may name: a page mapping, a ``Web``, or a function
#: returning either.
Pages = Union[Mapping[str, Any], Web, Callable[[], Union[Mapping[str, Any], Web]]]

LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")


class AppError(ValueError):
    """The import string names nothing that can be served; the message is one line."""


def _pages_from(import_string: str) -> Union[Mapping[str, Any], Web]:
    """What the import string names: a page mapping or a ``Web`` (a
    function's result included), or AppError saying in one line why not."""
    module_name, _, name = import_string.partition(":")
    if not module_name or not name:
        raise AppError("pages must be given as 'module:name', not %r" % import_string)
    try:
        module = importlib.import_module(module_name)
    except Exception as exc:  # anything the module's import raises: the author's mistake
        raise AppError("cannot import %r: %s: %s" % (module_name, type(exc).__name__, exc)) from exc
    try:
        pages: object = getattr(module, name)
    except AttributeError:
        raise AppError("module %r has no attribute %r" % (module_name, name)) from None
    if callable(pages) and not isinstance(pages, (Mapping, Web)):
        try:
            pages = pages()
        except Exception as exc:
            raise AppError("%s() failed: %s: %s" % (import_string, type(exc).__name__, exc)) from exc
    kind = type(pages).__name__  # pyright: ignore[reportUnknownArgumentType] (any object at all)
    if isinstance(pages, Web):
        return pages
    mounts = list(cast(Mapping[object, object], pages)) if isinstance(pages, Mapping) else []
    if not mounts or not all(isinstance(mount, str) for mount in mounts):
        raise AppError("%s is a %s, not a page mapping, a Web, or a function returning one" % (import_string, kind))
    return cast(Mapping[str, Any], pages)


def check_app(import_string: str, app_dir: Optional[str] = None) -> None:
    """Import the pages once, here, before any server starts: AppError for
    an import string that would make every worker fail (and uvicorn start
    it again, and again)."""
    if app_dir is not None:
        path = os.path.abspath(app_dir)
        if path not in sys.path:
            sys.path.insert(0, path)
    _pages_from(import_string)


def check_redis_url(url: Optional[str]) -> None:
    """AppError for a Redis URL that redis-py cannot take (nothing is connected)."""
    if not url:
        return
    try:
        import redis.asyncio
    except ImportError:
        raise AppError("a Redis URL is given but redis-py is not installed") from None
    try:
        redis.asyncio.ConnectionPool.from_url(url)  # pyright: ignore[reportUnknownMemberType]
    except Exception as exc:  # its message names the URL's fault, never a password
        raise AppError("bad Redis URL: %s" % exc) from None


def production_app() -> ASGIApp:
    """uvicorn factory: the production application of the pages named by
    ``CORVANE_PAGES``, on the Redis of ``CORVANE_REDIS_URL`` (with the
    timeouts of ``CORVANE_REDIS_OPTIONS``, which ``serve`` sets).

    The import string may also name a function returning a ``Web``, for
    settings of one's own (CORS, for instance).
    """
    try:
        import_string = os.environ[PAGES_ENV]
    except KeyError:
        raise RuntimeError("set %s to the pages to serve ('module:name')" % PAGES_ENV) from None
    pages = _pages_from(import_string)
    web = (
        pages
        if isinstance(pages, Web)
        else Web(
            pages,
            use_socketio_support=True,
            redis_url=os.environ.get(REDIS_URL_ENV),
            production=True,
            max_body_size=int(os.environ.get(MAX_BODY_SIZE_ENV) or MAX_BODY_SIZE),
        )
    )
    return web.app


def check_serve_options(workers: int, port: int, log_level: str) -> None:
    """ValueError for settings no server can run with."""
    if not isinstance(workers, int) or isinstance(workers, bool) or workers < 1:
        raise ValueError("workers must be a whole number of at least 1, not %r" % (workers,))
    if not isinstance(port, int) or isinstance(port, bool) or not 0 <= port <= 65535:
        raise ValueError("port must be from 0 to 65535, not %r" % (port,))
    if log_level not in LOG_LEVELS:
        raise ValueError("log_level must be one of %s, not %r" % (", ".join(LOG_LEVELS), log_level))


def serve(
    pages: str,
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    workers: int = 1,
    redis_url: Optional[str] = None,
    app_dir: Optional[str] = None,
    log_level: str = "info",
    redis_timeouts: Optional[RedisTimeouts] = None,
    max_body_size: int = MAX_BODY_SIZE,
    request_timeout: float = REQUEST_TIMEOUT,
) -> None:
    """Serve the pages named by the import string ``pages`` ("module:name",
    a page mapping, a ``Web`` or a function returning one) in production
    mode, in ``workers`` uvicorn processes sharing the Redis at
    ``redis_url``. Blocks until the server stops (SIGINT or SIGTERM; SIGHUP
    replaces the workers).

    ``app_dir`` is put first on the import path, as uvicorn's ``--app-dir``;
    ``redis_timeouts`` bounds every Redis call of the workers (see
    ``RedisTimeouts``); ``max_body_size`` bounds each request's body (bytes)
    for pages given as a mapping (a ``Web`` brings its own), and a client
    that takes longer than ``request_timeout`` seconds to send a request's
    headers, or its body, is cut.

    The pages are imported here once before anything starts: an import
    string that names nothing to serve, or a Redis URL that is none, raises
    ``AppError`` (a ValueError) instead of failing in every worker.
    """
    import uvicorn

    check_serve_options(workers, port, log_level)
    check_max_body_size(max_body_size)
    check_request_timeout(request_timeout)
    redis_url = redis_url or os.environ.get(REDIS_URL_ENV)
    if workers > 1 and not redis_url:
        raise ValueError("several workers share their clients and locks through Redis: give redis_url")
    check_redis_url(redis_url)
    if redis_url:
        os.environ[REDIS_URL_ENV] = redis_url  # the pages may read it as they are made
    check_app(pages, app_dir)
    os.environ[PAGES_ENV] = pages
    os.environ[MAX_BODY_SIZE_ENV] = str(max_body_size)
    if redis_timeouts is not None:
        os.environ[REDIS_OPTIONS_ENV] = redis_timeouts.to_env()
    uvicorn.run(
        "corvane.merrow:production_app",
        factory=True,
        host=host,
        port=port,
        workers=workers,
        app_dir=app_dir,
        log_level=log_level,
        **uvicorn_settings(production=True, request_timeout=request_timeout),
    )
