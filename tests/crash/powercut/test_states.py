"""The crash-state model: which writes a cut may lose."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def recording(events):
    return harness.Recording(scenario=None, events=events, base={}, images={}, old_listing=b"", new_listing=b"", rc=0)


def W(node, offset):
    return ("W", node, offset, 1, b"x")


def F(node):
    return ("F", node, 0, 0, b"")


def test_a_write_is_durable_only_after_a_flush_of_its_own_device():
    # a0 is made durable by F(a); b1 is not, though F(a) comes after it; a3 follows every flush.
    events = [W("a", 0), W("b", 0), F("a"), W("a", 1)]
    states = [set(s.applied) for s in harness.crash_states(recording(events), prefixes=1, subsets=0)]
    # Before the flush, a0 and b1 may each be there; after it, a0 always is, b1 and a3 may be (a state
    # met again is checked once).
    assert states == [{0, 1}, set(), {0}, {0, 1, 3}]


def test_every_state_keeps_the_flushed_writes_and_only_writes_before_its_cut():
    events = [W("a", 0), F("a"), W("b", 0), W("a", 1), F("b"), W("a", 2), F("a"), W("b", 1)]
    for state in harness.crash_states(recording(events), prefixes=3, subsets=5):
        applied = set(state.applied)
        assert all(events[i][0] == "W" for i in applied)
        if state.label.startswith("before flush 2/"):
            assert {0} <= applied and not applied & {5, 7}
        if state.label.startswith("before flush 3/"):
            assert {0, 2} <= applied and 7 not in applied
        if state.label.startswith("end"):
            assert {0, 2, 3, 5} <= applied
