"""The page that the multi-process tests serve (imported by each server process).

    serve("workers_app:web", ...)

Its handlers say which process ran them, so that a test can tell the
processes apart.
"""

import asyncio
import os
from typing import Optional

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web

#: Seconds until the lock taken by /hold expires when its holder dies.
HOLD_TIMEOUT = 2


class CounterPage(AsyncPage):
    fields = TextCard("title", "Counter")

    def __init__(self):
        super().__init__()
        self.register_ajax("/alert", self.send_alert)
        self.register_ajax("/increment", self.increment)
        self.register_ajax("/hold", self.hold)
        self.register_ajax("/whoami", self.whoami, method="GET")

    async def send_alert(self, message: str, sid: Optional[str] = None):
        await self.alert(message, to=sid)
        return {"worker": os.getpid()}

    async def increment(self):
        """A read-modify-write of the counter under the page lock."""
        async with await self.page_lock("counter", timeout=30):
            value = int(await self.load_value("test", "counter") or 0)
            await asyncio.sleep(0.005)  # others would read the same value now
            await self.save_value("test", "counter", str(value + 1))
        return {"worker": os.getpid()}

    async def hold(self):
        """Take the counter's lock and never give it back."""
        lock = await self.page_lock("counter", timeout=HOLD_TIMEOUT)
        await lock.acquire()
        await self.save_value("test", "holder", str(os.getpid()))
        await asyncio.Event().wait()

    def whoami(self):
        return {"worker": os.getpid()}


def web():
    """The production Web of one CounterPage; SocketIO clients can ask their
    worker's process id with the event "whoami"."""
    web = Web({"": CounterPage()}, use_socketio_support=True, production=True)

    @web.sio.on("whoami")
    async def whoami(sid, *args):
        return os.getpid()

    return web
