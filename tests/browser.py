#!/usr/bin/python3
"""Loads a page in headless Chromium and prints what the tests check, one fact a line.

    browser.py PAGE [--click SELECTOR]... [--screenshot PNG [--top Y]] [--width 1200]
               [--height 900] [--timeout 60] [--widths 800,1400,2000]

Clicks, in order, the first element each --click selector finds once the page is ready.

Drives Chromium over --remote-debugging-pipe with the standard library only. Prints:
    console <level> <text>     a console message of level error or warning, or an exception
    request <url>              a request for anything but a file: URL
    chart <id> <datasets> <points> <title>
                               a canvas that holds a Chart.js chart
    colours <id> <n>           the number of distinct colours of its datasets
    ticks <id> <v,v,...>       the tick values of its value axis
    ready <n>                  the report's script finished and made n charts
    layout <width> <n> <what>  with --widths: at that window width, n tables are cut (wider
                               than their box, which does not scroll visibly, or than the
                               page, or a cell wider than itself), the first few named; at
                               1,280 pixels and wider a table that scrolls sideways at all
                               counts as cut
    viewport <json text>       the text in the first viewport (--width by --height) as the
                               page first shows it, a JSON string
    text                       followed, on the lines after it, by the page's visible text
Exits 0 when the page loaded, 1 otherwise (with the reason on standard error).
"""

import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/lib/chromium/chromium"

FACTS = r"""
(() => {
  const out = [];
  for (const canvas of document.querySelectorAll('canvas')) {
    const c = window.Chart && Chart.getChart(canvas);
    if (!c) continue;
    const points = c.data.datasets.reduce(
        (n, d) => n + d.data.filter((v) => v !== null && v !== undefined).length, 0);
    const title = (c.options.plugins && c.options.plugins.title && c.options.plugins.title.text) || '';
    out.push(['chart', canvas.id, c.data.datasets.length, points, title].join(' '));
    // Each dataset's colour without its transparency (a bar's first, where bars differ).
    const rgb = (v) => {
      v = Array.isArray(v) ? v[0] : v;
      if (typeof v !== 'string') return String(v);
      const hex = /^#([0-9a-f]{6})$/i.exec(v);
      if (hex) { const n = parseInt(hex[1], 16); return [n >> 16, (n >> 8) & 255, n & 255].join('/'); }
      const m = /^rgba?\(([^,]+),([^,]+),([^,)]+)/.exec(v.replace(/ /g, ''));
      return m ? [m[1], m[2], m[3]].join('/') : v;
    };
    const colours = new Set(c.data.datasets.map((d) => rgb(c.config.type === 'line' ? d.borderColor : d.backgroundColor)));
    out.push(['colours', canvas.id, colours.size].join(' '));
    const valueAxis = c.options.indexAxis === 'y' ? 'x' : 'y';
    const ticks = c.scales[valueAxis] ? c.scales[valueAxis].ticks.map((t) => t.value) : [];
    out.push(['ticks', canvas.id, ticks.join(',')].join(' '));
  }
  const ready = document.body && document.body.getAttribute('data-report-ready');
  if (ready !== null) out.push('ready ' + ready);
  document.querySelectorAll('details').forEach((d) => { d.open = true; });
  out.push('text');
  out.push(document.body ? document.body.innerText : '');
  return out.join('\n');
})()
"""

# The text of the first viewport: every text node whose box lies at least partly in it.
VIEWPORT = r"""
(() => {
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      if (r.bottom > 0 && r.top < window.innerHeight && r.right > 0 && r.left < window.innerWidth && r.width > 0) {
        out.push(n.textContent.trim());
        break;
      }
    }
  }
  return JSON.stringify(out.join('\n'));
})()
"""

