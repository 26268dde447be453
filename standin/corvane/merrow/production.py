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
  a lock whose holder died is freed only when it expires.
"""

import importlib
import os

from .settings import PAGES_ENV, REDIS_URL_ENV, uvicorn_settings
from .web import Web


def _pages_from(import_string):
    module_name, _, name = import_string.partition(":")
    if not module_name or not name:
        raise ValueError("pages must be given as 'module:name', not %r" % import_string)
    pages = getattr(importlib.import_module(module_name), name)
    return pages() if callable(pages) else pages


def production_app():
    """uvicorn factory: the production application of the pages named by
    ``CORVANE_PAGES``, on the Redis of ``CORVANE_REDIS_URL``.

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
        else Web(pages, use_socketio_support=True, redis_url=os.environ.get(REDIS_URL_ENV), production=True)
    )
    return web.app


def serve(pages, *, host="127.0.0.1", port=8000, workers=1, redis_url=None, app_dir=None, log_level="info"):
    """Serve the pages named by the import string ``pages`` ("module:name",
    a page mapping or a function returning one) in production mode, in
    ``workers`` uvicorn processes sharing the Redis at ``redis_url``. Blocks
    until the server stops (SIGINT or SIGTERM; SIGHUP replaces the workers).

    ``app_dir`` is put first on the import path, as uvicorn's ``--app-dir``.
    """
    import uvicorn

    redis_url = redis_url or os.environ.get(REDIS_URL_ENV)
    if workers > 1 and not redis_url:
        raise ValueError("several workers share their clients and locks through Redis: give redis_url")
    os.environ[PAGES_ENV] = pages
    if redis_url:
        os.environ[REDIS_URL_ENV] = redis_url
    uvicorn.run(
        "corvane.merrow:production_app",
        factory=True,
        host=host,
        port=port,
        workers=workers,
        app_dir=app_dir,
        log_level=log_level,
        **uvicorn_settings(production=True),
    )
