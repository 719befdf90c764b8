#!/usr/bin/python3
"""A state saved while audio flows leaves the sound alone. Over
python3-websockets, with the real host, the real helper and copies of our test
effects, whose delay lines are cleared by a stop of processing as common
frameworks' effects clear theirs: a ramp streams through a chain, a parameter
is set to the value it has and "state" is asked for at once, and the output
equals, sample for sample, that of a fresh chain that made the same edit with
no save. The saved slot ("saved") and its neighbour ("other") both keep their
tails; the state answers and holds the edit.
    e2e_save_flowing_test.py clap|vst3 DRIVER HELPER PLUGIN
"""
import time

import e2e_client
from e2e_client import Peer, check, frame, load_chain, pair, read_output
from e2e_plugins_test import catalog, install

BLOCK = 128
# Blocks before the edit, and after the state's answer.
BEFORE = 24
AFTER = 24
# Blocks in flight: the stream keeps coming while the save waits, however
# slowly the machine runs, since each block goes out as one comes back.
WINDOW = 4

# "slots": key, plug-in and latency, in chain order; "edit": the slot saved,
# the parameter set to the value it has.
CASES = {
    "clap": {"format": "CLAP", "slots": [("other", "Fx Latency", 8), ("saved", "Fx State", 0)],
             "edit": ("saved", "Level")},
    "vst3": {"format": "VST3", "slots": [("saved", "Fx Delay", 64), ("other", "Fx Delay", 64)],
             "edit": ("saved", "Level")},
}


def ramp(block):
    """Never silent for long: a stop that clears a delay line shows."""
    at = block * BLOCK
    left = [0.01 + ((at + i) % 509) / 509.0 for i in range(BLOCK)]
    return left, [-v for v in left]


async def play(peer, case, track, ids, save, blocks=None):
    """Streams through a new chain on `track`, sets the parameter after BEFORE
    blocks (and asks for its slot's state when `save`), and goes on to
    `blocks` blocks, or AFTER blocks past the state's answer. Returns the
    output samples, the block count and the state."""
    latency = sum(lat for _, _, lat in case["slots"])
    done = await load_chain(peer, track, [{"key": k, "plugin": ids[p]} for k, p, _ in case["slots"]])
    check(done["latency"] == latency, f"chain latency {done}")
    stream = done["stream"]
    key, name = case["edit"]
    await peer.send({"t": "params", "track": track, "key": key})
    listing = await peer.text(lambda m: m["t"] == "params" and m["track"] == track, f"params of {track}")
    param = next((p for p in listing["list"] if p["name"] == name), None)
    check(param is not None, f"{name} listed in {listing}")

    peer.binaries.clear()
    state = None
    sent = 0
    deadline = time.monotonic() + e2e_client.TIMEOUT
    while blocks is None or sent < blocks:
        received = sum(len(read_output(b)[2]) for b in peer.binaries)
        while (blocks is None or sent < blocks) and sent * BLOCK - latency - received < WINDOW * BLOCK:
            left, right = ramp(sent)
            await peer.ws.send(frame(stream, sent * BLOCK, left, right))
            sent += 1
            if sent == BEFORE:
                await peer.send({"t": "set", "track": track, "key": key, "i": param["i"], "v": param["v"]})
                if save:
                    await peer.send({"t": "state", "track": track, "key": key})
        if save and state is None:
            state = next((m for m in peer.texts if m["t"] == "state" and m["track"] == track), None)
            if state is not None:
                blocks = sent + AFTER
        check(time.monotonic() < deadline, f"the stream of {track} ends in time")
        await peer.pump(deadline)
    await peer.samples(blocks * BLOCK - latency)
    out = []
    for b in peer.binaries:
        _, _, left, right = read_output(b)
        out += list(zip(left, right))
    return out, blocks, state


async def session(uri, case):
    pid, token = await pair(uri)
    peer = await Peer.open(uri, None, pid, token)
    ids = await catalog(peer, case["format"])
    for _, plugin, _ in case["slots"]:
        check(plugin in ids, f"{plugin} in the catalog {sorted(ids)}")
    saved, blocks, state = await play(peer, case, "t1", ids, True)
    check(state["data"], f"state {state}")
    name = case["edit"][1]
    check(any(p["name"] == name for p in state["params"]), f"{name} in the state {state}")
    plain, _, _ = await play(peer, case, "t2", ids, False, blocks)
    check(len(saved) == len(plain), f"{len(saved)} samples with the save, {len(plain)} without")
    differ = [i for i, (a, b) in enumerate(zip(saved, plain)) if a != b]
    check(not differ, f"{len(differ)} samples differ from the run without a save, the first at {differ[:1]}: "
          f"{[saved[i] for i in differ[:4]]} instead of {[plain[i] for i in differ[:4]]}")
    await peer.close()


def run(name, driver, helper, plugin):
    e2e_client.run_driver(f"krevlo-e2e-save-flowing-{name}-", name, driver, helper, plugin, install,
                          lambda uri: session(uri, CASES[name]))

if __name__ == "__main__":
    e2e_client.main(run)
