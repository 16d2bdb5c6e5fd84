"""The binding end to end: connect flows, peers and databases over development servers that the
tests start as processes on 127.0.0.1."""

from __future__ import annotations

import asyncio
import enum
import math
import os
import pathlib
import subprocess
import tempfile
from collections import namedtuple
from datetime import datetime, timezone

import pytest

from velsar import _api, errors
from velsar import _velsar_postgres as ext
from velsar.values import Keyword

from conftest import edn

View = namedtuple("View", "kind value")
CURRENT = View("current", None)

SCHEMA = [
    {":db/ident": Keyword("person/name"), ":db/valueType": Keyword("db.type/string"),
     ":db/cardinality": Keyword("db.cardinality/one"), ":db/unique": Keyword("db.unique/identity")},
    {":db/ident": Keyword("person/age"), ":db/valueType": Keyword("db.type/long"),
     ":db/cardinality": Keyword("db.cardinality/one")},
]


def kw_map(entity: dict) -> dict:
    """An entity map whose ":x/y" keys become keywords."""
    return {Keyword(k[1:]) if isinstance(k, str) and k.startswith(":") else k: v for k, v in entity.items()}


async def load_people(peer) -> _api._TxReportData:
    await peer.transact([kw_map(e) for e in SCHEMA])
    return await peer.transact([
        kw_map({":db/id": "ann", ":person/name": "Ann", ":person/age": 31}),
        kw_map({":db/id": "bob", ":person/name": "Bob", ":person/age": 42}),
    ])


NAMES_QUERY = edn("[:find ?n :where [?e :person/name ?n]]")


async def names(db, view=CURRENT) -> list:
    rows = await db.query(view, NAMES_QUERY, ())
    return sorted(row[0] for row in rows)


@pytest.fixture
def server(devserver):
    return devserver()


# ---- a local peer without storage ----

async def test_local_peer_transacts_reads_and_closes(server):
    peer = await ext.connect_local([server.endpoint()], database="db")
    assert type(peer).__name__ == "_PeerBackend"
    assert peer.database_name == "db"
    report = await load_people(peer)
    assert isinstance(report, _api._TxReportData)
    assert list(report.tempids) == ["ann", "bob"]
    assert report.basis_t == report.basis_before + 1
    assert report.tx_instant.tzinfo is not None
    db = report.db_after
    assert db.database_name == "db"
    assert await names(db) == ["Ann", "Bob"]

    # A rule and an aggregate.
    total = await db.query(CURRENT, edn("[:find (sum ?a) . :in $ % :where (aged ?e ?a)]"),
                           (edn("[[(aged ?e ?a) [?e :person/age ?a]]]"),))
    assert total == 73
    pulled = await db.pull(CURRENT, edn("[:person/name :person/age]"), report.tempids["ann"])
    assert pulled == {Keyword("person/name"): "Ann", Keyword("person/age"): 31}
    datoms = await db.datoms(CURRENT, "eavt", (report.tempids["bob"],), 0)
    assert all(isinstance(d, _api.Datom) and d.e == report.tempids["bob"] and d.added for d in datoms)
    assert sorted((d.v for d in datoms), key=str) == [42, "Bob"]
    stats = await db.stats(CURRENT)
    assert isinstance(stats, _api.DbStats) and stats.basis_t >= report.basis_t

    # Views: as of the schema transaction nobody exists yet; since it, both; history sees both.
    assert await names(db, View("as_of", report.basis_before)) == []
    assert await names(db, View("since", report.basis_before)) == ["Ann", "Bob"]
    history = await db.datoms(View("history", None), "aevt", (), 0)
    assert len(history) >= 4
    assert await names(db, View("as_of_instant", -1)) == []
    now_ms = int(datetime.now(timezone.utc).timestamp() * 1000) + 60_000
    assert await names(db, View("since_instant", now_ms)) == []

    synced = await peer.sync()
    assert await names(synced) == ["Ann", "Bob"]

    closing = peer.close()
    assert await closing is None
    assert await peer.close() is None
    assert peer.database_name == "db" and db.database_name == "db"
    for call in (peer.db, peer.sync, lambda: peer.transact([])):
        with pytest.raises(errors.ClosedError, match="^peer is closed$") as caught:
            await call()
        assert caught.value.grpc_code is None
    # "current" reports the closed peer when awaited, other views at the call.
    pending = db.query(CURRENT, NAMES_QUERY, ())
    with pytest.raises(errors.ClosedError, match="peer is closed"):
        await pending
    with pytest.raises(errors.ClosedError, match="peer is closed"):
        db.query(View("as_of", 1), NAMES_QUERY, ())
    # The view's value is checked before the closed peer.
    with pytest.raises(OverflowError):
        db.stats(View("as_of", -1))
    # A non-vector still reports DecodeError first.
    with pytest.raises(errors.DecodeError, match="transaction data must be a vector of forms"):
        await peer.transact({"a": 1})


