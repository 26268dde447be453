"""Small pieces that several test files share: awaitables, drivers, and the
recording fakes that stand in for a page's card, SocketIO manager and Redis
client where a test checks the exact calls."""

import asyncio

from corvane.fields.card import Card


def run(coro):
    return asyncio.run(coro)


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
