"""Pages served by several processes over one Redis (production mode).

Real server processes on loopback (``corvane.merrow.serve`` of
``workers_app.web``) share a private redis-server: separate single-worker
servers where a test must choose the process a request goes to, and one
server with uvicorn workers for a worker that is killed.
"""

import asyncio
import os
import signal

import pytest

from corvane.merrow.connections import RedisTimeouts
from corvane.tidings import AlertType

httpx = pytest.importorskip("httpx")
socketio = pytest.importorskip("socketio")
pytest.importorskip("fastapi_socketio")

WAIT = 10  # seconds: upper bound for any event, request or restart
ALERT = AlertType.DEFAULT.value
CHANNEL = "socketio"  # python-socketio's Redis channel

SERVE = """
import os
from corvane.merrow import serve
serve("workers_app:web", port=int(os.environ["PORT"]), workers=%d, log_level="warning")
"""


def start_servers(server_processes, count, workers=1):
    servers = [server_processes(SERVE % workers) for _ in range(count)]
    for server in servers:
        server.wait_until_answering("/whoami")
    return servers


async def subscribed(redis_server, processes):
    """Wait until ``processes`` workers listen on SocketIO's Redis channel."""
    import redis.asyncio

    client = redis.asyncio.Redis(unix_socket_path=redis_server.path)

    async def listeners():
        return dict(await client.pubsub_numsub(CHANNEL)).get(CHANNEL.encode(), 0)

    async def wait():
        while await listeners() < processes:
            await asyncio.sleep(0.05)

    try:
        await asyncio.wait_for(wait(), WAIT)
    finally:
        await client.aclose()


class Listener:
    """A SocketIO client on the WebSocket transport that queues its alerts."""

    def __init__(self):
        self.client = socketio.AsyncClient(reconnection_delay=0.2, reconnection_delay_max=0.5)
        self.alerts = asyncio.Queue()
        self.connects = asyncio.Queue()
        self.client.on(ALERT, self.alerts.put)
        self.client.on("connect", lambda: self.connects.put_nowait(True))

    async def connect(self, url):
        await self.client.connect(url, socketio_path="/ws/socket.io", transports=["websocket"], wait_timeout=WAIT)
        await self.connects.get()
        return self

    @property
    def sid(self):
        return self.client.get_sid("/")

    async def worker(self):
        return await self.client.call("whoami", timeout=WAIT)

    async def next_alert(self):
        return (await asyncio.wait_for(self.alerts.get(), WAIT))["message"]

    async def reconnected(self):
        await asyncio.wait_for(self.connects.get(), WAIT)


async def alert(url, message, sid=None):
    async with httpx.AsyncClient(timeout=WAIT) as http:
        response = await http.post(url + "/alert", json={"message": message, "sid": sid})
    assert response.status_code == 200, response.text
    return response.json()["worker"]


def test_alerts_cross_processes_to_one_sid_and_to_everyone(server_processes, redis_server):
    a, b, c = start_servers(server_processes, 3)

    async def main():
        await subscribed(redis_server, 3)
        on_a, on_c = await Listener().connect(a.url), await Listener().connect(c.url)
        try:
            assert (await on_a.worker(), await on_c.worker()) == (a.pid, c.pid)

            assert await alert(b.url, "only for a", on_a.sid) == b.pid
            assert await alert(b.url, "for everyone") == b.pid
            assert [await on_a.next_alert(), await on_a.next_alert()] == ["only for a", "for everyone"]
            # the first alert c sees is the broadcast: the one for a passed it by
            assert await on_c.next_alert() == "for everyone"

            # a client that left is sent nothing, even when it comes back as another sid
            old_sid = on_a.sid
            await on_a.client.disconnect()
            again = await Listener().connect(a.url)
            try:
                await alert(b.url, "for the old sid", old_sid)
                await alert(c.url, "after the disconnect")
                assert await again.next_alert() == "after the disconnect"
                assert await on_c.next_alert() == "after the disconnect"
            finally:
                await again.client.disconnect()
        finally:
            await on_c.client.disconnect()

    asyncio.run(main())


def test_page_lock_loses_no_update_across_processes(server_processes, redis_client):
    servers = start_servers(server_processes, 3)
    db = redis_client
    db.flushdb()
    requests = 60

    async def main():
        async with httpx.AsyncClient(timeout=WAIT * 3) as http:
            responses = await asyncio.gather(
                *[http.post(servers[i % len(servers)].url + "/increment") for i in range(requests)]
            )
        assert [r.status_code for r in responses] == [200] * requests
        return {r.json()["worker"] for r in responses}

    assert asyncio.run(main()) == {s.pid for s in servers}
    assert db.get("test:counter") == str(requests)


