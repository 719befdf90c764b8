"""Debian's Firefox ESR, headless, driven over WebDriver BiDi (its
--remote-debugging-port) with python3-websockets: started on a profile that
Firefox itself made in the HOME it is given (its certificate trust comes from
that profile's own NSS store), pages opened in tabs, script evaluated in them,
navigation errors and console lines read back. Never a preference that weakens
certificate checks. Everything it talks to is on 127.0.0.1."""
import asyncio
import json
import os
import re
import subprocess
import time

import websockets

from browser_driver import TIMEOUT, ProtocolBrowser, end_with_parent, logged

FIREFOX = "/usr/bin/firefox-esr"

# Nothing that reaches past the machine, and no first-run pages. None of these
# touches how certificates are checked.
PREFS = {
    "app.normandy.enabled": False,
    "app.update.auto": False,
    "app.update.disabledForTesting": True,
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.ping-centre.telemetry": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.search.update": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.tabs.warnOnClose": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "extensions.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.predictor.enabled": False,
    "network.proxy.type": 0,
    "network.trr.mode": 5,
    "security.OCSP.enabled": 0,
    "services.settings.server": "http://127.0.0.1:9/",
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.server": "http://127.0.0.1:9/",
}


def environment(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "http_proxy", "https_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
    env["HOME"] = home
    env["MOZ_CRASHREPORTER_DISABLE"] = "1"
    return env


def create_profile(home, name):
    """Firefox makes a profile of that name in HOME, the way a user's first
    start does; returns its folder, read back from Firefox's profiles.ini."""
    run = subprocess.run([FIREFOX, "--headless", "-CreateProfile", name], env=environment(home),
                         capture_output=True, text=True, timeout=TIMEOUT, cwd=home)
    if run.returncode != 0:
        raise AssertionError(f"firefox -CreateProfile {name}: {run.returncode} {run.stderr[-2000:]}")
    for root in (os.path.join(home, ".config", "mozilla", "firefox"), os.path.join(home, ".mozilla", "firefox")):
        try:
            text = open(os.path.join(root, "profiles.ini")).read()
        except FileNotFoundError:
            continue
        for section in text.split("\n["):
            if re.search(rf"^Name={re.escape(name)}$", section, re.M):
                path = re.search(r"^Path=(.*)$", section, re.M).group(1)
                return os.path.join(root, path)
    raise AssertionError(f"no profile {name} in any profiles.ini of {home}")


class Tab:
    """One browsing context; console lines of every context are kept by the
    browser, so a tab's `logs` are the browser's."""

    def __init__(self, browser, context):
        self.browser = browser
        self.context = context

    @property
    def logs(self):
        return self.browser.logs

    async def evaluate(self, expression, timeout=TIMEOUT):
        """The value of an expression (as JSON makes it), awaited when it is a
        promise; a thrown error or a rejection raises with its text."""
        wrapped = f"(async () => {{ const v = await ({expression}); return JSON.stringify(v === undefined ? null : v); }})()"
        reply = await self.browser.call("script.evaluate", {"expression": wrapped, "target": {"context": self.context},
                                                            "awaitPromise": True}, timeout)
        if reply.get("type") == "exception":
            details = reply["exceptionDetails"]
            raise AssertionError(f"page script failed: {details.get('text')}")
        return json.loads(reply["result"]["value"])

    async def navigate(self, url):
        """The navigation's error text ("" when the page loaded)."""
        try:
            await self.browser.call("browsingContext.navigate", {"context": self.context, "url": url,
                                                                 "wait": "complete"})
        except AssertionError as e:
            return str(e)
        return ""

    async def logged(self, text):
        """Whether a console line holds `text`, waited for a bounded time."""
        return await logged(self.logs, text)


class Firefox(ProtocolBrowser):
    """One headless Firefox process on the named profile of `home`; use with
    `async with`."""

    name = "BiDi"
    close_method = "browser.close"

    def __init__(self, home, profile):
        super().__init__()
        self.home = home
        self.profile = profile
        self.logs = []
        self.log_path = os.path.join(home, f"firefox-{os.path.basename(profile)}.log")

    async def __aenter__(self):
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in PREFS.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        args = [FIREFOX, "--headless", "--no-remote", "--profile", self.profile, "--remote-debugging-port=0",
                "--remote-allow-hosts=127.0.0.1", "about:blank"]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=environment(self.home), cwd=self.home, start_new_session=True,
                                         preexec_fn=end_with_parent)
        try:
            url = await self._bidi_url()
            self.ws = await asyncio.wait_for(websockets.connect(url + "/session", max_size=None), TIMEOUT)
            self.listen()
            await self.call("session.new", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
            await self.call("session.subscribe", {"events": ["log.entryAdded"]})
        except BaseException:
            await self._stop()
            raise
        return self

    async def __aexit__(self, *exc):
        await self._stop()

    def output(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    async def _bidi_url(self):
        """Firefox prints where its WebDriver BiDi server listens once it does."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            m = re.search(r"WebDriver BiDi listening on (ws://127\.0\.0\.1:\d+)", self.output())
            if m:
                return m.group(1)
            if self.proc.poll() is not None:
                raise AssertionError(f"firefox exited with {self.proc.returncode}: {self.output()[-2000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"firefox did not open its BiDi port: {self.output()[-2000:]}")
            await asyncio.sleep(0.05)

    def event(self, message):
        if message.get("type") == "event" and message.get("method") == "log.entryAdded":
            self.logs.append(message["params"].get("text") or "")

    def error_of(self, reply):
        if reply.get("type") == "error":
            return f"{reply.get('error')}: {reply.get('message')}"
        return None

    async def call(self, method, params=None, timeout=TIMEOUT):
        return await self.request(method, params, timeout)

    async def tab(self):
        """A new tab."""
        context = (await self.call("browsingContext.create", {"type": "tab"}))["context"]
        return Tab(self, context)

    async def _stop(self):
        await self.stop()