async def test_close_takes_effect_at_the_call_even_unawaited(server):
    peer = await ext.connect_local([server.endpoint()], database="db")
    db = await peer.db()
    peer.close()  # never awaited
    with pytest.raises(errors.ClosedError):
        await db.stats(CURRENT)


async def test_transact_accepts_tuples_keywords_and_empty_data_and_refuses_non_vectors(server):
    peer = await ext.connect_local([server.endpoint()], database="db")
    await peer.transact(tx_data=tuple(kw_map(e) for e in SCHEMA))
    report = await peer.transact([])
    assert report.tempids == {}
    forms = [kw_map({":db/id": t, ":person/name": t}) for t in ("z", "a", "b", "Z")]
    report = await peer.transact(forms)
    assert list(report.tempids) == ["Z", "a", "b", "z"]
    for data in ({"x": 1}, "forms", 7):
        with pytest.raises(errors.DecodeError, match="^transaction data must be a vector of forms$"):
            await peer.transact(data)
    with pytest.raises(TypeError):
        peer.transact(object())  # conversion fails at the call
    with pytest.raises(TypeError):
        peer.db(1)
    with pytest.raises(TypeError):
        peer.transact()
    # A refused transaction is the transactor's error, mapped by its status.
    with pytest.raises(errors.VelsarError):
        await peer.transact([[Keyword("db/add"), 1, Keyword("no/such"), 1]])


async def test_cancelling_an_awaitable_drops_its_work(server):
    peer = await ext.connect_local([server.endpoint()], database="db")
    await load_people(peer)
    db = await peer.db()
    pending = db.query(CURRENT, NAMES_QUERY, ())
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    # The peer keeps working.
    assert await names(db) == ["Ann", "Bob"]
    connecting = ext.connect_local(["http://127.0.0.1:1"], database="db")
    connecting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await connecting


def test_calls_without_a_running_loop_raise_at_once():
    for call in (
        lambda: ext.connect_local(["http://127.0.0.1:1"], database="db"),
        lambda: ext.connect_remote("http://127.0.0.1:1", database="db"),
        lambda: ext._discover_storage_backend([], database="db"),
    ):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


async def test_a_dropped_server_gives_errors_and_the_peer_recovers_when_it_returns(devserver):
    first = devserver()
    peer = await ext.connect_local([first.endpoint()], database="db")
    db = await peer.db()
    first.stop()
    # The replica still answers; a sync needs the transactor and fails as its channel does.
    assert await db.stats(CURRENT) is not None
    with pytest.raises(errors.ConnectionFailedError):
        await peer.sync()
    devserver(listen=first.address)
    for _ in range(200):
        try:
            await peer.sync()
            break
        except errors.ConnectionFailedError:
            await asyncio.sleep(0.05)
    else:
        raise AssertionError("the peer did not recover")
    report = await load_people(peer)
    assert await names(report.db_after) == ["Ann", "Bob"]


# ---- argument tables ----

