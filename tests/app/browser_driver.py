"""What the headless browser drivers share: a browser process that ends with
the test, a JSON message protocol over one WebSocket with numbered calls and
their answers, console lines waited for within a bound, and a stop that leaves
no process behind."""
import asyncio
import ctypes
import json
import os
import signal
import time

import websockets

TIMEOUT = 60  # a bound for each protocol call; page scripts get their own


def end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


async def logged(lines, text):
    """Whether one of `lines` holds `text`; such lines arrive on their own, so
    this waits a bounded time for one."""
    deadline = time.monotonic() + TIMEOUT
    while not any(text in line for line in lines):
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


class ProtocolBrowser:
    """A browser process and its protocol connection. Subclasses start the
    process and connect `ws`, then call `listen`; they say what an answer's
    error looks like (`error_of`) and what else a message means (`event`)."""

    name = "browser"
    close_method = None  # the protocol's call that ends the browser

    def __init__(self):
        self.proc = None
        self.ws = None
        self.next_id = 0
        self.pending = {}
        self.reader = None

    def listen(self):
        self.reader = asyncio.ensure_future(self._read())

    def error_of(self, reply):
        return None

    def event(self, message):
        pass

    async def _read(self):
        try:
            async for raw in self.ws:
                message = json.loads(raw)
                future = self.pending.pop(message.get("id"), None) if "id" in message else None
                if future is not None:
                    if not future.done():
                        future.set_result(message)
                    continue
                self.event(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            for future in self.pending.values():
                if not future.done():
                    future.set_exception(AssertionError(f"the {self.name} protocol connection closed"))

    async def request(self, method, params=None, timeout=TIMEOUT, **extra):
        """The result of one call; its error, or no answer in time, raises."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}, **extra}
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        await self.ws.send(json.dumps(message))
        try:
            reply = await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{method}: no answer within {timeout} s") from None
        error = self.error_of(reply)
        if error:
            raise AssertionError(f"{method}: {error}")
        return reply.get("result", {})

    async def stop(self):
        if self.ws is not None:
            try:
                await asyncio.wait_for(self.request(self.close_method, timeout=10), 15)
            except (AssertionError, asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
                pass
            await self.ws.close()
        if self.reader is not None:
            self.reader.cancel()
        if self.proc is not None:
            try:
                self.proc.wait(timeout=20)
            except Exception:
                pass
            # Its helper and content processes share its process group.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if self.proc.poll() is None:
                self.proc.wait()
