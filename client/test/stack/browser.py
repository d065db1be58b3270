#!/usr/bin/python3
"""Headless Chromium uses the HTML index through the whole stack, driven over
its DevTools protocol: the order and layout of a folder's page, checked on
its screenshot, at a desktop's width and at a phone's (360 px); sorting by
a click on each heading; the camera roll's page (no folders, no renaming,
its free space); a missing file's page and its way back; upload by the
button and by dropping files and a folder,
new folder, rename and delete done through the page and checked over
WebDAV; the same page without scripts; and the breadcrumbs back to the
root. Screenshots stay in $STACK_ARTEFACTS.
   browser.py MOUNT_URL     (STACK_ROOT_URL: the gateway's root)
"""
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zlib

import websocket  # python3-websocket

MOUNT = sys.argv[1]
ROOT = os.environ["STACK_ROOT_URL"]
OUT = os.environ.get("STACK_ARTEFACTS") or tempfile.mkdtemp()
FOLDER = MOUNT + "Browse/"
WIDTH, HEIGHT = 1024, 768
NARROW = 360  # a small phone's width
LONG_NAME = "Long name that goes on " + "and_on_" * 28 + "end.txt"
DEADLINE = 20  # seconds any one wait of this test may take


def fail(message):
    print("browser: " + message, file=sys.stderr)
    sys.exit(1)


# ---- WebDAV, straight to the gateway: what the page did, seen by a client.

def dav(method, url, body=None, headers=None):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=DEADLINE)
    conn.request(method, parts.path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def must(method, url, body=None, headers=None, want=(200, 201, 204, 207)):
    status, data = dav(method, url, body, headers)
    if status not in want:
        fail(f"{method} {url} answered {status}: {data[:200]!r}")
    return data


def quote(name):
    return urllib.parse.quote(name, safe="")


# ---- PNG, decoded enough to look at pixels (8-bit RGB or RGBA).

def decode_png(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(chunk[0:4], "big"), int.from_bytes(chunk[4:8], "big")
            depth, color = chunk[8], chunk[9]
            assert depth == 8 and color in (2, 6) and chunk[12] == 0, "unexpected PNG format"
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    bpp = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


class Shot:
    """A screenshot: where there is ink (text, lines) and where not."""

    def __init__(self, png):
        self.width, self.height, self.bpp, self.rows = decode_png(png)

    def ink(self, x0, y0, x1, y1):
        """How many pixels of the box are dark enough to be text."""
        n = 0
        for y in range(max(0, int(y0)), min(self.height, int(y1))):
            row = self.rows[y]
            for x in range(max(0, int(x0)), min(self.width, int(x1))):
                p = x * self.bpp
                if min(row[p], row[p + 1], row[p + 2]) < 160:
                    n += 1
        return n

    def ink_lines(self, x0, y0, x1, y1):
        """The number of separate bands of rows with ink: lines of text."""
        bands, inside = 0, False
        for y in range(int(y0), int(y1)):
            has = self.ink(x0, y, x1, y + 1) > 0
            if has and not inside:
                bands += 1
            inside = has
        return bands


# ---- Chromium over the DevTools protocol.

class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
             f"--window-size={WIDTH},{HEIGHT}", "--hide-scrollbars", "--force-color-profile=srgb",
             "--lang=en-US", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.time() + DEADLINE
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > end or self.proc.poll() is not None:
                fail("chromium did not start")
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=DEADLINE))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=DEADLINE,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.replies = {}
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("DOM.enable")

    def close(self):
        self.ws.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def send(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        return self.next_id

    def pump(self):
        message = json.loads(self.ws.recv())
        if "id" in message:
            self.replies[message["id"]] = message
        else:
            self.events.append(message)

    def reply(self, ident):
        end = time.time() + DEADLINE
        while ident not in self.replies:
            if time.time() > end:
                fail(f"no reply to command {ident}")
            self.pump()
        message = self.replies.pop(ident)
        if "error" in message:
            fail(f"DevTools error: {message['error']}")
        return message.get("result", {})

    def call(self, method, **params):
        return self.reply(self.send(method, **params))

    def event(self, name):
        end = time.time() + DEADLINE
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == name:
                    return self.events.pop(i)["params"]
            if time.time() > end:
                fail(f"no {name} within {DEADLINE} s")
            self.pump()

    def forget(self, name):
        self.events = [e for e in self.events if e["method"] != name]

    def go(self, url):
        self.forget("Page.loadEventFired")
        self.call("Page.navigate", url=url)
        self.event("Page.loadEventFired")

    def js(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            fail(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, name):
        png = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png)
        return Shot(png)

    def center(self, selector):
        box = self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                      " if (!e) return null; e.scrollIntoView({block: 'center'});"
                      " const r = e.getBoundingClientRect();"
                      " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        if not box:
            fail(f"nothing on the page matches {selector}")
        return box

    def hover(self, selector):
        x, y = self.center(selector)
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)

    def click(self, selector, dialog=None):
        """Clicks; `dialog` answers the prompt or confirm the click opens
        (text for a prompt, True for a confirm)."""
        x, y = self.center(selector)
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left",
                  clickCount=1)
        # The release runs the handler, which may wait in a dialog: the
        # reply comes once the dialog is answered.
        released = self.send("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y,
                             button="left", clickCount=1)
        if dialog is not None:
            opened = self.event("Page.javascriptDialogOpening")
            if isinstance(dialog, str):
                self.call("Page.handleJavaScriptDialog", accept=True, promptText=dialog)
            else:
                self.call("Page.handleJavaScriptDialog", accept=bool(dialog))
            self.reply(released)
            return opened
        self.reply(released)
        return None

    def wait_for(self, expression, what):
        end = time.time() + DEADLINE
        while not self.js(expression):
            if time.time() > end:
                fail(f"the page never showed {what}")
            time.sleep(0.05)


