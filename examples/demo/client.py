"""Talks to the demo page: content, an event stream, an alert and a hint.

python examples/demo/client.py [--url http://127.0.0.1:8008] [--count 5]

SocketIO events are best-effort: after a reconnect the client has a new sid,
and an alert sent to the old one is lost. So the alert is sent to the sid of
the current connection, and sent again when the connection changed before it
arrived; the client fails if it never arrives.
"""

import argparse
import asyncio
import json
import sys

import httpx
import socketio

SOCKETIO_PATH = "/ws/socket.io"
#: Seconds to wait for the alert sent to this client.
ALERT_WAIT = 10
#: Times the alert is sent again after a reconnect.
RESENDS = 3


class Session:
    """The SocketIO connection and what arrived on it: its current sid
    (new after each reconnect) and the alerts received."""

    def __init__(self):
        self.sio = socketio.AsyncClient()
        self.sid = None
        self.connected = asyncio.Event()
        self.alerts = []
        self.changed = asyncio.Event()  # an alert arrived, or the connection changed

        @self.sio.event
        async def connect():
            self.sid = self.sio.get_sid("/")
            print("connected to SocketIO as", self.sid)
            self.connected.set()
            self.changed.set()

        @self.sio.event
        async def disconnect(*reason):
            self.connected.clear()
            self.changed.set()

        @self.sio.on("*")
        async def any_event(name, data):
            print("  socketio <-", name, json.dumps(data))
            if name.startswith("corvalert"):
                self.alerts.append(data)
                self.changed.set()


async def notify(http, session, message):
    """POST /notify for this client's current sid until its alert arrives:
    returns the server's answer; raises TimeoutError when it never does."""
    loop = asyncio.get_running_loop()
    for _ in range(RESENDS + 1):
        await asyncio.wait_for(session.connected.wait(), ALERT_WAIT)
        sid = session.sid
        answer = await http.post("/notify", json={"message": message, "sid": sid})
        print("  ", answer.json())
        deadline = loop.time() + ALERT_WAIT
        while session.sid == sid:
            if any(message in json.dumps(alert) for alert in session.alerts):
                return answer.json()
            session.changed.clear()
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise TimeoutError("the alert for %s did not arrive within %d s" % (sid, ALERT_WAIT))
            try:
                await asyncio.wait_for(session.changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass
        print("  reconnected as %s before the alert arrived: sending it again" % session.sid)
    raise TimeoutError("the alert did not arrive after %d reconnects" % RESENDS)


async def main(url, count):
    session = Session()
    # WebSocket only: with several workers, long-polling would need sticky sessions
    await session.sio.connect(url, socketio_path=SOCKETIO_PATH, transports=["websocket"])
    try:
        async with httpx.AsyncClient(base_url=url, timeout=30) as http:
            print("\nGET / (compiled page: one update event per lazy card)")
            for event in (await http.get("/", params={"who": "client.py"})).json():
                print("  ", json.dumps(event))

            print("\nGET /stream?count=%d (lines as they arrive)" % count)
            async with http.stream("GET", "/stream", params={"count": count}) as response:
                async for line in response.aiter_lines():
                    if line:
                        print("  stream <-", line)

            print("\nPOST /notify (alert and hint for this client only)")
            await notify(http, session, "Hi from client.py")
            print("alert arrived")
    finally:
        await session.sio.disconnect()


NOT_RUNNING = """\
The demo server is not running at %s.
Start it first, in another terminal:
    scripts/main.sh                      (development server)
    scripts/main.sh serve --workers 2    (production mode)"""


def is_refused(exc):
    """True when ``exc`` says that nothing listens at the server's address."""
    if isinstance(exc, (httpx.ConnectError, socketio.exceptions.ConnectionError)):
        return True
    return isinstance(exc, OSError) and exc.errno in (111, 99)  # ECONNREFUSED


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://127.0.0.1:8008")
    parser.add_argument("--count", type=int, default=5)
    args = parser.parse_args()
    try:
        asyncio.run(main(args.url, args.count))
    except (TimeoutError, asyncio.TimeoutError) as exc:
        sys.exit("client.py: %s" % exc)
    except Exception as exc:
        if not is_refused(exc):
            raise
        sys.exit(NOT_RUNNING % args.url + "\n(%s)" % exc)