def test_lock_of_a_killed_holder_expires_and_the_next_request_goes_on(server_processes, redis_client):
    holder, other = start_servers(server_processes, 2)
    db = redis_client
    db.flushdb()

    async def main():
        async with httpx.AsyncClient(timeout=WAIT) as http:
            held = asyncio.ensure_future(http.post(holder.url + "/hold"))
            while db.get("test:holder") is None:
                assert not held.done(), held.result()
                await asyncio.sleep(0.05)
            assert db.get("test:holder") == str(holder.pid)
            assert 0 < db.pttl("lock:CounterPage:counter") <= 2000
            os.kill(holder.pid, signal.SIGKILL)
            with pytest.raises(httpx.TransportError):
                await held
            # waits for the dead holder's lock to expire, then counts
            response = await http.post(other.url + "/increment")
        assert response.status_code == 200
        assert response.json()["worker"] == other.pid

    asyncio.run(main())
    assert db.get("test:counter") == "1"


def worker_pids(server):
    """The worker processes of a server (its other children are multiprocessing's helpers)."""
    with open("/proc/%d/task/%d/children" % (server.pid, server.pid)) as f:
        children = [int(pid) for pid in f.read().split()]
    workers = set()
    for pid in children:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"spawn_main" in f.read():
                    workers.add(pid)
        except FileNotFoundError:  # gone meanwhile
            pass
    return workers


def test_killed_worker_others_serve_and_its_clients_reconnect(server_processes, redis_server):
    (server,) = start_servers(server_processes, 1, workers=3)

    async def main():
        await subscribed(redis_server, 3)
        by_worker = {}
        clients = []
        try:
            # Each connection goes to whichever worker accepts it first. One
            # at a time, on a loaded machine, the same worker can win them
            # all; a few at once keep it busy while the others accept.
            for _ in range(15):
                batch = [Listener() for _ in range(4)]
                clients.extend(batch)
                await asyncio.gather(*(client.connect(server.url) for client in batch))
                for client in batch:
                    by_worker.setdefault(await client.worker(), []).append(client)
                if len(by_worker) >= 2:
                    break
            else:
                pytest.fail("all %d connections went to one worker" % len(clients))
            victim = next(iter(by_worker))
            assert victim in worker_pids(server)
            orphans = by_worker[victim]
            os.kill(victim, signal.SIGKILL)

            for client in orphans:
                await client.reconnected()
                assert await client.worker() != victim
            await subscribed(redis_server, 3)  # the replacement worker listens too
            await alert(server.url, "still here")
            for client in clients:
                assert await client.next_alert() == "still here"
        finally:
            for client in clients:
                await client.client.disconnect()

    asyncio.run(main())
    assert len(worker_pids(server)) == 3  # uvicorn replaced the killed worker


def test_a_worker_is_ready_once_its_fan_out_has_subscribed(server_processes, redis_server):
    """A worker whose Redis user may not subscribe (yet) serves, but /readyz
    says it is not ready: its clients would miss what other workers send.
    Once the subscription goes through, it is ready and alerts arrive."""
    user = "corv-nosub-%d" % os.getpid()
    db = redis_server.client()
    db.execute_command("ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-subscribe")
    try:
        url = "unix://%s:pw@%s" % (user, redis_server.path)
        a = server_processes(SERVE % 1, CORVANE_REDIS_URL=url)
        b = server_processes(SERVE % 1)
        # a starts serving once it has waited as long as a request would wait
        # for Redis, for a subscription that cannot come
        a.wait_until_answering("/healthz", later=RedisTimeouts().bound)
        b.wait_until_answering("/whoami")

        async def main():
            await subscribed(redis_server, 1)  # b only
            async with httpx.AsyncClient(base_url=a.url, timeout=WAIT) as http:
                refused = await http.get("/readyz")
                assert refused.status_code == 503, refused.text
                assert refused.json() == {"status": "unavailable", "redis": "SocketIO fan-out not subscribed"}
                on_a = await Listener().connect(a.url)
                try:
                    db.execute_command("ACL", "SETUSER", user, "+subscribe")
                    loop = asyncio.get_running_loop()
                    deadline = loop.time() + WAIT
                    while (ready := await http.get("/readyz")).status_code != 200:
                        assert loop.time() < deadline, ready.text
                        await asyncio.sleep(0.05)
                    assert ready.json() == {"status": "ready", "redis": "ok"}
                    await alert(b.url, "once ready")
                    assert await on_a.next_alert() == "once ready"
                finally:
                    await on_a.client.disconnect()

        asyncio.run(main())
    finally:
        db.execute_command("ACL", "DELUSER", user)
        db.close()
