"""The web host's Redis clients, with every call bounded in time.

A Redis that stops answering (a partition, a dead host) must turn into an
error within a few seconds, never a request that hangs. So both clients get:

- a connect timeout;
- TCP keepalive, with ``TCP_USER_TIMEOUT`` where the platform has it, so the
  kernel drops a connection whose peer is gone even while no call reads it;
- health checks: a connection idle for longer than the interval is pinged
  before it is used again;
- redis-py's retry with exponential backoff, on connection errors only: a
  timed-out command may have run, and repeating an ``INCR`` would count twice.

The value and lock client also gets a read timeout and a bounded pool (a
request waits at most ``timeout`` for a free connection). The SocketIO
manager's listener waits for messages for as long as there are none, so it
gets no read timeout (it would only reconnect again and again); keepalive and
health checks find a dead connection instead, and its reconnects back off to
one second at most, so fan-out resumes soon after Redis returns. Its sends
give up after ``bound``: SocketIO events are best-effort.
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import logging
import os
import socket
from typing import TYPE_CHECKING, Any, AsyncIterator, Dict, Optional

if TYPE_CHECKING:
    import redis.asyncio

#: Environment variable passing the Redis timeouts to production workers (JSON).
REDIS_OPTIONS_ENV = "CORVANE_REDIS_OPTIONS"

#: Longest pause between two reconnects of the SocketIO manager's listener.
LISTENER_RETRY_CAP = 1.0

# the server's error log, where uvicorn writes its own
logger = logging.getLogger("uvicorn.error")


@dataclasses.dataclass(frozen=True)
class RedisTimeouts:
    """How long the web host waits for Redis (seconds), and how much it asks of it.

    The defaults suit Redis on the same LAN, where a command takes well under
    a millisecond: a request that needs an unreachable Redis fails with 503
    within ``bound`` (about 4.5 s).
    """

    #: Waiting for a new connection.
    connect_timeout: float = 2.0
    #: Waiting for a reply (values and locks), and for a free pooled connection.
    timeout: float = 2.0
    #: A connection idle for longer is pinged before its next command.
    health_check_interval: float = 10.0
    #: Retries of a call that failed with a connection error, with backoff.
    retries: int = 1
    #: Connections of the value and lock client's pool, per worker process.
    max_connections: int = 64

    def __post_init__(self) -> None:
        for name in ("connect_timeout", "timeout", "health_check_interval"):
            value = getattr(self, name)
            if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 < value < float("inf"):
                raise ValueError("%s must be a positive number of seconds, not %r" % (name, value))
        if not isinstance(self.retries, int) or isinstance(self.retries, bool) or not 0 <= self.retries <= 10:
            raise ValueError("retries must be an int from 0 to 10, not %r" % (self.retries,))
        if (
            not isinstance(self.max_connections, int)
            or isinstance(self.max_connections, bool)
            or not 1 <= self.max_connections
        ):
            raise ValueError("max_connections must be a positive int, not %r" % (self.max_connections,))

    @property
    def backoff_cap(self) -> float:
        return min(0.5, self.timeout / 4)

    @property
    def bound(self) -> float:
        """Longest time a request waits on an unreachable Redis before its 503:
        a free connection, then one command (its health check fails fast on a
        connection error, or takes ``timeout`` on a silent peer), its retries
        after a backoff each."""
        call = max(self.connect_timeout, self.timeout)
        return self.timeout + call + self.retries * (self.backoff_cap + self.connect_timeout)

    def to_env(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @classmethod
    def from_env(cls, text: Optional[str]) -> RedisTimeouts:
        if not text:
            return cls()
        values: Dict[str, Any] = json.loads(text)
        if not isinstance(values, dict):
            raise ValueError("%s must hold a JSON object" % REDIS_OPTIONS_ENV)
        return cls(**values)


def _keepalive(timeouts: RedisTimeouts) -> Dict[int, int]:
    idle = max(1, int(timeouts.timeout))
    options: Dict[int, int] = {}
    for name, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", 1), ("TCP_KEEPCNT", 3)):
        if hasattr(socket, name):
            options[getattr(socket, name)] = value
    if hasattr(socket, "TCP_USER_TIMEOUT"):
        # unacknowledged data (a command sent into a partition) for longer
        # than this ends the connection, also where no read timeout applies
        options[socket.TCP_USER_TIMEOUT] = int((idle + 3) * 1000)
    return options


def _tcp(url: str) -> bool:
    return url.split("://", 1)[0] in ("redis", "rediss")


def _connection_options(url: str, timeouts: RedisTimeouts) -> Dict[str, Any]:
    from redis.asyncio.retry import Retry
    from redis.backoff import ExponentialBackoff
    from redis.exceptions import ConnectionError

    options: Dict[str, Any] = {
        "socket_connect_timeout": timeouts.connect_timeout,
        "health_check_interval": timeouts.health_check_interval,
        "retry_on_timeout": False,
        "retry": Retry(
            ExponentialBackoff(cap=timeouts.backoff_cap, base=0.05),
            timeouts.retries,
            supported_errors=(ConnectionError,),
        ),
    }
    if _tcp(url):  # keepalive is a TCP option; unix sockets take none
        options["socket_keepalive"] = True
        options["socket_keepalive_options"] = _keepalive(timeouts)
    return options


def values_client(url: str, timeouts: RedisTimeouts) -> redis.asyncio.Redis:
    """The client of the pages' values and locks: every call bounded, the pool too."""
    import redis.asyncio

    options = dict(
        _connection_options(url, timeouts),
        decode_responses=True,
        socket_timeout=timeouts.timeout,
        max_connections=timeouts.max_connections,
    )
    pool: redis.asyncio.ConnectionPool
    if _blocking_pool_works(redis.__version__):
        # a request waits for a free connection, at most ``timeout``
        # (redis-py leaves the keywords of from_url unannotated)
        pool = redis.asyncio.BlockingConnectionPool.from_url(url, timeout=timeouts.timeout, **options)  # pyright: ignore[reportUnknownMemberType]
    else:
        # redis-py 5.0's asyncio blocking pool can hang a release when a
        # connection fails under it: beyond the limit, fail at once instead
        pool = redis.asyncio.ConnectionPool.from_url(url, **options)  # pyright: ignore[reportUnknownMemberType]
    # the client owns its pool: its aclose() disconnects the pool's sockets
    # (a client given a pool in its constructor leaves them open)
    return redis.asyncio.Redis.from_pool(pool)


