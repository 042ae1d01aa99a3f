"""Input source records as the page shows them, and the reasons they add."""

import json

import pytest

from avwatch_cli.health import State
from avwatch_cli.serve.reasons import reason
from avwatch_cli.serve.sources import Sources, masked, summarise


@pytest.mark.parametrize("raw, summary", [
    (None, None),
    (b"{not json", {"problem": "not JSON"}),
    (b"[1, 2]", {"problem": "not a JSON object but an array"}),
    (b"x" * 70_000, {"problem": "too large: 70,000 bytes"}),
    (json.dumps({"miface": "10.0.0.5"}), {"problem": 'no "uri": the input monitor waits for one',
                                          "interface": "10.0.0.5"}),
    (json.dumps({"uri": ""}), {"problem": 'no "uri": the input monitor waits for one'}),
    (json.dumps({"uri": 5}), {"problem": '"uri" is a number, not a string'}),
    # Ids by the monitor's truth rule: the number 0 is not set, the string "0" is.
    (json.dumps({"uri": "udp://239.1.1.1:5000", "pid": 1, "vpid": "256", "apid": 0}),
     {"uri": "udp://239.1.1.1:5000", "program": "1", "video": "256"}),
    (json.dumps({"uri": "udp://239.1.1.1:5000", "pid": "0", "vpid": True, "apid": [257]}),
     {"uri": "udp://239.1.1.1:5000", "program": "0"}),
])
def test_summary(raw, summary):
    assert summarise(raw if raw is None or isinstance(raw, bytes) else raw.encode()) == summary


@pytest.mark.parametrize("uri, shown", [
    ("udp://239.1.1.1:5000?pkt_size=1316", "udp://239.1.1.1:5000?pkt_size=1316"),
    ("rtmp://pub:S3cret@origin/live/x", "rtmp://pub:***@origin/live/x"),
    ("srt://h:9000?streamid=a&passphrase=longsecret1&latency=200", "srt://h:9000?streamid=a&passphrase=***&latency=200"),
    ("rtmp://origin/app?token=abc;auth_key=def#x", "rtmp://origin/app?token=***;auth_key=***#x"),
    ("http://user@h/x.m3u8", "http://user@h/x.m3u8"),
])
def test_secrets_are_masked(uri, shown):
    assert masked(uri) == shown


@pytest.mark.parametrize("side, state, source, expected", [
    ("input", State.MISSING, None, "judged; there is no input source record"),
    ("input", State.MISSING, {"problem": "not JSON"}, "judged; input source record: not JSON"),
    ("input", State.SILENT, {"uri": "udp://x"}, "judged"),
    ("input", State.OK, None, "judged"),
    ("input", State.STOPPED, None, "judged"),
    ("output", State.MISSING, None, "judged"),
])
def test_reason_adds_what_the_source_record_tells(side, state, source, expected):
    assert reason(side, state, "judged", source) == expected
    assert reason(side, state, "judged", source, "playlist gone").startswith("playlist gone; judged")


def test_sources_are_read_again_only_when_due():
    reads = []
    values = {b"ch:a:input:main": b'{"uri": "udp://a"}'}

    def read(keys):
        reads.append(keys)
        return [values.get(key) for key in keys]

    sources, pipes = Sources(), [("p1", b"ch:a:input:main"), ("p2", b"ch:b:input:main")]
    sources.refresh(read, pipes, 100.0)
    first = sources.by_id
    assert first == {"p1": {"uri": "udp://a"}}
    sources.refresh(read, pipes, 105.0)                    # same pipes, too soon
    sources.refresh(read, pipes, 111.0)                    # due, unchanged: the same mapping
    assert len(reads) == 2 and sources.by_id is first
    values[b"ch:b:input:main"] = b"{}"
    sources.refresh(read, list(pipes), 112.0)              # a new pipe list is read at once
    assert len(reads) == 3 and first == {"p1": {"uri": "udp://a"}}   # a snapshot's mapping never changes
    assert sources.by_id["p2"] == {"problem": 'no "uri": the input monitor waits for one'}
