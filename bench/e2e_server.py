"""The demo page served for the end-to-end benchmark (bench/e2e.py).

    python bench/e2e_server.py dev PORT               # the development host, as page.debug() builds it
    python bench/e2e_server.py prod PORT [WORKERS]    # production mode
    python bench/e2e_server.py starlette PORT [WORKERS]   # the hand-written Starlette app

The development host gets exactly the settings of ``page.debug()``, on a
port of the benchmark's choosing instead of the fixed 8008. Production mode
is the web host's production application in uvicorn's workers, without Redis
(each worker has its own SocketIO manager; nothing here is shared). The
hand-written app is what one would write with Starlette alone to serve the
same two requests of the same page, with the same SocketIO mount and the
same uvicorn settings: it answers each request with the same bytes.

Both serve the demo page with one change: its stream admits the 50,000
events that bench/e2e.py reads in one request (the demo bounds a request to
a thousand), so that the count per event is not a count per request.
"""

import os
import sys
from typing import Annotated

from pydantic import Field

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(os.path.dirname(HERE), "examples", "demo")
sys.path.insert(0, DEMO)
sys.path.insert(0, HERE)

import app  # noqa: E402  (the demo page)

#: Most events one stream request of the benchmark may ask for.
STREAM_LIMIT = 100_000


class BenchPage(app.DemoPage):
    def stream(
        self,
        count: Annotated[int, Field(ge=0, le=STREAM_LIMIT)] = 5,
        interval: Annotated[float, Field(ge=0, le=app.MAX_INTERVAL, allow_inf_nan=False)] = 0.5,
    ):
        """GET /stream: the demo's stream, with room for the benchmark's count."""
        return super().stream(count, interval)


def pages():
    """The pages both servers serve: the bench page, compiled as the demo's."""
    page = BenchPage()
    page.compile("data")
    return {"": page}


def starlette_app():
    """uvicorn factory: GET / (the compiled page's update events as their own
    JSON text) and GET /stream (the page's event stream), on Starlette's
    router, with SocketIO mounted where production mounts it."""
    import socketio
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse, Response
    from starlette.routing import Mount, Route

    from corvane.merrow.settings import SOCKETIO_MOUNT, SOCKETIO_PATH

    page = pages()[""]
    sio = socketio.AsyncServer(async_mode="asgi", cors_allowed_origins=[])
    page.io = sio

    async def content(request):
        events = await page.get_compiled_events(**request.query_params)
        return Response("[" + ",".join([e.to_json() for e in events]) + "]", media_type="application/json")

    async def stream(request):
        query = request.query_params
        try:
            count, interval = int(query.get("count", 5)), float(query.get("interval", 0.5))
        except ValueError:
            return PlainTextResponse("count and interval are numbers", status_code=422)
        return page.stream(count, interval)

    routes = [
        Mount(SOCKETIO_MOUNT, socketio.ASGIApp(sio, socketio_path=SOCKETIO_PATH.lstrip("/"))),
        Route("/", content, methods=["GET"]),
        Route("/stream", stream, methods=["GET"]),
    ]
    return Starlette(routes=routes)


def development(port):
    from corvane.merrow import Web

    origins = ["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"]
    Web(
        pages(),
        use_socketio_support=True,
        enable_cors=True,
        disable_serving=True,
        serving_url="http://127.0.0.1:5173",
        cors_origins=origins,
    ).run(host="127.0.0.1", port=port, debug=False)


def uvicorn_workers(factory, port, workers):
    import uvicorn

    from corvane.merrow.settings import PAGES_ENV, uvicorn_settings

    os.environ[PAGES_ENV] = "e2e_server:pages"
    os.environ["PYTHONPATH"] = os.pathsep.join([DEMO, HERE, os.environ.get("PYTHONPATH", "")])
    uvicorn.run(
        factory,
        factory=True,
        host="127.0.0.1",
        port=port,
        workers=workers,
        log_level="warning",
        **uvicorn_settings(production=True),
    )


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    if mode == "dev":
        development(port)
    elif mode == "prod":
        uvicorn_workers("corvane.merrow:production_app", port, workers)
    else:
        uvicorn_workers("e2e_server:starlette_app", port, workers)