@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda: ext.connect_local("http://x", database="db"), TypeError,
                     "Can't extract `str` to `Vec`", id="endpoints-str"),
        pytest.param(lambda: ext.connect_local([1], database="db"), TypeError, "endpoints", id="endpoints-int"),
        pytest.param(lambda: ext.connect_local([]), TypeError, "database", id="database-missing"),
        pytest.param(lambda: ext.connect_local([], database=1), TypeError, "database", id="database-int"),
        pytest.param(lambda: ext.connect_local([], database="db", token=1), TypeError, "token", id="token-int"),
        pytest.param(lambda: ext.connect_local([], database="db", tls=None), TypeError, "tls", id="tls-none"),
        pytest.param(lambda: ext.connect_local([], database="db", tls_ca="x", tls=True), TypeError,
                     "tls_ca", id="tls-ca-str"),
        pytest.param(lambda: ext.connect_local([], database="db", tls_domain=b"x", tls=True), TypeError,
                     "tls_domain", id="tls-domain-bytes"),
        pytest.param(lambda: ext.connect_local([], database="db", direct_storage=None), TypeError,
                     "direct_storage", id="direct-none"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_directory=1), TypeError,
                     "segment_cache_directory", id="cache-dir-int"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_capacity_bytes=-1),
                     OverflowError, "segment_cache_capacity_bytes", id="capacity-negative"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_memory_bytes=2**64),
                     OverflowError, "segment_cache_memory_bytes", id="memory-too-big"),
        pytest.param(lambda: ext.connect_local([], database="db", nonsense=1), TypeError, "nonsense",
                     id="unknown-keyword"),
        pytest.param(lambda: ext.connect_local([], "db"), TypeError, "positional", id="database-positional"),
        pytest.param(lambda: ext.connect_local([], database="db", tls_domain="x"), ValueError,
                     "custom TLS options require an https:// endpoint", id="domain-without-tls"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_memory_bytes=1), ValueError,
                     "segment cache requires both a directory and capacity", id="memory-alone"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_capacity_bytes=1), ValueError,
                     "segment cache requires both a directory and capacity", id="capacity-alone"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_directory="/tmp/c"), ValueError,
                     "segment cache requires both a directory and capacity", id="directory-alone"),
        pytest.param(lambda: ext.connect_local([], database="db", segment_cache_directory="/tmp/c",
                                               segment_cache_capacity_bytes=1), ValueError,
                     "segment cache requires direct_storage=True", id="cache-without-direct"),
        pytest.param(lambda: ext.connect_remote(["x"], database="db"), TypeError, "endpoint", id="remote-list"),
        pytest.param(lambda: ext.connect_remote("x"), TypeError, "database", id="remote-database-missing"),
        pytest.param(lambda: ext.connect_remote("x", database="db", tls_ca=b"x"), ValueError,
                     "custom TLS options require an https:// endpoint", id="remote-ca-without-tls"),
        pytest.param(lambda: ext._discover_storage_backend("http://x", database="db"), TypeError,
                     "Can't extract `str` to `Vec`", id="discover-endpoints-str"),
        pytest.param(lambda: ext._discover_storage_backend([], database="db", tls_domain="x"), ValueError,
                     "custom TLS options require an https:// endpoint", id="discover-domain-without-tls"),
    ],
)
async def test_connect_argument_errors_are_raised_by_the_call(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace("`", "`")):
        call()


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda: ext.connect_local([], database="db"), errors.ConnectionFailedError,
                     "at least one transactor endpoint is required", id="local-no-endpoints"),
        pytest.param(lambda: ext.connect_remote("   ", database="db"), errors.ConnectionFailedError,
                     "a peer-server endpoint is required", id="remote-blank"),
        pytest.param(lambda: ext.connect_remote(" http://127.0.0.1:1", database="db"), errors.ProtocolError,
                     "^bad endpoint: invalid URI$", id="remote-leading-blank"),
        pytest.param(lambda: ext.connect_remote("http://127.0.0.1:1 ", database="db"), errors.ProtocolError,
                     "^bad endpoint: invalid URI$", id="remote-trailing-blank"),
        pytest.param(lambda: ext.connect_remote("https://127.0.0.1:1", database="db"),
                     errors.ConnectionFailedError, "transport error", id="remote-https-without-tls"),
        pytest.param(lambda: ext._discover_storage_backend([], database="db"), errors.ConnectionFailedError,
                     "no transactor endpoint accepted storage discovery", id="discover-no-endpoints"),
    ],
)
async def test_connect_failures_are_raised_by_the_awaitable(call, error, message):
    awaitable = call()
    with pytest.raises(error, match=message) as caught:
        await awaitable
    assert caught.value.grpc_code is None


class Index(enum.Enum):
    AVET = "avet"


