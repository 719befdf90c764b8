#!/usr/bin/python3
"""The real krevlo-bridge and Debian's headless Firefox ESR, with our test DAW page.

Firefox trusts only the NSS store of its own profile, so this checks that the
program's set-up reaches it. Everything runs in a temporary HOME, with profiles
that Firefox itself makes there (`firefox-esr -CreateProfile`):

1. Without the set-up: a profile Firefox has opened runs the page over ws://,
   and wss:// is refused (close code 1015); the program says on stderr that a
   browser refused its certificate.
2. A second profile is made and never opened. The program's own set-up
   ("safari", the word kept from before "browsers") adds the authority to ~/.pki/nssdb and to both profiles; in
   each profile the page then runs all its checks over wss://.
3. A profile made after the set-up brings the set-up back in the window.
All traffic stays on 127.0.0.1.
    firefox_test.py PROGRAM PLUGINS_DIR
"""
import asyncio
import json
import os
import subprocess
import time

import e2e_test
from browser_test import (WS, WSS, PageServer, browser_home, current_window, main, offers_trust_setup, open_page,
                          poll_window, run_session)
from e2e_test import Program, check, port_free
from firefox import Firefox, create_profile

REFUSED_LINE = (r"^krevlo-bridge: a browser refused this program's certificate; "
                r"run the set-up to make browsers trust it$")


def start(exe, home, origin):
    app = Program(exe, home, {"QUILLET_ORIGINS": origin}, read_stderr=True)
    app.expect(r"^Code: \d{3} \d{3}  ", "a pairing code")
    app.expect(r"^[1-9]\d* plug-ins · CPU", "the first scan found the test plug-ins")
    return app


def holds_authority(store):
    """Whether the NSS store lists the program's authority."""
    run = subprocess.run(["/usr/bin/certutil", "-L", "-d", "sql:" + store], capture_output=True, text=True,
                         timeout=e2e_test.TIMEOUT)
    return run.returncode == 0 and "Krevlo Bridge local authority" in run.stdout


async def page_runs(app, home, profile, url):
    async with Firefox(home, profile) as browser:
        tab = await open_page(browser, url)
        await run_session(app, tab, WSS)


async def session(exe, home):
    page = PageServer()
    opened = create_profile(home, "opened")
    app = start(exe, home, page.origin)
    try:
        check(offers_trust_setup(current_window(app)), "the program knows its authority is not trusted yet")
        async with Firefox(home, opened) as browser:
            tab = await open_page(browser, page.url)
            await run_session(app, tab, WS)
            refused = await tab.evaluate(f"dawRefused({json.dumps(WSS)})")
            check(refused == f"refused: {WSS} closed with 1015 before it opened",
                  f"Firefox refuses wss:// without the authority: {refused}")
            line = await asyncio.to_thread(app.expect_error, REFUSED_LINE, "the refused certificate on stderr")
            print(f"before the set-up: {refused}; the program said: {line.string}")
        check(os.path.exists(os.path.join(opened, "cert9.db")), "Firefox made the store of the profile it opened")
        check(not holds_authority(opened), "the opened profile lacks the authority before the set-up")

        never_opened = create_profile(home, "never-opened")
        check(not os.path.exists(os.path.join(never_opened, "cert9.db")), "a profile never opened has no store")
        check(offers_trust_setup(current_window(app)), "a new profile still needs the set-up")

        app.type("safari")
        app.expect(r"^Set up browsers\?$", "the set-up asks first")
        app.type("continue")
        await asyncio.to_thread(poll_window, app, lambda w: not offers_trust_setup(w), "the set-up finishes")
        stores = [os.path.join(home, ".pki", "nssdb"), opened, never_opened]
        for store in stores:
            check(holds_authority(store), f"the set-up added the authority to {store}")
        print("the set-up wrote: " + ", ".join(os.path.relpath(s, home) for s in stores))

        before = e2e_test.checks
        for profile in (never_opened, opened):
            await page_runs(app, home, profile, page.url)
        print(f"after the set-up: {e2e_test.checks - before} checks passed over wss:// in both profiles")

        create_profile(home, "later")
        await asyncio.to_thread(poll_window, app, offers_trust_setup,
                                "a profile made after the set-up brings the set-up back")
        app.type("quit")
        check(app.wait() == 0, "\"quit\" ends the program with 0")
        check(port_free(), "the port is free after quit")
    finally:
        app.kill()
        page.close()


def run(exe, plugins):
    started = time.monotonic()
    with browser_home("krevlo-firefox-", plugins) as home:
        asyncio.run(session(exe, home))
    print(f"{e2e_test.checks} passed, 0 failed, {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main(run)
