"""Values and locks of a page kept in a real Redis server.

The private redis-server of conftest.py (no persistence, unix socket in a
temporary folder) holds them; a ``redis.asyncio.Redis`` client on it is the
page's ``cache``.
"""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

from corvane.fields.cards import ColumnCard, TextCard
from corvane.lanthorn import AsyncPage

pytest.importorskip("redis")
import redis.asyncio  # noqa: E402
from redis.asyncio.lock import Lock  # noqa: E402

WAIT = 10  # seconds: upper bound for the server to start or a worker to finish


class ReportPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Reports"))


@pytest.fixture
def redis_socket(redis_server):
    """Path of the unix socket of the private redis-server (conftest.py)."""
    return redis_server.path


@pytest.fixture
def run(redis_socket):
    """run(body): await body(page, client) on a fresh page over an emptied db."""

    def runner(body, page_class=ReportPage):
        async def main():
            client = redis.asyncio.Redis(unix_socket_path=redis_socket, decode_responses=True)
            try:
                await client.flushdb()
                page = page_class()
                page.cache = client
                return await body(page, client)
            finally:
                await client.aclose()

        return asyncio.run(main())

    return runner


# -- values ----------------------------------------------------------------------

VALUES = [
    ("abc", False, "abc"),
    ("abc", True, '"abc"'),
    ("", False, ""),
    ("", True, '""'),
    ("h\u00e9llo w\u00f6rld \u2713", False, "h\u00e9llo w\u00f6rld \u2713"),
    ("h\u00e9llo \u2713", True, '"h\\u00e9llo \\u2713"'),
    ("\U0001f600 \u65e5\u672c", True, '"\\ud83d\\ude00 \\u65e5\\u672c"'),
    ('quo"te \\ back\nline\ttab', True, '"quo\\"te \\\\ back\\nline\\ttab"'),
    ('{"not": "decoded"}', False, '{"not": "decoded"}'),
]


@pytest.mark.parametrize("value, encode, stored", VALUES)
def test_values_round_trip(run, value, encode, stored):
    async def body(page, client):
        assert await page.save_value("results", "run", value, encode) is True
        raw = await client.get("results:run")
        loaded = await page.load_value("results", "run", decode=encode)
        return raw, loaded, await client.keys("*")

    raw, loaded, keys = run(body)
    assert raw == stored
    assert loaded == value
    assert keys == ["results:run"]
    if encode:
        assert raw == json.dumps(value)


def test_encoded_value_is_loaded_raw_without_decode(run):
    async def body(page, client):
        await page.save_value("results", "run", "abc", encode=True)
        return await page.load_value("results", "run")

    assert run(body) == '"abc"'


def test_json_text_saved_plain_decodes_to_an_object(run):
    async def body(page, client):
        await page.save_value("cfg", "limits", '{"max": 3, "names": ["a"]}')
        return await page.load_value("cfg", "limits", True)

    assert run(body) == {"max": 3, "names": ["a"]}


@pytest.mark.parametrize(
    "scope, key, redis_key",
    [
        ("results", "run", "results:run"),
        ("", "k", ":k"),
        ("LOCK", "x", "LOCK:x"),
        ("Lock", "", "Lock:"),
        ("s", "a:b:c", "s:a:b:c"),
        ("caf\u00e9", "cl\u00e9", "caf\u00e9:cl\u00e9"),
    ],
)
def test_redis_keys(run, scope, key, redis_key):
    async def body(page, client):
        await page.save_value(scope, key, "v")
        return await client.keys("*"), await page.load_value(scope, key)

    assert run(body) == ([redis_key], "v")


@pytest.mark.parametrize(
    "scope, message",
    [
        ("lock", "scope must not be `lock`"),
        ("a:b", "scope must not contain ':')"),
        (":", "scope must not contain ':')"),
        ("lock:", "scope must not contain ':')"),
    ],
)
def test_scope_errors(run, scope, message):
    async def body(page, client):
        await client.set(scope + ":k", "existing")
        for coro in (
            page.save_value(scope, "k", "v"),
            page.save_value(scope, "k", "v", True),
            page.load_value(scope, "k"),
            page.load_value(scope, "k", True),
        ):
            with pytest.raises(RuntimeError) as info:
                await coro
            assert str(info.value) == message
        return await client.get(scope + ":k")

    assert run(body) == "existing"


