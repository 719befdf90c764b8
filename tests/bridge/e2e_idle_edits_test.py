#!/usr/bin/python3
"""Every edit echoed before a "state" request is in that state, whatever the
audio did. Over python3-websockets, with the real host, the real helper and a
copy of a test plug-in whose audio side learns parameters only from the host's
events (CLAP: the strict plug-in, which aborts the driver on any thread or
lifecycle violation, a flush with events off the main thread included; VST3:
the split effect with a separate controller): sets a parameter, asks for
"state" once, at once, restores it into a new session's track, and reads the
value back through "params". The audio before the edit: none ("clap", "vst3");
blocks that flowed and stopped just before ("-stopped"; "clap-smooth" with the
strict plug-in that glides toward an edit only with audio while it processes);
or blocks that keep flowing through the edit and the save ("-flowing").
    e2e_idle_edits_test.py CASE DRIVER HELPER PLUGIN
"""
import asyncio

import e2e_client
from e2e_client import Peer, check, frame, pair
from e2e_plugins_test import build, catalog, install

# "kind": the driver's host and the plug-in's install; "audio": blocks streamed
# through the plug-in before the edit; "flowing": blocks go on meanwhile.
STRICT = {"kind": "clap", "format": "CLAP", "plugin": "Strict Effect", "latency": 4}
SPLIT = {"kind": "vst3", "format": "VST3", "plugin": "Split Effect", "latency": 4}
CASES = {
    "clap": {**STRICT, "audio": 0},
    "vst3": {**SPLIT, "audio": 0},
    "clap-stopped": {**STRICT, "audio": 8},
    "vst3-stopped": {**SPLIT, "audio": 8},
    "clap-smooth": {**STRICT, "plugin": "Strict Smooth", "audio": 8},
    "clap-flowing": {**STRICT, "audio": 8, "flowing": True},
    "vst3-flowing": {**SPLIT, "audio": 8, "flowing": True},
}
VALUE = 0.8
BLOCK = 128
# One block's time at 48 kHz: the pace of a live stream.
BLOCK_S = BLOCK / 48000.0


async def stream_blocks(peer, stream, blocks, latency):
    """Streams `blocks` blocks and waits until all of their audio came back."""
    peer.binaries.clear()
    for b in range(blocks):
        await peer.ws.send(frame(stream, b * BLOCK, [0.5] * BLOCK, [-0.5] * BLOCK))
    await peer.samples(blocks * BLOCK - latency)
    peer.binaries.clear()


async def level_of(peer, track):
    await peer.send({"t": "params", "track": track, "key": "a"})
    listing = await peer.text(lambda m: m["t"] == "params" and m["track"] == track, f"params of {track}")
    level = next((p for p in listing["list"] if p["name"] == "Level"), None)
    check(level is not None, f"Level listed in {listing}")
    return level


async def saved_state(peer):
    await peer.send({"t": "state", "track": "t1", "key": "a"})
    state = await peer.text(lambda m: m["t"] == "state" and m["key"] == "a", "state")
    check(state["data"], f"state {state}")
    return state


async def keep_streaming(peer, stream, start):
    """Sends a block every block's time from position `start` until cancelled."""
    position = start
    while True:
        await peer.ws.send(frame(stream, position, [0.5] * BLOCK, [-0.5] * BLOCK))
        position += BLOCK
        await asyncio.sleep(BLOCK_S)


async def session(uri, case):
    pid, token = await pair(uri)
    peer = await Peer.open(uri, None, pid, token)
    ids = await catalog(peer, case["format"])
    check(case["plugin"] in ids, f"{case['plugin']} in the catalog {sorted(ids)}")
    plugin = ids[case["plugin"]]
    done = await build(peer, "t1", [{"key": "a", "plugin": plugin}], case["latency"])
    if case["audio"]:
        await stream_blocks(peer, done["stream"], case["audio"], case["latency"])
    level = await level_of(peer, "t1")
    check(abs(level["v"] - 0.25) < 1e-6, f"Level starts at 0.25: {level}")
    streaming = None
    if case.get("flowing"):
        streaming = asyncio.create_task(keep_streaming(peer, done["stream"], case["audio"] * BLOCK))
    await peer.send({"t": "set", "track": "t1", "key": "a", "i": level["i"], "v": VALUE})
    await peer.text(lambda m: m["t"] == "param" and m.get("echo"), "echo of Level")
    # Once, at once: a page saving its project cannot tell when to ask again.
    state = await saved_state(peer)
    if streaming:
        streaming.cancel()
        await asyncio.gather(streaming, return_exceptions=True)
    await peer.close()

    peer = await Peer.open(uri, None, pid, token)
    loaded = await build(peer, "t2", [{"key": "a", "plugin": plugin, "state": state["data"]}], case["latency"])
    check(all("warning" not in s for s in loaded["slots"]), f"state accepted {loaded}")
    restored = await level_of(peer, "t2")
    check(abs(restored["v"] - VALUE) < 1e-6, f"Level restored from the state: {restored}")
    await peer.close()


def run(name, driver, helper, plugin):
    e2e_client.run_driver(f"krevlo-e2e-idle-{name}-", CASES[name]["kind"], driver, helper, plugin, install,
                          lambda uri: session(uri, CASES[name]))

if __name__ == "__main__":
    e2e_client.main(run)