# A table is cut when the page, its box or one of its cells is wider than the room it has,
# unless its box scrolls and shows that it does.
LAYOUT = r"""
new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done((() => {
  const bad = [];
  const strict = window.innerWidth >= 1280;
  const page = document.documentElement;
  if (page.scrollWidth > window.innerWidth + 1) bad.push('page:' + page.scrollWidth);
  const main = document.querySelector('main') || document.body;
  const room = main.getBoundingClientRect();
  document.querySelectorAll('table').forEach((t, i) => {
    const fig = t.closest('figure'), sec = t.closest('section');
    const name = 'table' + i + '(' + ((fig && fig.querySelector('canvas') && fig.querySelector('canvas').id) ||
                                      (sec && sec.querySelector('h2').textContent) || '') + ')';
    const box = t.closest('.scroll');
    if (!box) { bad.push(name + ':no-box'); return; }
    const r = box.getBoundingClientRect();
    if (r.right > room.right + 1 || r.left < room.left - 1) bad.push(name + ':box-outside');
    const scrolls = box.scrollWidth > box.clientWidth + 1;
    if (scrolls && strict) bad.push(name + ':scrolls');
    else if (scrolls && !(box.classList.contains('overflowing') &&
                     ['auto', 'scroll'].includes(getComputedStyle(box).overflowX))) {
      bad.push(name + ':cut');
    }
    for (const cell of t.querySelectorAll('td,th')) {
      if (cell.scrollWidth > cell.clientWidth + 1) { bad.push(name + ':cell:' + cell.textContent.slice(0, 40)); break; }
    }
  });
  return bad.length + ' ' + bad.slice(0, 5).join(',');
})()))))
"""


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.write_fd = write_fd
        self.read_fd = read_fd
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.write_fd, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self.read_fd], [], [], left)
            if ready:
                chunk = os.read(self.read_fd, 1 << 20)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def pump(self, deadline):
        try:
            self.events.append(self.receive(deadline))
        except TimeoutError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--height", type=int, default=900)
    parser.add_argument("--top", type=int, default=0,
                        help="the picture starts this many pixels down the page")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--widths", default="",
                        help="window widths, comma-separated, at which tables are measured")
    parser.add_argument("--click", action="append", default=[],
                        help="a CSS selector of an element to click once the page is ready")
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    url = "file://" + os.path.abspath(args.page)

    profile = tempfile.mkdtemp(prefix="pcapstats-browser-")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    # The browser reads commands on fd 3 and writes answers on fd 4. Its ends are copied
    # to fds 10 and above first so that moving them to 3 and 4 cannot overwrite one
    # another; every pipe stays open until the browser started, so that subprocess's own
    # pipe cannot take fd 3 or 4.
    child_read = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
    child_write = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)

    def child_fds():
        os.dup2(child_read, 3)
        os.dup2(child_write, 4)

    command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--disable-extensions", "--mute-audio",
               "--hide-scrollbars", f"--user-data-dir={profile}", "--remote-debugging-pipe",
               f"--window-size={args.width},{args.height}", "about:blank"]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                               preexec_fn=child_fds)
    for fd in (to_browser_r, from_browser_w, child_read, child_write):
        os.close(fd)
    pipe = Pipe(to_browser_w, from_browser_r)
    lines = []
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)
        session = pipe.call("Target.attachToTarget",
                            {"targetId": target["targetId"], "flatten": True},
                            deadline=deadline)["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Network.enable", "Page.enable"):
            pipe.call(domain, session=session, deadline=deadline)
        pipe.call("Emulation.setDeviceMetricsOverride",
                  {"width": args.width, "height": args.height, "deviceScaleFactor": 1,
                   "mobile": False}, session=session, deadline=deadline)
        pipe.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
        loaded = False
        while not loaded and time.monotonic() < deadline:
            pipe.pump(deadline)
            loaded = any(e.get("method") == "Page.loadEventFired" for e in pipe.events)
        if not loaded:
            raise TimeoutError("the page did not load")
        # The report's script marks the body when it is done.
        while time.monotonic() < deadline:
            done = pipe.call("Runtime.evaluate",
                             {"expression": "document.body && document.body.hasAttribute("
                                            "'data-report-ready')", "returnByValue": True},
                             session=session, deadline=deadline)
            if done.get("result", {}).get("value") or any(
                    e.get("method") == "Runtime.exceptionThrown" for e in pipe.events):
                break
            time.sleep(0.1)
        for selector in args.click:
            clicked = pipe.call("Runtime.evaluate",
                                {"expression": "(() => { const e = document.querySelector(" +
                                               json.dumps(selector) + "); if (e) e.click(); "
                                               "return !!e; })()", "returnByValue": True},
                                session=session, deadline=deadline)
            if not clicked.get("result", {}).get("value"):
                raise RuntimeError(f"nothing to click at {selector}")
        if args.screenshot:
            clip = {"x": 0, "y": args.top, "width": args.width, "height": args.height,
                    "scale": 1}
            shot = pipe.call("Page.captureScreenshot",
                             {"format": "png", "clip": clip, "captureBeyondViewport": True},
                             session=session, deadline=deadline)
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        viewport = pipe.call("Runtime.evaluate", {"expression": VIEWPORT, "returnByValue": True},
                             session=session, deadline=deadline)
        facts = pipe.call("Runtime.evaluate", {"expression": FACTS, "returnByValue": True},
                          session=session, deadline=deadline)
        for width in [int(w) for w in args.widths.split(",") if w]:
            pipe.call("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": args.height, "deviceScaleFactor": 1,
                       "mobile": False}, session=session, deadline=deadline)
            # The page lays itself out again on the resize event, measured two frames on.
            while time.monotonic() < deadline:
                now = pipe.call("Runtime.evaluate", {"expression": "window.innerWidth",
                                                     "returnByValue": True},
                                session=session, deadline=deadline)
                if now.get("result", {}).get("value") == width:
                    break
                time.sleep(0.05)
            # The charts follow the new width a few frames later (Chart.js watches their
            # boxes): a table counts as cut only while it stays so for three seconds.
            settle = time.monotonic() + 3
            while True:
                layout = pipe.call("Runtime.evaluate", {"expression": LAYOUT,
                                                        "returnByValue": True,
                                                        "awaitPromise": True},
                                   session=session, deadline=deadline)
                value = layout.get("result", {}).get("value", "failed")
                if value.startswith("0 ") or time.monotonic() > settle:
                    break
                time.sleep(0.1)
            lines.append(f"layout {width} {value}")
        for event in pipe.events:
            method = event.get("method")
            params = event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error",
                                                                              "warning",
                                                                              "assert"):
                text = " ".join(str(a.get("value", a.get("description", "")))
                                for a in params.get("args", []))
                lines.append(f"console {params['type']} {text}")
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                text = details.get("exception", {}).get("description") or details.get("text")
                lines.append(f"console exception {text}")
            elif method == "Log.entryAdded" and params["entry"].get("level") in ("error",
                                                                                "warning"):
                lines.append(f"console {params['entry']['level']} {params['entry'].get('text')}")
            elif method == "Network.requestWillBeSent":
                request_url = params.get("request", {}).get("url", "")
                if not request_url.startswith("file:"):
                    lines.append(f"request {request_url}")
        lines.append("viewport " + viewport.get("result", {}).get("value", '""'))
        lines.append(facts.get("result", {}).get("value", ""))
        try:
            pipe.send("Browser.close")
        except OSError:
            pass
    except (TimeoutError, EOFError, RuntimeError, KeyError) as error:
        print(f"browser.py: {error}", file=sys.stderr)
        return 1
    finally:
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
