"""The three ways to name the Redis: one server, a Sentinel master, a
Cluster; from the command line or the environment; and the same start
checks and exit statuses for each."""

import argparse
import json
import os

import pytest
from redis.connection import SSLConnection

from avwatch_cli.broker import ENVIRONMENT, make_client, target_from
from avwatch_cli.failures import Failure
from avwatch_cli.redis_target import CLUSTER, SENTINEL, SINGLE, Target, redact, sentinel_options
from machine import free_port
from redis_sets import MASTER_NAME, SentinelSet


@pytest.mark.parametrize("value, sentinels, master, own", [
    ("10.0.0.1:26379,10.0.0.2:26380", [("10.0.0.1", 26379), ("10.0.0.2", 26380)], {}, {}),
    ("sentinel-a, sentinel-b:1", [("sentinel-a", 26379), ("sentinel-b", 1)], {}, {}),
    ("[::1]:5000,::1", [("::1", 5000), ("::1", 26379)], {}, {}),
    ("redis://:pa%40ss@a:1,b:2/3?sentinel_password=s%26p", [("a", 1), ("b", 2)],
     {"password": "pa@ss", "db": 3}, {"password": "s&p"}),
    ("redis://app:pw@a:1?sentinel_username=watch&sentinel_password=x", [("a", 1)],
     {"username": "app", "password": "pw"}, {"username": "watch", "password": "x"}),
    ("rediss://a:1/0?ssl_cert_reqs=none", [("a", 1)],
     {"db": 0, "ssl": True, "ssl_cert_reqs": "none"}, {"ssl": True, "ssl_cert_reqs": "none"}),
])
def test_sentinel_addresses_and_options(value, sentinels, master, own):
    assert sentinel_options(value) == (sentinels, master, own)


def test_tls_and_passwords_reach_the_right_connections():
    """rediss:// gives TLS to the master and to the Sentinels; the URL's
    password is the master's, sentinel_password the Sentinels'."""
    client = make_client(Target(SENTINEL, "rediss://:pw@a:1,b:2/3?ssl_cert_reqs=none&sentinel_password=sp", "m"))
    master = client.connection_pool
    sentinel = master.sentinel_manager.sentinels[1].connection_pool
    assert issubclass(master.connection_class, SSLConnection)
    assert issubclass(sentinel.connection_class, SSLConnection)
    assert {name: master.connection_kwargs.get(name) for name in ("password", "db", "ssl_cert_reqs")} == \
        {"password": "pw", "db": 3, "ssl_cert_reqs": "none"}
    assert {name: sentinel.connection_kwargs.get(name) for name in ("password", "port", "ssl_cert_reqs")} == \
        {"password": "sp", "port": 2, "ssl_cert_reqs": "none"}


@pytest.mark.parametrize("value", ["http://a:1", "a:port", "a:1,,b:2", "a:70000", "redis://:pw@/0"])
def test_bad_sentinel_addresses(value):
    with pytest.raises(ValueError):
        sentinel_options(value)


@pytest.mark.parametrize("url, shown", [
    ("redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"),
    ("redis://:s3cret@host:1/0", "redis://:***@host:1/0"),
    ("rediss://user:s3cret@host:1", "rediss://user:***@host:1"),
    ("redis://:pw@a:1,b:2/0?sentinel_password=s3cret&db=1", "redis://:***@a:1,b:2/0?sentinel_password=***&db=1"),
    ("redis://host:1?password=s3cret", "redis://host:1?password=***"),
])
def test_passwords_are_never_shown(url, shown):
    assert redact(url) == shown


def arguments(**given):
    return argparse.Namespace(**{name: given.get(name) for name in ENVIRONMENT})


@pytest.fixture
def redis_environment(monkeypatch):
    """Sets the given Redis variables, and only those, for one test."""
    def use(environment: dict):
        for name in ENVIRONMENT.values():
            monkeypatch.delenv(name, raising=False)
        for name, value in environment.items():
            monkeypatch.setenv(name, value)
    return use


