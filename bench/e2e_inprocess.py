"""The web host's own cost per request, in process: no server, no network.

    python bench/e2e_inprocess.py [--path /] [--requests 20000] [--profile] [APP ...]

Calls the ASGI application directly with a fixed GET scope, after its
lifespan start-up, and prints the process CPU time per request (and per
body chunk, for a stream). The applications (default: all three):

- ``starlette``: the hand-written Starlette app of bench/e2e_server.py;
- ``prod``: production mode's application (``corvane.merrow.production_app``);
- ``prod-on-starlette``: production's own routes and endpoints, unchanged,
  on a Starlette application without the host's middleware (the error
  guard, the front end's navigations): what that middleware costs.

``--profile`` adds cProfile's top functions by own time. What the
difference between two lines shows is the cost of the layers between them;
bench/e2e.py measures the same under uvicorn and wrk.
"""

import argparse
import asyncio
import cProfile
import os
import pstats
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples", "demo"))
os.environ.setdefault("CORVANE_PAGES", "e2e_server:pages")
warnings.simplefilter("ignore", DeprecationWarning)

DOC_ROUTES = ("/openapi.json", "/docs", "/docs/oauth2-redirect", "/redoc")


def make(name):
    if name == "starlette":
        import e2e_server

        return e2e_server.starlette_app()
    from corvane.merrow import production_app

    if name == "prod":
        return production_app()
    import e2e_server
    from fastapi.exception_handlers import http_exception_handler
    from starlette.applications import Starlette
    from starlette.exceptions import HTTPException

    from corvane.merrow import Web

    web = Web(e2e_server.pages(), use_socketio_support=True, production=True)
    routes = [r for r in web.app.routes if getattr(r, "path", "") not in DOC_ROUTES]
    # FastAPI's JSON answer for HTTPException, as production gives it
    return Starlette(routes=routes, lifespan=web._lifespan, exception_handlers={HTTPException: http_exception_handler})


async def serve(app, path, requests, profile):
    path, _, query = path.partition("?")
    scope = {
        "type": "http",
        "asgi": {"version": "3.0"},
        "http_version": "1.1",
        "method": "GET",
        "scheme": "http",
        "path": path,
        "raw_path": path.encode(),
        "query_string": query.encode(),
        "root_path": "",
        "headers": [(b"host", b"127.0.0.1")],
        "client": ("127.0.0.1", 1),
        "server": ("127.0.0.1", 80),
    }
    chunks = 0

    async def receive():  # the client never leaves
        return await asyncio.get_running_loop().create_future()

    async def send(message):
        nonlocal chunks
        chunks += bool(message.get("body"))

    async def run(n):
        for _ in range(n):
            await app(dict(scope), receive, send)

    events = asyncio.Queue()
    await events.put({"type": "lifespan.startup"})
    sent = []

    async def lifespan_send(message):
        sent.append(message)

    lifespan = asyncio.ensure_future(app({"type": "lifespan", "asgi": {"version": "3.0"}}, events.get, lifespan_send))
    while not sent:
        await asyncio.sleep(0)
    await run(max(1, requests // 100))  # warm up
    chunks = 0
    t0 = time.process_time()
    await run(requests)
    seconds = time.process_time() - t0
    per_request = chunks / requests
    stats = None
    if profile:
        profiler = cProfile.Profile()
        profiler.enable()
        await run(requests)
        profiler.disable()
        stats = pstats.Stats(profiler)
    await events.put({"type": "lifespan.shutdown"})
    await lifespan
    return seconds / requests, per_request, stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("apps", nargs="*", default=["starlette", "prod", "prod-on-starlette"])
    parser.add_argument("--path", default="/")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    for name in args.apps:
        seconds, chunks, stats = asyncio.run(serve(make(name), args.path, args.requests, args.profile))
        print(
            "%-18s GET %s: %.1f us per request, %.0f body chunks, %.2f us per chunk"
            % (name, args.path, seconds * 1e6, chunks, seconds / max(chunks, 1) * 1e6)
        )
        if stats:
            stats.sort_stats("tottime").print_stats(15)


if __name__ == "__main__":
    main()
