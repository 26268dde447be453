"""Which origins may talk to the host: one rule for HTTP and SocketIO.

A page's own origin may always; in development (``enable_cors``) so may the
configured origins, each loopback one also under the loopback's other names.
The same rule answers CORS preflights, admits SocketIO connections
(WebSocket and polling alike: python-engineio asks it), and decides which
writes a browser may make:

``CrossSiteGuard`` refuses, before any handler runs, a request of a
method other than GET, HEAD or OPTIONS that a browser sent for a page of
another origin the rule does not admit. Browsers say where a request comes
from: ``Origin`` (every POST of a current browser), else ``Sec-Fetch-Site``,
else ``Referer``. A request that carries none of them comes from no browser
(curl, a script, a test client): no page of another site can have made it,
so it goes on.
"""

from __future__ import annotations

import json
from typing import Any, Dict, List, Mapping, Optional, Sequence
from urllib.parse import urlsplit

from starlette.types import ASGIApp, Receive, Scope, Send

from .guard import has_body

#: Hosts of the loopback interface that a browser may name in an origin.
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "[::1]")
#: Methods whose requests change nothing: a browser may send them anywhere.
SAFE_METHODS = frozenset({"GET", "HEAD", "OPTIONS"})
_DEFAULT_PORTS = {"http": ":80", "https": ":443", "ws": ":80", "wss": ":443"}
REFUSED = "cross-site request refused"


def widened_origins(origins: Sequence[str]) -> List[str]:
    """``origins`` plus, for each loopback origin, the same port on the other
    names of the loopback host: a browser at http://localhost:5173 sends that
    origin even when the server was told http://127.0.0.1:5173."""
    result = list(origins)
    for origin in origins:
        scheme, sep, rest = origin.partition("://")
        for host in LOOPBACK_HOSTS:
            if sep and (rest == host or rest.startswith(host + ":")):
                port = rest[len(host) :]
                for other in LOOPBACK_HOSTS:
                    widened = "%s://%s%s" % (scheme, other, port)
                    if widened not in result:
                        result.append(widened)
    return result


def _authority(scheme: str, netloc: str) -> str:
    netloc = netloc.lower()
    default = _DEFAULT_PORTS.get(scheme)
    if default and netloc.endswith(default):
        netloc = netloc[: -len(default)]
    return netloc


def same_origin(origin: str, host: str) -> bool:
    """True when ``origin`` names the host that the request reached (its
    ``Host`` header): the page's own origin. A proxy in front that ends TLS
    keeps the host and port, so the scheme is not compared."""
    scheme, sep, rest = origin.partition("://")
    if not sep or not rest or not host or "/" in rest:
        return False
    return _authority(scheme.lower(), rest) == _authority(scheme.lower(), host)


def _origin_of(url: str) -> Optional[str]:
    try:
        parts = urlsplit(url)
    except ValueError:
        return None
    if not parts.scheme or not parts.netloc:
        return None
    return "%s://%s" % (parts.scheme, parts.netloc)


class OriginRule:
    """The page's own origin, and ``cross_origins`` (empty unless CORS is on)."""

    def __init__(self, cross_origins: Sequence[str] = ()) -> None:
        self.cross_origins: List[str] = widened_origins(list(cross_origins))
        self._cross = frozenset(self.cross_origins)

    def allows(self, origin: Optional[str], host: str) -> bool:
        if not origin or origin == "null":  # "null": a sandboxed frame, a file, a redirect across sites
            return False
        return origin in self._cross or same_origin(origin, host)

    def allows_socketio(self, origin: Optional[str], environ: Mapping[str, Any]) -> bool:
        """python-engineio's ``cors_allowed_origins`` callable: it asks only
        for requests that carry an Origin."""
        return self.allows(origin, str(environ.get("HTTP_HOST", "")))

    def refuses(self, headers: Mapping[str, str]) -> bool:
        """True for a write that a page of a site this rule does not admit
        made a browser send."""
        host = headers.get("host", "")
        origin = headers.get("origin")
        if origin is not None:
            return not self.allows(origin, host)
        site = headers.get("sec-fetch-site")
        if site is not None:
            return site.lower() not in ("same-origin", "none")  # "none": typed by the user
        referer = headers.get("referer")
        if referer:
            return not self.allows(_origin_of(referer), host)
        return False


def _refusal() -> tuple[dict[str, Any], dict[str, Any]]:
    body = json.dumps({"detail": REFUSED}).encode()
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]
    return (
        {"type": "http.response.start", "status": 403, "headers": headers},
        {"type": "http.response.body", "body": body, "more_body": False},
    )


class CrossSiteGuard:
    """403 for a cross-site write (see the module's text), before the
    request reaches a route; its body is not read."""

    def __init__(self, app: ASGIApp, rule: OriginRule) -> None:
        self.app = app
        self.rule = rule

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and scope["method"] not in SAFE_METHODS:
            headers: Dict[str, str] = {}
            for name, value in scope["headers"]:
                if name in (b"host", b"origin", b"sec-fetch-site", b"referer"):
                    headers[name.decode("latin-1")] = value.decode("latin-1")
            if self.rule.refuses(headers):
                start, body = _refusal()
                if has_body(scope):  # unread: the client must not reuse the connection
                    start["headers"].append((b"connection", b"close"))
                await send(start)
                await send(body)
                return
        await self.app(scope, receive, send)