@pytest.fixture
async def people_db(server):
    peer = await ext.connect_local([server.endpoint()], database="db")
    report = await load_people(peer)
    yield report.db_after
    await peer.close()


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda db: db.query(View("Current", None), NAMES_QUERY, ()), ValueError,
                     "unknown database view: Current", id="view-kind-case"),
        pytest.param(lambda db: db.query(namedtuple("V", "kind")("current"), NAMES_QUERY, ()),
                     AttributeError, "value", id="view-without-value"),
        pytest.param(lambda db: db.query(View(1, None), NAMES_QUERY, ()), TypeError, None, id="view-kind-int"),
        pytest.param(lambda db: db.query(View("as_of", -1), NAMES_QUERY, ()), OverflowError, None,
                     id="as-of-negative"),
        pytest.param(lambda db: db.query(View("since", "1"), NAMES_QUERY, ()), TypeError, None, id="since-str"),
        pytest.param(lambda db: db.query(View("as_of_instant", 2**63), NAMES_QUERY, ()), OverflowError, None,
                     id="instant-too-big"),
        pytest.param(lambda db: db.query(CURRENT, NAMES_QUERY, [1]), TypeError, "args", id="args-list"),
        pytest.param(lambda db: db.query(CURRENT, NAMES_QUERY, (), fuel=-1), OverflowError, "fuel",
                     id="fuel-negative"),
        pytest.param(lambda db: db.query(CURRENT, NAMES_QUERY, (), fuel="1"), TypeError, "fuel", id="fuel-str"),
        pytest.param(lambda db: db.query(CURRENT, object(), ()), TypeError, None, id="query-unconvertible"),
        pytest.param(lambda db: db.query(CURRENT), TypeError, "query", id="query-missing"),
        pytest.param(lambda db: db.pull(CURRENT, edn("[*]")), TypeError, "entity", id="pull-missing-entity"),
        pytest.param(lambda db: db.datoms(CURRENT, "eavt", [], 0), TypeError, "components",
                     id="components-list"),
        pytest.param(lambda db: db.datoms(CURRENT, "eavt", (), None), TypeError, "limit", id="limit-none"),
        pytest.param(lambda db: db.datoms(CURRENT, "eavt", (), -1), OverflowError, "limit", id="limit-negative"),
        pytest.param(lambda db: db.datoms(CURRENT, "EAVT", (), 0), ValueError, "unknown datom index: EAVT",
                     id="index-capitals"),
        pytest.param(lambda db: db.datoms(CURRENT, 3, (), 0), TypeError, "index", id="index-int"),
        pytest.param(lambda db: db.stats(CURRENT, 1), TypeError, "positional", id="stats-surplus"),
    ],
)
async def test_db_argument_errors_are_raised_by_the_call(people_db, call, error, message):
    with pytest.raises(error, match=message):
        call(people_db)


async def test_a_pull_nesting_deeper_than_values_can_is_refused_by_the_engine(server):
    # Over a cardinality-many reference each step nests a vector and a map: {:friend 126} gives
    # 255 levels, {:friend 127} would give 257, more than a value may nest.
    peer = await ext.connect_local([server.endpoint()], database="db")
    try:
        await peer.transact([kw_map({":db/ident": Keyword("chain/friend"),
                                     ":db/valueType": Keyword("db.type/ref"),
                                     ":db/cardinality": Keyword("db.cardinality/many")})])
        report = await peer.transact(
            [kw_map({":db/id": f"p{i}", ":chain/friend": [f"p{i + 1}"]}) for i in range(140)])
        db, first = report.db_after, report.tempids["p0"]
        deepest = await db.pull(CURRENT, [{Keyword("chain/friend"): 126}], first)
        assert deepest[Keyword("chain/friend")]
        with pytest.raises(errors.QueryError, match="pull nests deeper than 256 levels"):
            await db.pull(CURRENT, [{Keyword("chain/friend"): 127}], first)
    finally:
        await peer.close()


async def test_pulls_that_repeat_a_pattern_answer_as_their_own_pattern(server):
    # A pull may reuse the parse of an equal pattern pulled before. Values that Python finds equal
    # (0, False, 0.0, -0.0) are different values to the database: each keeps its own default.
    # Many patterns in turn, failing ones and other views answer as each pattern alone would.
    peer = await ext.connect_local([server.endpoint()], database="db")
    try:
        report = await load_people(peer)
        later = await peer.transact([kw_map({":db/id": "cy", ":person/name": "Cy"})])
        ann, cy, db = report.tempids["ann"], later.tempids["cy"], later.db_after
        age = Keyword("person/age")
        defaults = [0, False, 0.0, -0.0, 1, True, 1.0, "0", None]
        for _ in range(3):
            for default in defaults:
                pulled = await db.pull(CURRENT, [[age, Keyword("default"), default]], cy)
                assert pulled == {age: default}
                got = pulled[age]
                assert type(got) is type(default)
                if isinstance(default, float):
                    assert math.copysign(1.0, got) == math.copysign(1.0, default)
        for _ in range(2):
            for i in range(40):
                alias = Keyword(f"n{i}")
                pulled = await db.pull(CURRENT, [[Keyword("person/name"), Keyword("as"), alias]], ann)
                assert pulled == {alias: "Ann"}
            with pytest.raises(errors.QueryError, match="unknown ident :no/such"):
                await db.pull(CURRENT, [Keyword("no/such")], ann)
            assert await db.pull(View("as_of", report.basis_t), [Keyword("person/name")], cy) is None
            assert await db.pull(CURRENT, [Keyword("person/name")], cy) == {Keyword("person/name"): "Cy"}
    finally:
        await peer.close()


