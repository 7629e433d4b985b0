"""Reading the results of bench/stream/sse_client.py (imported by the scripts' summaries)."""
import json


def load(work, name):
    """All runs of one measurement: first-event times, gaps, coalesced and event counts."""
    first, gaps, coalesced, events = [], [], 0, 0
    for line in open(f"{work}/{name}.jsonl"):
        run = json.loads(line)
        first += run["first_ms"]
        gaps += run["gaps_ms"]
        coalesced += run["coalesced"]
        events += run["events"]
    return first, gaps, coalesced, events


def pct(values, p):
    """The p-th percentile (nearest rank)."""
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]
