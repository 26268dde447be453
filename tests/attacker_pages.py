"""The page that test_attacker_live serves in processes of its own.

    python -c "import attacker_pages; attacker_pages.run()"

with ``PORT``, ``MODE`` ("development" or "production") and, optionally,
``REQUEST_TIMEOUT`` in the environment.
"""

import os

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web
from corvane.tidings import SocketIOEvent


class TargetPage(AsyncPage):
    fields = TextCard("title", "Target")

    def __init__(self):
        super().__init__()
        self.register_ajax("/endless", self.endless, method="GET")
        self.register_ajax("/anything", self.anything)

    def endless(self):
        async def events():
            step = 0
            while True:  # never awaits: only the host can end it
                step += 1
                yield SocketIOEvent("tick", step)

        return self.create_ajax_event_streaming(events())

    async def anything(self, **kwargs):
        return {"keys": len(kwargs)}


def run():
    settings = {}
    if os.environ.get("REQUEST_TIMEOUT"):
        settings["request_timeout"] = float(os.environ["REQUEST_TIMEOUT"])
    production = os.environ["MODE"] == "production"
    web = Web({"": TargetPage()}, production=production, use_socketio_support=True, **settings)
    web.run(host="127.0.0.1", port=int(os.environ["PORT"]))