async def test_db_reads_by_keyword_index_objects_limits_and_fuel(people_db):
    db = people_db
    rows = await db.query(view=CURRENT, query=NAMES_QUERY, args=())
    assert sorted(r[0] for r in rows) == ["Ann", "Bob"]
    by_enum = await db.datoms(CURRENT, Index.AVET, (Keyword("person/name"),), 0)
    assert [d.v for d in by_enum] == ["Ann", "Bob"]
    limited = await db.datoms(CURRENT, "avet", (Keyword("person/name"),), 1)
    assert [d.v for d in limited] == ["Ann"]
    assert await db.datoms(CURRENT, "eavt", (999_999_999,), 0) == []
    assert sorted(r[0] for r in await db.query(CURRENT, NAMES_QUERY, (), fuel=1_000_000)) == ["Ann", "Bob"]
    with pytest.raises(errors.FuelExhaustedError, match="query fuel exhausted"):
        await db.query(CURRENT, NAMES_QUERY, (), fuel=0)
    with pytest.raises(errors.QueryError):
        await db.query(CURRENT, edn("[:find ?x :where (nope ?x)]"), ())
    # Reads through other views leave the object's own view alone.
    await db.query(View("as_of", 0), NAMES_QUERY, ())
    assert await names(db) == ["Ann", "Bob"]


# ---- storage ----

async def test_direct_filesystem_storage_through_a_reused_segment_cache(devserver, tmp_path):
    server = devserver("--store", str(tmp_path / "data"))
    peer = await ext.connect_local([server.endpoint()], database="db")
    await load_people(peer)
    await peer.close()
    assert await ext._discover_storage_backend(["http://127.0.0.1:1", server.endpoint()], database="db") == "filesystem"
    cache = tmp_path / "cache"
    for _ in range(2):
        peer = await ext.connect_local(
            [server.endpoint()], database="db", direct_storage=True,
            segment_cache_directory=str(cache), segment_cache_capacity_bytes=100_000_000,
        )
        assert await names(await peer.db()) == ["Ann", "Bob"]
        await peer.close()
        assert any(cache.iterdir())
    peer = await ext.connect_local([server.endpoint()], database="db", direct_storage=True)
    assert await names(await peer.db()) == ["Ann", "Bob"]
    await peer.close()


def cache_files(directory) -> dict:
    """Every file under `directory` with its size and modification time."""
    out = {}
    for path in sorted(pathlib.Path(directory).rglob("*")):
        if path.is_file():
            st = path.stat()
            out[str(path)] = (st.st_size, st.st_mtime_ns)
    return out


async def connect_cached(server, cache):
    return await ext.connect_local(
        [server.endpoint()], database="db", direct_storage=True,
        segment_cache_directory=str(cache), segment_cache_capacity_bytes=100_000_000,
    )


async def test_a_closed_peers_cache_directory_is_free_when_close_returns(devserver, tmp_path):
    server = devserver("--store", str(tmp_path / "data"))
    peer = await ext.connect_local([server.endpoint()], database="db")
    await load_people(peer)
    await peer.close()
    cache = tmp_path / "cache"
    for _ in range(5):
        peer = await connect_cached(server, cache)
        assert await names(await peer.db()) == ["Ann", "Bob"]
        (cache / "index").unlink()
        await peer.close()
        # The closed peer has written its index and let the directory go.
        assert (cache / "index").is_file()


async def test_a_peer_closed_inside_a_temporary_directory_writes_nothing_after_it(devserver, tmp_path):
    server = devserver("--store", str(tmp_path / "data"))
    peer = await ext.connect_local([server.endpoint()], database="db")
    await load_people(peer)
    await peer.close()
    for _ in range(5):
        with tempfile.TemporaryDirectory() as directory:
            peer = await connect_cached(server, directory)
            assert await names(await peer.db()) == ["Ann", "Bob"]
            await peer.close()
            at_close = cache_files(directory)
            assert str(pathlib.Path(directory) / "index") in at_close
            await asyncio.sleep(0.2)
            assert cache_files(directory) == at_close
        assert not os.path.exists(directory)
        await asyncio.sleep(0.2)
        assert not os.path.exists(directory)


