"""The web host's command line: ``python -m corvane.merrow module:pages [options]``.

Serves the pages in production mode, as ``serve`` does, in the style of
uvicorn's command line. Bad values are usage errors (exit status 2), before
anything starts: the pages are imported once here, so an import string that
names nothing to serve, or a Redis URL that is none, is one line on
standard error, never a traceback in every worker.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, Optional, Sequence

from .connections import RedisTimeouts
from .production import LOG_LEVELS, AppError, check_app, check_redis_url, serve
from .settings import MAX_BODY_SIZE, REDIS_URL_ENV, REQUEST_TIMEOUT

PROG = "python -m corvane.merrow"

_DEFAULTS = RedisTimeouts()


def _number(kind: Callable[[str], float], low: float, high: float, what: str) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not %s" % (text, what)) from None
        if not low <= value <= high:  # also refuses nan
            raise argparse.ArgumentTypeError("%s is out of range: %s" % (text, what))
        return value

    return parse


def _whole(low: int, high: int) -> Callable[[str], int]:
    what = "a whole number from %d to %d" % (low, high)
    parse = _number(int, low, high, what)
    return lambda text: int(parse(text))


_seconds = _number(float, 1e-3, 3600.0, "a number of seconds above 0 and at most 3600")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Serve corvane pages in production mode: worker processes sharing one Redis.",
    )
    p.add_argument("pages", help="import string of the pages: 'module:name' (a page mapping, a Web, or a function)")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default: %(default)s)")
    p.add_argument("--port", type=_whole(0, 65535), default=8000, help="port to bind (default: %(default)s)")
    p.add_argument("--workers", type=_whole(1, 512), default=1, help="worker processes (default: %(default)s)")
    p.add_argument("--redis-url", default=None, help="the shared Redis (default: $CORVANE_REDIS_URL)")
    p.add_argument(
        "--redis-connect-timeout",
        type=_seconds,
        default=_DEFAULTS.connect_timeout,
        metavar="SECONDS",
        help="wait for a new Redis connection (default: %(default)s)",
    )
    p.add_argument(
        "--redis-timeout",
        type=_seconds,
        default=_DEFAULTS.timeout,
        metavar="SECONDS",
        help="wait for a Redis reply and for a free connection (default: %(default)s)",
    )
    p.add_argument(
        "--redis-health-check-interval",
        type=_seconds,
        default=_DEFAULTS.health_check_interval,
        metavar="SECONDS",
        help="ping a Redis connection idle for longer (default: %(default)s)",
    )
    p.add_argument(
        "--redis-retries",
        type=_whole(0, 10),
        default=_DEFAULTS.retries,
        help="retries after a Redis connection error (default: %(default)s)",
    )
    p.add_argument(
        "--redis-max-connections",
        type=_whole(1, 100000),
        default=_DEFAULTS.max_connections,
        help="Redis connections per worker (default: %(default)s)",
    )
    p.add_argument(
        "--max-body-size",
        type=_whole(1, 1 << 40),
        default=MAX_BODY_SIZE,
        metavar="BYTES",
        help="largest request body; larger ones get 413 (default: %(default)s)",
    )
    p.add_argument(
        "--request-timeout",
        type=_seconds,
        default=REQUEST_TIMEOUT,
        metavar="SECONDS",
        help="a client has this long to send a request's headers, and again its body (default: %(default)s)",
    )
    p.add_argument("--app-dir", default=".", help="put this folder first on the import path (default: %(default)s)")
    p.add_argument("--log-level", choices=LOG_LEVELS, default="info", help="(default: %(default)s)")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Parse the command line and serve until stopped; returns the exit status."""
    p = parser()
    args = p.parse_args(argv)
    pages: str = args.pages
    module, colon, name = pages.partition(":")
    if not (module and colon and name):
        p.error("pages must be given as 'module:name', not %r" % pages)
    if args.workers > 1 and not (args.redis_url or os.environ.get(REDIS_URL_ENV)):
        p.error("several workers share their clients and locks through Redis: give --redis-url")
    redis_url = args.redis_url or os.environ.get(REDIS_URL_ENV)
    try:
        check_redis_url(redis_url)
        check_app(pages, args.app_dir)
    except AppError as error:
        # one line: what is wrong is in it, a traceback would only hide it
        print("%s: error: %s" % (PROG, " ".join(str(error).split())), file=sys.stderr)
        sys.exit(2)  # argparse's status for a usage error
    timeouts = RedisTimeouts(
        connect_timeout=args.redis_connect_timeout,
        timeout=args.redis_timeout,
        health_check_interval=args.redis_health_check_interval,
        retries=args.redis_retries,
        max_connections=args.redis_max_connections,
    )
    serve(
        pages,
        host=args.host,
        port=args.port,
        workers=args.workers,
        redis_url=args.redis_url,
        app_dir=args.app_dir,
        log_level=args.log_level,
        redis_timeouts=timeouts,
        max_body_size=args.max_body_size,
        request_timeout=args.request_timeout,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