@pytest.mark.parametrize("value", [5, None, b"bytes", ["a"], 1.5])
@pytest.mark.parametrize("encode", [False, True])
@pytest.mark.parametrize("scope", ["results", "lock"])
def test_value_must_be_a_string(run, value, encode, scope):
    async def body(page, client):
        with pytest.raises(TypeError) as info:
            await page.save_value(scope, "run", value, encode)
        assert str(info.value) == "Value must be a string"
        return await client.dbsize()

    assert run(body) == 0


def test_str_subclass_value_is_accepted(run):
    class Text(str):
        pass

    async def body(page, client):
        await page.save_value("results", "run", Text("sub"))
        return await client.get("results:run")

    assert run(body) == "sub"


def test_missing_key(run):
    async def body(page, client):
        assert await page.load_value("results", "nothing") is None
        with pytest.raises(TypeError):
            await page.load_value("results", "nothing", decode=True)

    run(body)


def test_stored_text_that_is_not_json_fails_to_decode(run):
    async def body(page, client):
        await page.save_value("results", "run", "not json")
        with pytest.raises(json.JSONDecodeError):
            await page.load_value("results", "run", decode=True)

    run(body)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.save_value(1, "k", "v"),
        lambda p: p.save_value("s", None, "v"),
        lambda p: p.load_value(b"s", "k"),
        lambda p: p.load_value("s", 2),
    ],
)
def test_scope_and_key_types_raise_at_call_time(call):
    page = ReportPage()
    with pytest.raises(TypeError):
        call(page)


def test_values_without_client_fail_with_attribute_error():
    page = ReportPage()
    for coro in (page.save_value("s", "k", "v"), page.load_value("s", "k")):
        with pytest.raises(AttributeError):
            asyncio.run(coro)


# -- locks -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, name, timeout",
    [
        (lambda p: p.lock("job"), "lock:job", 120),
        (lambda p: p.lock("job", 30), "lock:job", 30),
        (lambda p: p.lock("job", timeout=2.7), "lock:job", 2),
        (lambda p: p.lock("job", True), "lock:job", 1),
        (lambda p: p.lock(""), "lock:", 120),
        (lambda p: p.lock("a:b"), "lock:a:b", 120),
        (lambda p: p.page_lock("job"), "lock:ReportPage:job", 120),
        (lambda p: p.page_lock("job", 2.7), "lock:ReportPage:job", 2),
        (lambda p: p.page_lock(""), "lock:ReportPage:", 120),
    ],
)
def test_lock_objects(run, make, name, timeout):
    async def body(page, client):
        lock = make(page)
        if asyncio.iscoroutine(lock):
            lock = await lock
        return lock, client

    lock, client = run(body)
    assert isinstance(lock, Lock)
    assert lock.name == name
    assert lock.timeout == timeout
    assert type(lock.timeout) is int
    assert lock.redis is client


def test_page_lock_is_per_class_not_per_page(run):
    class OtherPage(ReportPage):
        pass

    async def body(page, client):
        second = ReportPage()
        second.cache = client
        other = OtherPage()
        other.cache = client
        return [(await p.page_lock("job")).name for p in (page, second, other)]

    assert run(body) == ["lock:ReportPage:job", "lock:ReportPage:job", "lock:OtherPage:job"]


