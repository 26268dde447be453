"""Talks to the demo page: content, an event stream, an alert and a hint.

python examples/demo/client.py [--url http://127.0.0.1:8008] [--count 5]
"""

import argparse
import asyncio
import json
import sys

import httpx
import socketio

SOCKETIO_PATH = "/ws/socket.io"
LISTENED = ("corvreload", "corvalert", "corvhint", "corvupdate")


async def main(url, count):
    received = asyncio.Queue()
    sio = socketio.AsyncClient()

    @sio.on("*")
    async def any_event(name, data):
        print("  socketio <-", name, json.dumps(data))
        await received.put(name)

    # WebSocket only: with several workers, long-polling would need sticky sessions
    await sio.connect(url, socketio_path=SOCKETIO_PATH, transports=["websocket"])
    sid = sio.get_sid("/")
    print("connected to SocketIO as", sid)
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
            answer = await http.post("/notify", json={"message": "Hi from client.py", "sid": sid})
            print("  ", answer.json())
            for _ in range(2):
                await asyncio.wait_for(received.get(), 10)
    finally:
        await sio.disconnect()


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
    except Exception as exc:
        if not is_refused(exc):
            raise
        sys.exit(NOT_RUNNING % args.url + "\n(%s)" % exc)