@pytest.mark.parametrize("given, environment, expected", [
    ({"redis": "redis://a"}, {"AVWATCH_REDIS_CLUSTER": "redis://b"}, ("redis", "redis://a", None)),
    ({}, {"AVWATCH_REDIS_CLUSTER": "redis://b"}, ("cluster", "redis://b", None)),
    ({}, {"AVWATCH_REDIS_SENTINEL": "a:1", "AVWATCH_SENTINEL_MASTER": "m"}, ("sentinel", "a:1", "m")),
    ({"sentinel_master": "n"}, {"AVWATCH_REDIS_SENTINEL": "a:1", "AVWATCH_SENTINEL_MASTER": "m"},
     ("sentinel", "a:1", "n")),
    ({"redis_sentinel": "a:1"}, {"AVWATCH_SENTINEL_MASTER": "m"}, ("sentinel", "a:1", "m")),
])
def test_the_command_line_wins_over_the_environment(redis_environment, given, environment, expected):
    redis_environment(environment)
    target = target_from(arguments(**given))
    assert (target.kind, target.value, target.master) == expected


@pytest.mark.parametrize("given, environment, message", [
    ({}, {}, "gives 0"),
    ({}, {"AVWATCH_REDIS": "redis://a", "AVWATCH_REDIS_CLUSTER": "redis://b"}, "the environment gives 2"),
    ({"redis_sentinel": "a:1"}, {}, "needs --sentinel-master"),
    ({"redis": "redis://a", "sentinel_master": "m"}, {}, "--sentinel-master goes with --redis-sentinel only"),
])
def test_which_redis_is_ambiguous(redis_environment, given, environment, message):
    redis_environment(environment)
    with pytest.raises(Failure, match=message) as failure:
        target_from(arguments(**given))
    assert failure.value.status == 2


@pytest.fixture(params=["sentinel", "cluster"])
def deployment(request):
    """The options naming a real deployment, a client of it, and options
    naming one of the same kind that nobody listens at."""
    nobody = f"127.0.0.1:{free_port()}"
    if request.param == "sentinel":
        sentinel_set = request.getfixturevalue("sentinel_set")
        client = sentinel_set.master_client()
        options = ["--redis-sentinel", sentinel_set.addresses, "--sentinel-master", MASTER_NAME]
        unreachable = ["--redis-sentinel", f"redis://:s3cret@{nobody}", "--sentinel-master", MASTER_NAME]
    else:
        cluster_set = request.getfixturevalue("cluster_set")
        client = cluster_set.client()
        options = ["--redis-cluster", cluster_set.url]
        unreachable = ["--redis-cluster", f"redis://:s3cret@{nobody}"]
    client.flushall()
    yield options, client, unreachable
    client.close()


def monitor(avwatch_command, options, *extra, **run_options):
    return avwatch_command.run("monitor", *options, "--channel", "7", "--pipe", "main", *extra, **run_options)


@pytest.mark.parametrize("live", [False, True])
def test_start_checks_pass(avwatch_command, deployment, kestrel_root, live):
    options, client, _ = deployment
    client.set("ch:7", json.dumps({"live": live}))
    if live:
        # Ends at once on the source record, read through this deployment: the Redis checks passed.
        client.set("ch:7:input:main", json.dumps(["not", "an", "object"]))
    result = monitor(avwatch_command, options, "--input")
    assert result.returncode == (5 if live else 0), result.stderr
    assert ("input source record under ch:7:input:main is an array" if live
            else "input monitor ended") in result.stderr


def test_missing_channel(avwatch_command, deployment):
    options, _, _ = deployment
    result = monitor(avwatch_command, options)
    assert result.returncode == 5
    assert "no channel record under ch:7" in result.stderr


def test_unreachable(avwatch_command, deployment):
    _, _, unreachable = deployment
    result = monitor(avwatch_command, unreachable)
    assert result.returncode == 4, result.stderr
    assert "s3cret" not in result.stderr and "***" in result.stderr
    assert "Traceback" not in result.stderr