def layout(browser):
    """Rows, columns and boxes of the page, as the browser laid them out."""
    return browser.js("""(() => {
      const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
      const rows = [...document.querySelectorAll('tbody tr')].map(tr => ({
        name: tr.querySelector('a').textContent, dir: tr.classList.contains('d'),
        n: box(tr.cells[0]), s: box(tr.cells[1]), m: box(tr.cells[2]),
        title: tr.cells[1].title, size: tr.cells[1].textContent, date: tr.cells[2].textContent,
        link: box(tr.querySelector('a'))}));
      return {rows, scrollWidth: document.documentElement.scrollWidth, innerWidth,
              crumbs: [...document.querySelectorAll('h1 a, h1 span:not(.sep)')].map(e => e.textContent)};
    })()""")


def check_order_and_layout(browser):
    browser.go(FOLDER)
    page = layout(browser)
    names = [r["name"] for r in page["rows"]]
    want = ["../", "alpha/", "beta 9/", "beta 10/", "Zeta/", ".hidden", "File1.txt", "file2.txt",
            "file10.txt", LONG_NAME, "photo.bin"]
    if names != want:
        fail(f"the rows are {names}, want {want}")
    if page["crumbs"] != ["/", "Files", "Browse"]:
        fail(f"breadcrumbs {page['crumbs']}")
    if page["scrollWidth"] > page["innerWidth"]:
        fail(f"the page is {page['scrollWidth']} px wide in a {page['innerWidth']} px window")
    rows = {r["name"]: r for r in page["rows"]}
    photo = rows["photo.bin"]
    if photo["size"] != "2.5 MB" or photo["title"] != "2,621,440 bytes":
        fail(f"photo.bin shows {photo['size']!r} ({photo['title']!r})")
    # The date is the viewer's: the browser runs in UTC+2 here.
    if rows["File1.txt"]["date"] != "2024-05-01 16:03":
        fail(f"File1.txt is dated {rows['File1.txt']['date']!r}, want local 2024-05-01 16:03")

    shot = browser.screenshot("browse.png")
    # Rows go down the page in their order, each with its name painted.
    tops = [r["n"][1] for r in page["rows"]]
    if tops != sorted(tops):
        fail(f"rows are not laid out top to bottom: {tops}")
    for r in page["rows"]:
        x0, y0, x1, y1 = r["link"]
        if y1 <= HEIGHT and shot.ink(x0, y0, x1, y1) == 0:
            fail(f"nothing painted where {r['name']} should be")
    # The long name wraps inside its column: several lines of text, none
    # of it in the gap before the size column, and its size and date are
    # painted inside the window on the row's first line.
    long_row = rows[LONG_NAME]
    x0, y0, x1, y1 = long_row["n"]
    lines = shot.ink_lines(x0, y0, x1, y1)
    if lines < 2:
        fail(f"the long name takes {lines} line(s)")
    size_left = long_row["s"][0]
    for r in page["rows"]:
        if r["n"][2] > size_left + 0.5:
            fail(f"the name column of {r['name']} runs into the size column")
    gap = shot.ink(long_row["n"][2] - 4, y0, size_left + 4, y1)
    if gap:
        fail(f"{gap} pixels of ink between the name and size columns")
    for column in ("s", "m"):
        cx0, cy0, cx1, cy1 = long_row[column]
        if cx1 > WIDTH or shot.ink(cx0, cy0, cx1, cy0 + 24) == 0:
            fail(f"the long name's {column} cell is not painted in the window")
    # Every other row is one line high.
    heights = [r["n"][3] - r["n"][1] for r in page["rows"] if r["name"] != LONG_NAME]
    if max(heights) > 1.5 * min(heights) or long_row["n"][3] - long_row["n"][1] < 1.8 * min(heights):
        fail(f"row heights {heights}, long row {long_row['n']}")
    return page