async def test_segment_cache_settings_the_cache_refuses_fail_in_the_awaitable(devserver, tmp_path):
    server = devserver("--store", str(tmp_path / "data"))
    for capacity, memory in ((0, None), (10, 20)):
        awaitable = ext.connect_local(
            [server.endpoint()], database="db", direct_storage=True,
            segment_cache_directory=str(tmp_path / "cache"), segment_cache_capacity_bytes=capacity,
            segment_cache_memory_bytes=memory,
        )
        with pytest.raises(errors.StorageError) as caught:
            await awaitable
        assert caught.value.grpc_code is None


async def test_memory_storage_is_named_but_refused(server):
    assert await ext._discover_storage_backend([server.endpoint()], database="db") == "memory"
    with pytest.raises(errors.StorageError, match="^memory storage is confined to the transactor process$"):
        await ext.connect_local([server.endpoint()], database="db", direct_storage=True)


async def test_an_encrypted_store_is_refused_without_a_key_source(devserver, tmp_path):
    probe = pytest.importorskip("_velsar_bridge_probe")
    server = devserver("--store", str(tmp_path / "data"))
    probe.publish_key_manifest(str(tmp_path / "data" / "store"), "db", "kek-1")
    with pytest.raises(errors.StorageError) as caught:
        await ext.connect_local([server.endpoint()], database="db", direct_storage=True)
    assert str(caught.value) == 'database "db" is encrypted under key kek-1; no storage key is configured'


async def test_direct_postgres_storage(devserver, postgres_conninfo):
    server = devserver("--postgres", postgres_conninfo)
    peer = await ext.connect_local([server.endpoint()], database="db")
    await load_people(peer)
    await peer.close()
    assert await ext._discover_storage_backend([server.endpoint()], database="db") == "postgres"
    peer = await ext.connect_local([server.endpoint()], database="db", direct_storage=True)
    assert await names(await peer.db()) == ["Ann", "Bob"]
    await peer.close()


# ---- TLS and tokens ----

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA and a server certificate for "velsar.test" made by openssl now."""
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=velsar-test-ca")
    run("req", *ec[:-2], "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=velsar.test")
    (d / "server.ext").write_text("subjectAltName=DNS:velsar.test\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return d


async def test_tls_with_a_bearer_token(devserver, pki):
    server = devserver("--tls-cert", str(pki / "server.pem"), "--tls-key", str(pki / "server.key"),
                       "--token", "sesame")
    ca = (pki / "ca.pem").read_bytes()
    endpoint = server.endpoint("https")
    peer = await ext.connect_local([endpoint], database="db", token="sesame", tls=True, tls_ca=ca,
                                   tls_domain="velsar.test")
    await load_people(peer)
    assert await names(await peer.db()) == ["Ann", "Bob"]
    await peer.close()
    assert await ext._discover_storage_backend([endpoint], database="db", token="sesame", tls=True,
                                               tls_ca=list(ca), tls_domain="velsar.test") == "memory"
    with pytest.raises(errors.AuthenticationError) as caught:
        await ext._discover_storage_backend([endpoint], database="db", token="wrong", tls=True,
                                            tls_ca=bytearray(ca), tls_domain="velsar.test")
    assert caught.value.grpc_code == 16
    with pytest.raises(errors.VelsarError):
        await ext.connect_local([endpoint], database="db", token="sesame", tls=True, tls_ca=ca)


# ---- a remote peer ----

async def test_remote_peer(devserver):
    server = devserver("--peer-server")
    local = await ext.connect_local([server.endpoint()], database="db")
    await load_people(local)
    await local.close()
    peer = await ext.connect_remote(server.endpoint(), database="db")
    assert type(peer).__name__ == "_PeerBackend" and peer.database_name == "db"
    db = await peer.db()
    assert await names(db) == ["Ann", "Bob"]
    report = await peer.transact([kw_map({":db/id": "cy", ":person/name": "Cy"})])
    assert await names(report.db_after) == ["Ann", "Bob", "Cy"]
    assert (await report.db_after.stats(CURRENT)).datom_count > 0
    pulled = await db.pull(CURRENT, edn("[:person/name]"), report.tempids["cy"])
    assert pulled == {Keyword("person/name"): "Cy"}
    await peer.close()
    with pytest.raises(errors.ClosedError):
        await db.stats(CURRENT)
