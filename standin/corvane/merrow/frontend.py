"""The web host's front end: the page a browser shows for a mount.

The front end is plain HTML, CSS and JavaScript from ``static/`` (no build
step). A browser that navigates to a mount path (its ``Accept`` header
prefers ``text/html`` over JSON) gets the page document; every other client
(``fetch``, curl, the SocketIO client) keeps getting the JSON content, so
the JSON routes stay as they are. The script then reads what the host
offers:

- ``GET /_corvane/layout?mount=<mount>``: the root card's generated content
  (for a compiled page, what compilation generated once), whether the page is
  compiled, and where SocketIO listens;
- ``GET <mount>/``: the content (a card tree, or the update events of a
  compiled page), which it applies;
- ``POST <mount>/`` and the AJAX routes, for submissions, actions and
  event streams;
- SocketIO at ``SOCKETIO_PATH``, with the socket.io v4 client that
  ``scripts/setup.sh`` extracts next to these files.

Where the front end comes from depends on the mode. Served normally
(production), the host answers navigations itself, on the page's own origin.
With ``disable_serving`` and a loopback ``serving_url`` (the development
server), ``Web.run`` serves the front end on that origin from the same
process, and navigations to the host's own origin are redirected there; the
script then talks to the host across origins, which the development CORS
origins allow.

Every document goes out with a Content-Security-Policy that allows only the
host's own scripts and styles, and the script inserts whatever a page or a
client sent as text only.
"""

from __future__ import annotations

import html
import logging
import os
import re
import socket
from functools import lru_cache
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, RedirectResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Receive, Scope, Send

from .settings import SOCKETIO_PATH

if TYPE_CHECKING:
    from .web import Web

#: Where the host's own routes of the front end live; no page route starts here.
PREFIX = "/_corvane"
STATIC_PREFIX = PREFIX + "/static/"
#: A socket.io client file to serve instead of the one next to the static files.
SOCKETIO_CLIENT_ENV = "CORVANE_SOCKETIO_CLIENT"
SOCKETIO_CLIENT = "socket.io.min.js"

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_TYPES = {
    "app.js": "text/javascript; charset=utf-8",
    "app.css": "text/css; charset=utf-8",
    "favicon.svg": "image/svg+xml",
    SOCKETIO_CLIENT: "text/javascript; charset=utf-8",
}
_LOOPBACK = {"127.0.0.1", "::1", "localhost"}
# a host header that may go into a policy: a name or address, and a port
_HOST = re.compile(r"^[A-Za-z0-9.\-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$")

log = logging.getLogger("uvicorn.error")


# -- what the browser asked for ------------------------------------------------------


def _quality(media_range: str) -> tuple[str, float]:
    kind, *params = media_range.split(";")
    q = 1.0
    for param in params:
        key, _, value = param.partition("=")
        if key.strip() == "q":
            try:
                q = float(value)
            except ValueError:
                q = 0.0
    return kind.strip().lower(), q


def wants_document(accept: str) -> bool:
    """True when an ``Accept`` header asks for HTML before JSON: a browser's
    navigation, not ``fetch``, curl or another program (``*/*`` alone counts
    as JSON)."""
    if "html" not in accept.lower():  # most requests: no media range of HTML at all
        return False
    html_q = json_q = 0.0
    for media_range in accept.split(","):
        kind, q = _quality(media_range)
        if kind in ("text/html", "application/xhtml+xml"):
            html_q = max(html_q, q)
        elif kind == "application/json":
            json_q = max(json_q, q)
    return html_q > 0 and html_q > json_q


def _header(scope: Scope, name: bytes) -> str:
    for key, value in scope.get("headers", ()):
        if key == name:
            return str(value.decode("latin-1"))
    return ""


# -- the static files and the document ---------------------------------------------


def socketio_client_path() -> str:
    return os.environ.get(SOCKETIO_CLIENT_ENV) or os.path.join(STATIC, SOCKETIO_CLIENT)


@lru_cache(maxsize=None)
def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def static_file(name: str) -> Response:
    """One of the front end's own files; anything else is a 404."""
    media_type = _TYPES.get(name)
    if media_type is None:
        return PlainTextResponse("not found", status_code=404)
    path = socketio_client_path() if name == SOCKETIO_CLIENT else os.path.join(STATIC, name)
    try:
        body = _read(path)
    except OSError:
        return PlainTextResponse("not found", status_code=404)
    return Response(
        body, media_type=media_type, headers={"Cache-Control": "no-cache", "X-Content-Type-Options": "nosniff"}
    )