def check_narrow(browser):
    """A phone's width: the name column keeps room, long names wrap inside
    it with the whole name on hover, and nothing sticks out."""
    browser.call("Emulation.setDeviceMetricsOverride", width=NARROW, height=740, deviceScaleFactor=1,
                 mobile=True)
    try:
        browser.go(FOLDER)
        page = layout(browser)
        if page["scrollWidth"] > page["innerWidth"]:
            fail(f"at {NARROW} px the page is {page['scrollWidth']} px wide")
        rows = {r["name"]: r for r in page["rows"]}
        for r in page["rows"]:
            width = r["n"][2] - r["n"][0]
            if width < 120:
                fail(f"at {NARROW} px the name column of {r['name']} is {width} px wide")
            if r["m"][2] > NARROW + 0.5:
                fail(f"at {NARROW} px the date of {r['name']} ends at {r['m'][2]} px")
        if browser.js("document.querySelector('tbody tr:not(.up) a[title]').title") != "alpha":
            fail("the names carry no title for the whole name")
        long_title = browser.js(
            f"[...document.querySelectorAll('td.n a')].find(a => a.textContent === {json.dumps(LONG_NAME)}).title")
        if long_title != LONG_NAME:
            fail(f"the long name's title is {long_title!r}")
        shot = browser.screenshot("browse-360.png")
        # Short names take one line, the long one several, all inside the
        # column; every size and date is painted.
        line = rows["file10.txt"]["link"][3] - rows["file10.txt"]["link"][1]
        tall = rows[LONG_NAME]["link"][3] - rows[LONG_NAME]["link"][1]
        if line > 30 or tall < 3 * line:
            fail(f"at {NARROW} px file10.txt's name is {line} px high, the long one {tall} px")
        x0, y0, x1, y1 = rows[LONG_NAME]["n"]
        if shot.ink(x0, y0, x1, y1) == 0 or rows[LONG_NAME]["link"][2] > x1 + 0.5:
            fail("the long name is not painted inside its column")
        for column in ("s", "m"):
            cx0, cy0, cx1, cy1 = rows["file10.txt"][column]
            if shot.ink(cx0, cy0, cx1, cy1) == 0:
                fail(f"at {NARROW} px file10.txt's {column} cell is not painted")
        # The row's buttons come over its end and stay inside the window.
        row = "tbody tr:nth-child(%d)" % (1 + browser.js(
            "[...document.querySelectorAll('tbody tr')].findIndex(tr => tr.cells[0].textContent === 'file10.txt')"))
        browser.hover(row)
        right = browser.js("document.querySelector('td.a').getBoundingClientRect().right")
        if right > NARROW + 0.5 or browser.js("document.documentElement.scrollWidth") > NARROW:
            fail(f"at {NARROW} px the row's buttons stick out ({right} px)")
        browser.screenshot("row-tools-360.png")
    finally:
        browser.call("Emulation.clearDeviceMetricsOverride")