def test_lock_guards_the_key_in_redis(run):
    async def body(page, client):
        lock = await page.page_lock("job", timeout=60)
        assert await lock.acquire(blocking=False)
        holder = await client.get("lock:ReportPage:job")
        ttl = await client.ttl("lock:ReportPage:job")
        rival = page.lock("ReportPage:job")
        assert not await rival.acquire(blocking=False)
        await lock.release()
        assert await rival.acquire(blocking=False)
        await rival.release()
        return holder, ttl, await client.exists("lock:ReportPage:job")

    holder, ttl, exists = run(body)
    assert holder  # the lock's token
    assert 0 < ttl <= 60
    assert exists == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.lock(None),
        lambda p: p.lock(5),
        lambda p: p.lock("job", None),
        lambda p: p.lock("job", "5"),
        lambda p: p.page_lock(b"job"),
        lambda p: p.page_lock("job", timeout="5"),
    ],
)
def test_lock_argument_types(call):
    page = ReportPage()
    page.cache = object()  # never reached
    with pytest.raises(TypeError):
        call(page)


def test_locks_without_client():
    page = ReportPage()
    with pytest.raises(RuntimeError, match="^Lock not supported!$"):
        page.lock("job")
    coro = page.page_lock("job")
    with pytest.raises(RuntimeError, match="^Lock not supported!$"):
        asyncio.run(coro)


WORKER = textwrap.dedent(
    """
    import asyncio, os, sys
    import redis.asyncio
    from corvane.fields.cards import TextCard
    from corvane.lanthorn import AsyncPage

    class ReportPage(AsyncPage):
        fields = TextCard("title", "Reports")

    async def main(path, rounds):
        client = redis.asyncio.Redis(unix_socket_path=path, decode_responses=True)
        page = ReportPage()
        page.cache = client
        me = str(os.getpid())
        await client.rpush("ready", me)
        await client.blpop("go:" + me, timeout=30)
        for _ in range(rounds):
            async with await page.page_lock("job", timeout=30):
                start = await client.incr("clock")
                held = await client.exists("lock:ReportPage:job")
                count = int(await client.get("counter") or 0)
                await asyncio.sleep(0.02)  # do some work while holding the lock
                await client.set("counter", count + 1)
                end = await client.incr("clock")
                await client.rpush("intervals", "%s %d %d %d" % (me, start, end, held))
        await client.aclose()

    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
    """
)


def test_two_processes_never_hold_a_page_lock_together(redis_socket, tmp_path):
    import redis as sync_redis

    rounds = 5
    script = tmp_path / "lock_worker.py"
    script.write_text(WORKER)
    client = sync_redis.Redis(unix_socket_path=redis_socket, decode_responses=True)
    client.flushdb()
    workers = [
        subprocess.Popen([sys.executable, str(script), redis_socket, str(rounds)], cwd=tmp_path) for _ in range(2)
    ]
    try:
        pids = [client.blpop("ready", timeout=WAIT)[1] for _ in workers]
        for pid in pids:  # release both together so that they contend
            client.rpush("go:" + pid, "1")
        for worker in workers:
            assert worker.wait(WAIT * 3) == 0
        intervals = sorted(
            (int(start), int(end), pid, held)
            for pid, start, end, held in (row.split() for row in client.lrange("intervals", 0, -1))
        )
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
        client.close()

    assert len(intervals) == 2 * rounds
    assert {pid for _, _, pid, _ in intervals} == set(pids)
    assert all(held == "1" for *_, held in intervals)
    for (_, end, _, _), (next_start, _, _, _) in zip(intervals, intervals[1:]):
        assert end < next_start, intervals
    # the read-modify-write done under the lock lost no update
    assert int(client_get(redis_socket, "counter")) == 2 * rounds


def client_get(path, key):
    import redis as sync_redis

    with sync_redis.Redis(unix_socket_path=path, decode_responses=True) as client:
        return client.get(key)


def test_page_lock_goes_through_an_overridden_lock(run):
    seen = []

    class AuditedPage(ReportPage):
        def lock(self, name, timeout=120):
            seen.append((name, timeout))
            return super().lock(name, timeout)

    async def body(page, client):
        return (await page.page_lock("job", 7)).name

    assert run(body, page_class=AuditedPage) == "lock:AuditedPage:job"
    assert seen == [("AuditedPage:job", 7)]