def has_socketio_client() -> bool:
    return os.path.isfile(socketio_client_path())


def _origin_sources(origin: str) -> str:
    """An HTTP origin and its WebSocket twin, for connect-src."""
    parts = urlsplit(origin)
    ws = "wss" if parts.scheme == "https" else "ws"
    return "%s %s://%s" % (origin, ws, parts.netloc)


def content_security_policy(host: str, api: str) -> str:
    """Only this origin's own scripts, styles and images; connections to
    this origin (and the host's, when that is another one)."""
    connect = ["'self'"]
    if _HOST.match(host):
        connect.append("ws://%s wss://%s" % (host, host))
    if api:
        connect.append(_origin_sources(api))
    return "; ".join(
        [
            "default-src 'none'",
            "script-src 'self'",
            "style-src 'self'",
            "img-src 'self'",
            "connect-src " + " ".join(connect),
            "base-uri 'none'",
            "form-action 'none'",
            "frame-ancestors 'none'",
        ]
    )


def document(request: Request, mount: str, api: str, socketio: bool) -> Response:
    """The page document for ``mount``; ``api`` is the host's origin when it
    is not this one (empty when it is)."""
    values = {
        "mount": mount,
        "api": api,
        "socketio": SOCKETIO_PATH if socketio else "",
        "client": "1" if socketio and has_socketio_client() else "",
        "static": STATIC_PREFIX,
    }
    text = _read(os.path.join(STATIC, "index.html")).decode("utf-8")
    for key, value in values.items():
        text = text.replace("{{%s}}" % key, html.escape(value, quote=True))
    if not values["client"]:  # no live updates: load no client that is not there
        text = re.sub(r'\s*<script src="[^"]*socket\.io\.min\.js"></script>', "", text)
    return Response(
        text,
        media_type="text/html; charset=utf-8",
        headers={
            "Content-Security-Policy": content_security_policy(request.headers.get("host", ""), api),
            "Cache-Control": "no-cache",
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "same-origin",
        },
    )


# -- routes on the host ----------------------------------------------------------------


def mount_path(mount: str) -> str:
    """A mount key as the host routes it: "" for the root, else "/name"."""
    return "/" + mount.strip("/") if mount.strip("/") else ""


def _layout_of(page: Any) -> Any:
    compiled = getattr(page, "compiled", None)
    if compiled is not None and getattr(compiled, "compiled_content", None) is not None:
        return compiled.compiled_content
    fields = getattr(page, "fields", None)
    if fields is None or not callable(getattr(fields, "generate", None)):
        return None
    return fields.generate()


def install(web: Web) -> None:
    """Add the front end's routes to ``web`` (before the pages' own routes)
    and the middleware that answers navigations with the document."""
    from fastapi.encoders import jsonable_encoder

    pages = {mount_path(mount): page for mount, page in web.pages.items()}

    async def layout(request: Request) -> Response:
        mount = mount_path(request.query_params.get("mount", ""))
        page = pages.get(mount)
        if page is None:
            return JSONResponse({"detail": "no page at this mount"}, status_code=404)
        layout = _layout_of(page)
        return JSONResponse(
            jsonable_encoder(
                {
                    "mount": mount,
                    "layout": layout,
                    "compiled": bool(getattr(page, "is_compiled", False)),
                    "socketio": SOCKETIO_PATH if web.sio is not None else None,
                }
            )
        )

    async def static(request: Request) -> Response:
        return static_file(request.path_params["name"])

    from .web import host_route

    # every method, 405 for all but GET: not left to the root page's catch-all
    web.app.router.routes[:0] = [
        host_route(PREFIX + "/layout", layout, ("GET", "HEAD")),
        host_route(STATIC_PREFIX + "{name}", static, ("GET", "HEAD")),
    ]
    web.app.add_middleware(Navigations, web=web, mounts=set(pages))


class Navigations:
    """Answers a browser's navigation to a mount path with the page
    document (or, when the front end is served elsewhere, a redirect there);
    everything else goes on to the host."""

    def __init__(self, app: ASGIApp, web: Web, mounts: set[str]) -> None:
        self.app = app
        self.web = web
        self.paths: dict[str, str] = {}
        for mount in mounts:
            self.paths[mount or "/"] = mount
            self.paths[mount + "/"] = mount

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if (
            scope["type"] == "http"
            and scope["method"] in ("GET", "HEAD")
            and scope["path"] in self.paths
            and wants_document(_header(scope, b"accept"))
        ):
            response = self._answer(Request(scope, receive), self.paths[scope["path"]])
            if response is not None:
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)

    def _answer(self, request: Request, mount: str) -> Response | None:
        web = self.web
        if not web.disable_serving:
            return document(request, mount, "", web.sio is not None)
        if web.serving_url:
            target = web.serving_url.rstrip("/") + (mount or "/")
            if request.url.query:
                target += "?" + request.url.query
            return RedirectResponse(target, status_code=307)
        return None  # serving is off and nobody else serves: the JSON content