def names_now(browser):
    return [r["name"] for r in layout(browser)["rows"]]


def check_sorting(browser):
    """A click on a heading sorts by it, again the other way; folders stay
    first; the page says which way."""
    browser.go(FOLDER)
    files = ["File1.txt", "file2.txt", "file10.txt", "photo.bin", LONG_NAME, ".hidden"]
    # Sizes: photo.bin (2.5 MB), then the others by size, largest first.
    browser.click("th.s button")
    names = names_now(browser)
    if names[:5] != ["../", "alpha/", "beta 9/", "beta 10/", "Zeta/"]:
        fail(f"sorting by size moved the folders: {names}")
    listed = [n for n in names if n in files]
    # Files of one size (four bytes each) keep the names' order.
    if listed != ["photo.bin", ".hidden", LONG_NAME, "File1.txt", "file2.txt", "file10.txt"]:
        fail(f"largest first, by size: {listed}")
    if browser.js("document.querySelector('th.s').getAttribute('aria-sort')") != "descending":
        fail("the size heading does not say it sorts")
    browser.screenshot("sorted-by-size.png")
    browser.click("th.s button")
    listed_up = [n for n in names_now(browser) if n in files]
    if listed_up != ["File1.txt", "file2.txt", "file10.txt", LONG_NAME, ".hidden", "photo.bin"]:
        fail(f"smallest first, by size: {listed_up}")
    # Dates: File1.txt is from 2024, the rest from now: newest first puts
    # it last.
    browser.click("th.m button")
    by_date = [n for n in names_now(browser) if n in files]
    if by_date[-1] != "File1.txt":
        fail(f"newest first, by date: {by_date}")
    # Names: first as the page came, then the other way.
    browser.click("th.n button")
    if names_now(browser) != ["../", "alpha/", "beta 9/", "beta 10/", "Zeta/", ".hidden", "File1.txt", "file2.txt",
                              "file10.txt", LONG_NAME, "photo.bin"]:
        fail(f"names ascending: {names_now(browser)}")
    browser.click("th.n button")
    by_name = names_now(browser)
    if by_name[1:5] != ["Zeta/", "beta 10/", "beta 9/", "alpha/"]:
        fail(f"names the other way: {by_name}")
    if [n for n in by_name if n in files][-1] != ".hidden":
        fail(f"names the other way: {by_name}")


def check_camera_roll(browser):
    """The camera roll offers no folders and no renaming, and tells its
    free space."""
    roll = ROOT + "CameraRoll/"
    browser.go(roll)
    if browser.js("!!document.getElementById('mkdir')"):
        fail("the camera roll offers New folder")
    if not browser.js("!!document.getElementById('pick')"):
        fail("the camera roll offers no upload")
    browser.hover("tbody tr:not(.up)")
    buttons = browser.js("[...document.querySelectorAll('td.a button')].map(b => b.textContent)")
    if buttons != ["Delete"]:
        fail(f"a picture's row offers {buttons}")
    browser.screenshot("camera-roll.png")
    body = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:quota-available-bytes/>'
            b'</D:prop></D:propfind>')
    answer = must("PROPFIND", roll, body, {"Depth": "0", "Content-Type": "application/xml"}).decode()
    if "<D:quota-available-bytes>" not in answer:
        fail(f"the camera roll tells no free space: {answer}")


