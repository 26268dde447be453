"""Small pieces that several test files share: awaitables, drivers, and the
recording fakes that stand in for a page's card, SocketIO manager and Redis
client where a test checks the exact calls."""

import asyncio
import ctypes
import os
import threading

from corvane.fields.card import Card


def run(coro):
    return asyncio.run(coro)


def call(web, method, path, **kwargs):
    """One request to a ``Web``'s application, in this process, without a server."""
    import httpx

    async def request():
        transport = httpx.ASGITransport(app=web.app)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            return await client.request(method, path, **kwargs)

    return asyncio.run(request())


class Handoff:
    """An awaitable that yields "ping" up to the driver and returns what it is
    sent; a thrown exception passes into the awaiting body."""

    def __await__(self):
        return (yield "ping")


async def drain(body):
    """Every chunk of an async iterator."""
    return [chunk async for chunk in body]


async def drain_outcome(body):
    """The chunks of an async iterator and the exception that ended it (or None)."""
    chunks = []
    try:
        async for chunk in body:
            chunks.append(chunk)
    except BaseException as e:
        return chunks, e
    return chunks, None


class RecordingCard(Card):
    """A card whose own fill and parse_all record how they were called and
    return `result`."""

    def __init__(self, result="filled"):
        self.calls = []
        self.result = result

    def fill(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result

    def parse_all(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class Manager:
    """A SocketIO manager whose sends finish at once, giving their arguments."""

    async def emit(self, name, payload, to=None):
        return [name, payload, to]


class Redis:
    """A Redis client over a dict; a key never set reads as the JSON text "v"."""

    def __init__(self):
        self.values = {}

    def lock(self, key, timeout=None):
        return [key, timeout]

    async def set(self, key, value):
        self.values[key] = value
        return True

    async def get(self, key):
        return self.values.get(key, '"v"')


_CLONE_NEWNET = 0x40000000


def run_in_namespace(path, fn):
    """``fn()`` run in a thread that has entered the network namespace at
    ``path``: every socket it opens is that namespace's. Its result, or its
    exception raised here."""
    outcome = {}

    def target():
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                if ctypes.CDLL(None, use_errno=True).setns(fd, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + path)
            finally:
                os.close(fd)
            outcome["value"] = fn()
        except BaseException as exc:  # handed to the calling thread
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