def _blocking_pool_works(version: str) -> bool:
    try:
        major, minor = (int(part) for part in version.split(".")[:2])
    except ValueError:
        return True
    return (major, minor) >= (5, 1)


def manager_options(url: str, timeouts: RedisTimeouts) -> Dict[str, Any]:
    """``redis_options`` of the SocketIO manager: no read timeout (its
    listener idles), a bounded pool for its sends."""
    options = _connection_options(url, timeouts)
    options["max_connections"] = timeouts.max_connections
    return options


def socketio_manager(url: str, timeouts: RedisTimeouts) -> Any:
    """python-socketio's Redis manager, whose listener reconnects within a
    second once Redis answers again."""
    import socketio

    # python-socketio has no type information: its members are taken as Any
    base: Any = socketio.AsyncRedisManager

    class Manager(base):  # type: ignore[misc]
        #: Set while the listener is subscribed: Redis has confirmed the
        #: subscription, so what other workers send from then on arrives.
        #: Until then a worker's clients would miss it.
        listening: asyncio.Event

        def initialize(self) -> None:
            self.listening = asyncio.Event()
            base.initialize(self)

        async def _redis_listen_with_retries(self) -> AsyncIterator[Any]:
            # python-socketio doubles its pause after each failed attempt, up
            # to a minute, so a long outage would keep fan-out away for that
            # long after Redis returns.
            retry_sleep = 0.1
            subscribed = False
            while True:
                try:
                    if not subscribed:
                        await self._drop_connections()
                        self._redis_connect()
                        # the subscription's confirmation is the moment from
                        # which sends arrive: read it instead of skipping it
                        self.pubsub.ignore_subscribe_messages = False
                        await self.pubsub.subscribe(self.channel)
                        subscribed = True
                        retry_sleep = 0.1
                    async for message in self.pubsub.listen():
                        if message.get("type") == "subscribe":
                            self.listening.set()
                            continue
                        yield message
                except Exception as exc:
                    self.listening.clear()
                    logger.warning(
                        "SocketIO fan-out of worker %d: Redis unreachable (%s), retrying in %.1f s",
                        os.getpid(),
                        exc,
                        retry_sleep,
                    )
                    subscribed = False
                    await asyncio.sleep(retry_sleep)
                    retry_sleep = min(retry_sleep * 2, LISTENER_RETRY_CAP)

        async def _publish(self, data: Any) -> Any:
            # python-socketio's sends have no read timeout of their own: one
            # sent to a Redis that accepts but does not answer would hold its
            # request for as long. Sends are best-effort: give up in time.
            try:
                return await asyncio.wait_for(base._publish(self, data), timeouts.bound)
            except asyncio.TimeoutError:
                logger.error("SocketIO send: Redis did not answer within %.1f s, event dropped", timeouts.bound)
                self.connected = False
                return None

        async def _drop_connections(self) -> None:
            # a reconnect makes a new client: close the old one's sockets
            # instead of leaving them to the collector
            pubsub, client = getattr(self, "pubsub", None), getattr(self, "redis", None)
            for closing in (pubsub, client):
                if closing is not None:
                    try:
                        await asyncio.wait_for(closing.aclose(), timeouts.timeout)
                    except Exception:  # already broken: nothing left to close
                        pass

    return Manager(url, redis_options=manager_options(url, timeouts))


def unavailable(exc: BaseException) -> bool:
    """True when ``exc`` says that Redis could not be reached in time."""
    try:
        from redis.exceptions import ConnectionError, TimeoutError
    except ImportError:
        return False
    return isinstance(exc, (ConnectionError, TimeoutError))