def check_error_page(browser):
    """A missing file is a page with a way back to its folder."""
    browser.go(FOLDER + "nothing-here.txt")
    if browser.js("document.querySelector('h1') && document.querySelector('h1').textContent") != "404 Not Found":
        fail(f"a missing file shows {browser.js('document.body.innerText')!r}")
    browser.screenshot("not-found.png")
    browser.forget("Page.loadEventFired")
    browser.click("nav a")
    browser.event("Page.loadEventFired")
    if browser.js("location.href") != FOLDER:
        fail(f"the way back led to {browser.js('location.href')}")


def check_actions(browser):
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "picked one.txt"), "w") as f:
        f.write("picked by the button\n")
    browser.go(FOLDER)
    if browser.js("document.getElementById('tools').hidden"):
        fail("the tools are hidden with scripts on")

    # Upload by the button.
    node = browser.call("DOM.querySelector", nodeId=browser.call("DOM.getDocument")["root"]["nodeId"],
                        selector="#pick")["nodeId"]
    browser.forget("Page.loadEventFired")
    browser.call("DOM.setFileInputFiles", nodeId=node, files=[os.path.join(work, "picked one.txt")])
    browser.event("Page.loadEventFired")
    if must("GET", FOLDER + quote("picked one.txt")) != b"picked by the button\n":
        fail("the picked file did not arrive whole")
    if "Uploaded 1 file" not in browser.js("document.getElementById('msg').textContent"):
        fail("no word of the upload after it")

    # Upload by dropping a file and a folder with a file in it.
    with open(os.path.join(work, "dropped.txt"), "w") as f:
        f.write("dropped\n")
    os.makedirs(os.path.join(work, "Dropped folder", "inner"))
    with open(os.path.join(work, "Dropped folder", "inner", "deep.txt"), "w") as f:
        f.write("deep\n")
    data = {"items": [], "files": [os.path.join(work, "dropped.txt"), os.path.join(work, "Dropped folder")],
            "dragOperationsMask": 1}
    x, y = WIDTH / 2, HEIGHT / 2
    browser.forget("Page.loadEventFired")
    for kind in ("dragEnter", "dragOver"):
        browser.call("Input.dispatchDragEvent", type=kind, x=x, y=y, data=data)
    browser.screenshot("drop.png")
    browser.call("Input.dispatchDragEvent", type="drop", x=x, y=y, data=data)
    browser.event("Page.loadEventFired")
    if must("GET", FOLDER + "dropped.txt") != b"dropped\n":
        fail("the dropped file did not arrive")
    if must("GET", FOLDER + quote("Dropped folder") + "/inner/deep.txt") != b"deep\n":
        fail("the dropped folder did not arrive with its files")

    # New folder.
    browser.click("#mkdir", dialog="Made on the page")
    browser.event("Page.loadEventFired")
    must("PROPFIND", FOLDER + quote("Made on the page") + "/", headers={"Depth": "0"})
    # The same name again: the page says why, and nothing changes.
    browser.click("#mkdir", dialog="Made on the page")
    browser.wait_for("document.getElementById('msg').textContent.includes('exists already')",
                     "that the folder exists already")

    # Rename: the row's buttons come with the pointer.
    row = "tbody tr:nth-child(%d)" % (1 + browser.js(
        "[...document.querySelectorAll('tbody tr')].findIndex(tr => tr.cells[0].textContent === 'file2.txt')"))
    browser.hover(row)
    tools = browser.js("(() => { const r = document.querySelector('td.a').getBoundingClientRect();"
                       " const t = document.querySelector('table').getBoundingClientRect();"
                       " const tr = document.querySelector('tr.on').getBoundingClientRect();"
                       " return [r.right, t.right, tr.height, document.documentElement.scrollWidth, innerWidth]; })()")
    if tools[0] > tools[1] + 0.5 or tools[3] > tools[4]:
        fail(f"the row's buttons stick out of the table: {tools}")
    if tools[2] > 40:
        fail(f"the row's buttons make it {tools[2]} px tall")
    browser.screenshot("row-tools.png")
    browser.click(row + " button[data-op=rename]", dialog="renamed 2.txt")
    browser.event("Page.loadEventFired")
    if dav("GET", FOLDER + "file2.txt")[0] != 404 or must("GET", FOLDER + quote("renamed 2.txt")) != b"two\n":
        fail("rename did not move file2.txt to 'renamed 2.txt'")

    # Delete a folder and what is in it.
    row = "tbody tr:nth-child(%d)" % (1 + browser.js(
        "[...document.querySelectorAll('tbody tr')].findIndex(tr => tr.cells[0].textContent === 'beta 9/')"))
    browser.hover(row)
    asked = browser.click(row + " button[data-op=delete]", dialog=True)
    if "everything in it" not in asked["message"]:
        fail(f"deleting a folder asked {asked['message']!r}")
    browser.event("Page.loadEventFired")
    if dav("PROPFIND", FOLDER + quote("beta 9") + "/", headers={"Depth": "0"})[0] != 404:
        fail("'beta 9' is still there")
    names = [r["name"] for r in layout(browser)["rows"]]
    for gone in ("beta 9/", "file2.txt"):
        if gone in names:
            fail(f"{gone} still listed after the page changed it: {names}")
    for new in ("Dropped folder/", "Made on the page/", "picked one.txt", "dropped.txt", "renamed 2.txt"):
        if new not in names:
            fail(f"{new} not listed: {names}")
    browser.screenshot("after-actions.png")
    shutil.rmtree(work)


