"""The page that the multi-host test serves on each of its server hosts.

    python -m corvane.merrow multihost_app:web --workers 2 ...

``CORVANE_TEST_HOST`` names the host, so that a client can tell where its
requests and its SocketIO connection went.
"""

import os

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web

HOST = os.environ.get("CORVANE_TEST_HOST", "?")


class ClusterPage(AsyncPage):
    fields = TextCard("title", "Cluster")

    def __init__(self):
        super().__init__()
        self.register_ajax("/incr", self.incr)
        self.register_ajax("/broadcast", self.broadcast)
        self.register_ajax("/value", self.value, method="GET")
        self.register_ajax("/whoami", self.whoami, method="GET")

    async def incr(self):
        return {"count": await self.cache.incr("cluster:count"), "host": HOST}

    async def broadcast(self, message: str):
        await self.alert(message)
        return {"host": HOST}

    async def value(self):
        return {"count": int(await self.cache.get("cluster:count") or 0), "host": HOST}

    async def whoami(self):
        return {"host": HOST, "pid": os.getpid()}


def web():
    web = Web({"": ClusterPage()}, use_socketio_support=True, production=True)

    @web.sio.on("whoami")
    async def whoami(sid, *args):
        return HOST

    return web
