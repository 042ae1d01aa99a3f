"""Input source records as the page shows them, and the reasons they add."""

import json

import pytest
from hypothesis import given, settings, strategies as st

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


JSON_VALUES = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
                           lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
                           max_leaves=8)
FIELDS = st.fixed_dictionaries({}, optional={field: JSON_VALUES | st.text() for field in
                                             ("uri", "miface", "pid", "vpid", "apid")})


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.binary(max_size=200), FIELDS.map(lambda record: json.dumps(record).encode())))
def test_any_value_gives_a_summary_of_short_text(raw):
    """Whatever a key holds: no exception, only short strings, and exactly
    one of a URI or a problem."""
    summary = summarise(raw)
    assert isinstance(summary, dict) and all(isinstance(value, str) and len(value) <= 300
                                             for value in summary.values())
    assert ("uri" in summary) != ("problem" in summary)


@settings(max_examples=300, deadline=None)
@given(scheme=st.sampled_from(["rtmp", "srt", "udp", "http"]),
       secret=st.text(st.characters(blacklist_characters="/@?#&;:", blacklist_categories=("Cs",)), min_size=6, max_size=100),
       where=st.sampled_from(["user:{s}@h/x", "h:9000?passphrase={s}", "h/x?a=1&token={s}&b=2", "h/x?key={s}"]))
def test_a_secret_never_shows(scheme, secret, where):
    assert masked(f"{scheme}://" + where.format(s=secret)) == f"{scheme}://" + where.format(s="***")