def test_a_database_out_of_range(avwatch_command, redis_server, broker):
    # A setting to mend, not an outage: the message names the database, and the units do not restart on 2.
    result = monitor(avwatch_command, ["--redis", f"redis://127.0.0.1:{redis_server.port}/99"])
    assert result.returncode == 2, result.stderr
    assert "database number" in result.stderr and "running there" not in result.stderr


def test_unknown_sentinel_master(avwatch_command, sentinel_set):
    result = monitor(avwatch_command, ["--redis-sentinel", sentinel_set.addresses, "--sentinel-master", "nosuch"])
    assert result.returncode == 4
    assert "names a reachable master 'nosuch'" in result.stderr


def test_options_from_the_environment(avwatch_command, sentinel_set, kestrel_root):
    sentinel_set.master_client().set("ch:7", json.dumps({"live": False}))
    environment = {**os.environ, "AVWATCH_REDIS_SENTINEL": sentinel_set.addresses,
                   "AVWATCH_SENTINEL_MASTER": MASTER_NAME}
    result = monitor(avwatch_command, [], "--output", env=environment)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("options", [
    ["--redis", "redis://127.0.0.1:1", "--redis-cluster", "redis://127.0.0.1:1"],
    ["--redis-sentinel", "127.0.0.1:1", "--sentinel-master"],
])
def test_conflicting_options(avwatch_command, options):
    result = monitor(avwatch_command, options)
    assert result.returncode == 2


@pytest.fixture(scope="module")
def guarded_sentinel_set(tmp_path_factory):
    """A Sentinel set whose master and replica require a password."""
    deployment = SentinelSet(tmp_path_factory.mktemp("guarded"), password="pa@ss:w/rd").start()
    yield deployment
    deployment.stop()


# A refused password is a setting to mend, not an outage to wait out: 2, which the units do not restart.
@pytest.mark.parametrize("credentials, status", [("pa%40ss%3Aw%2Frd", 0), ("wrong", 2), ("", 2)])
def test_the_master_s_password_in_a_sentinel_url(avwatch_command, guarded_sentinel_set, kestrel_root,
                                                  credentials, status):
    guarded_sentinel_set.master_client().set("ch:7", json.dumps({"live": False}))
    sentinels = guarded_sentinel_set.addresses
    value = f"redis://:{credentials}@{sentinels}/0" if credentials else sentinels
    result = monitor(avwatch_command, ["--redis-sentinel", value, "--sentinel-master", MASTER_NAME], "--output")
    assert result.returncode == status, result.stderr
    if status:
        assert "refused the credentials" in result.stderr
        assert "wrong" not in result.stderr


@pytest.mark.parametrize("kind", [SINGLE, SENTINEL, CLUSTER])
def test_a_read_size_reaches_the_connections_of_every_deployment(request, kind):
    """serve's client reads replies of megabytes in large slices: the size
    reaches a server's, a Sentinel master's and every Cluster node's
    connections, and a value larger than a slice reads back whole."""
    read_size = 1 << 20
    if kind == SINGLE:
        target = Target(SINGLE, f"redis://{request.getfixturevalue('redis_server').address}/0")
    elif kind == SENTINEL:
        target = Target(SENTINEL, request.getfixturevalue("sentinel_set").addresses, MASTER_NAME)
    else:
        target = Target(CLUSTER, request.getfixturevalue("cluster_set").url)
    client = make_client(target, read_size=read_size)
    try:
        value = os.urandom(3 * read_size + 17)
        client.set("read-size-test", value)
        assert client.get("read-size-test") == value
        client.delete("read-size-test")
        if kind == CLUSTER:
            pools = [client.get_redis_connection(node).connection_pool for node in client.get_primaries()]
        else:
            pools = [client.connection_pool]
        assert [pool.connection_kwargs["socket_read_size"] for pool in pools] == [read_size] * len(pools)
    finally:
        client.close()