def check_without_scripts(browser):
    browser.call("Emulation.setScriptExecutionDisabled", value=True)
    browser.go(FOLDER)
    page = layout(browser)
    if not browser.js("document.getElementById('tools').hidden"):
        fail("the tools show without scripts")
    if page["rows"][1]["name"] != "alpha/":
        fail(f"without scripts the rows are {[r['name'] for r in page['rows']]}")
    if "(UTC)" not in browser.js("document.querySelector('th.m').textContent"):
        fail("without scripts the dates do not say they are UTC")
    browser.screenshot("browse-no-script.png")
    # A plain link opens the folder.
    browser.forget("Page.loadEventFired")
    browser.click("tbody tr.d a")
    browser.event("Page.loadEventFired")
    if not browser.js("location.pathname").endswith("/Browse/alpha/"):
        fail(f"the folder link led to {browser.js('location.pathname')}")
    browser.call("Emulation.setScriptExecutionDisabled", value=False)


def check_root(browser):
    browser.go(FOLDER)
    browser.forget("Page.loadEventFired")
    browser.click("h1 a[href='/']")
    browser.event("Page.loadEventFired")
    names = [r["name"] for r in layout(browser)["rows"]]
    want = ["CameraRoll/", "Documents/", "Files/", "Sketchbook/"]
    if names != want:
        fail(f"the root lists {names}, want {want}")
    if browser.js("!!document.getElementById('tools')"):
        fail("the root offers changes it cannot make")
    browser.screenshot("root.png")


def main():
    must("MKCOL", FOLDER)
    for d in ("Zeta", "alpha", "beta 10", "beta 9"):
        must("MKCOL", FOLDER + quote(d) + "/")
    for name, body in (("file10.txt", b"ten\n"), ("file2.txt", b"two\n"), ("File1.txt", b"one\n"),
                       (".hidden", b"file10.txt\n"), (LONG_NAME, b"long\n"),
                       ("photo.bin", b"\0" * (2560 * 1024))):
        must("PUT", FOLDER + quote(name), body)
    # A known time for File1.txt: 2024-05-01 14:03 UTC.
    os.utime(os.path.join(os.environ["STACK_FILES"], "Browse", "File1.txt"), (1714572180, 1714572180))

    browser = Browser()
    try:
        browser.call("Emulation.setTimezoneOverride", timezoneId="Europe/Berlin")
        check_order_and_layout(browser)
        check_narrow(browser)
        check_sorting(browser)
        check_error_page(browser)
        check_camera_roll(browser)
        check_without_scripts(browser)
        check_actions(browser)
        check_root(browser)
    finally:
        browser.close()
    must("DELETE", FOLDER)
    print(f"browser: order, layout at {WIDTH} and {NARROW} px, sorting, the camera roll, the error page and "
          f"every action of the page checked; screenshots in {OUT}")


main()