# -- the development server's front end origin ------------------------------------


def frontend_app(web: Web, api_port: int) -> Starlette:
    """The front end alone, for the serving origin of the development server:
    the document at every mount path and the static files; the script talks
    to the host on ``api_port`` of the same host name."""
    mounts = {mount_path(mount) for mount in web.pages}

    def api_origin(request: Request) -> str:
        # the host name the browser used (it goes into the policy: a plain one only)
        host = request.url.hostname or ""
        if ":" in host:
            host = "[%s]" % host
        if not _HOST.match(host):
            host = "127.0.0.1"
        return "http://%s:%d" % (host, api_port)

    async def page(request: Request) -> Response:
        path = request.url.path
        mount = path.rstrip("/") if path != "/" else ""
        if mount not in mounts:
            return PlainTextResponse("no page here", status_code=404)  # repeats nothing of the request
        return document(request, mount, api_origin(request), web.sio is not None)

    async def static(request: Request) -> Response:
        return static_file(request.path_params["name"])

    from starlette.middleware import Middleware

    from .headers import NoSniff

    return Starlette(
        routes=[
            Route(STATIC_PREFIX + "{name}", static, methods=["GET"]),
            Route("/{path:path}", page, methods=["GET"]),
        ],
        middleware=[Middleware(NoSniff)],
    )


class ByPort:
    """One ASGI app on two listening sockets: requests that reach
    ``frontend_port`` go to the front end, everything else (the lifespan
    included) to the host."""

    def __init__(self, host_app: ASGIApp, frontend: ASGIApp, frontend_port: int) -> None:
        self.host_app = host_app
        self.frontend = frontend
        self.frontend_port = frontend_port

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        server = scope.get("server")
        if scope["type"] == "http" and server is not None and server[1] == self.frontend_port:
            await self.frontend(scope, receive, send)
        elif scope["type"] == "websocket" and server is not None and server[1] == self.frontend_port:
            await send({"type": "websocket.close", "code": 1008})
        else:
            await self.host_app(scope, receive, send)


def serving_address(serving_url: str | None, host: str) -> tuple[str, int] | None:
    """Where this process serves the front end: the serving origin's host and
    port when it is plain HTTP on this machine's loopback (or on ``host``)."""
    if not serving_url:
        return None
    parts = urlsplit(serving_url)
    try:
        port = parts.port
    except ValueError:
        return None
    if parts.scheme != "http" or not parts.hostname or port is None:
        return None
    if parts.hostname not in _LOOPBACK and parts.hostname != host:
        return None
    return parts.hostname, port


def bind(host: str, port: int) -> socket.socket:
    """A listening socket as uvicorn makes one."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(2048)
    except BaseException:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def run_with_frontend(web: Web, host: str, port: int, log_level: str, settings: dict[str, Any]) -> bool:
    """Serve the host on host:port and the front end on the serving origin in
    one uvicorn server (one process, stopped by the same signals). Returns
    False, having served nothing, when the serving origin is not one this
    process can serve."""
    import uvicorn

    address = serving_address(web.serving_url, host)
    if address is None:
        return False
    config = uvicorn.Config(web.app, host=host, port=port, log_level=log_level, **settings)
    try:
        frontend_sock = bind(*address)
    except OSError as exc:
        print("The frontend's origin %s is taken (%s): not serving the frontend" % (web.serving_url, exc))
        return False
    try:
        api_sock = config.bind_socket()  # logs "Uvicorn running on ...", exits when the port is taken
        api_port = int(api_sock.getsockname()[1])
        config.app = ByPort(web.app, frontend_app(web, api_port), int(frontend_sock.getsockname()[1]))
        print("Pages served by the frontend at %s" % web.serving_url, flush=True)
        server = uvicorn.Server(config)
        try:
            server.run(sockets=[api_sock, frontend_sock])
        except KeyboardInterrupt:  # as uvicorn.run: Ctrl-C is the ordinary way out
            pass
    finally:
        frontend_sock.close()
    return True
