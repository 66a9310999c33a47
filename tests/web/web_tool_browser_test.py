#!/usr/bin/env python3
"""The web debug tool's page in headless Chromium, against a real qvsd instance.

Starts qvsd with the web tool on a free loopback port, starts chromedriver on another, and drives
the browser over W3C WebDriver (JSON over HTTP, standard library only): log in with the URL's
credentials, run "show info" in the console and see its answer, watch the log view pick up new
records, change a setting on the settings tab, and check that a log line carrying markup is shown
as text (no element made of it, no alert). A screenshot of the page is written to the output
directory given as the second argument and its path printed.

Usage: web_tool_browser_test.py QVSD_BINARY OUTPUT_DIR
Exit status 0 when every check passed, 1 on a failure, 77 (skipped) under a user-mode emulator.
"""

import base64
import ctypes
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_env  # noqa: E402
from time_bound import WAIT_S  # noqa: E402

USER = "root"
PASSWD = "Pw4browserTest"
MARKUP = "<img src=x onerror=alert(1)>"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
DEADLINE_S = WAIT_S  # the longest any one wait may take: only a missing event fails


class Failure(Exception):
    pass


def _port_pool():
    """Up to 16384 ports just below the system's ephemeral range (or above it), or None."""
    e_lo, e_hi = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            e_lo, e_hi = (int(v) for v in f.read().split()[:2])
    except (OSError, ValueError):
        pass
    if e_lo - 10000 >= 2048:
        return max(e_lo - 16384, 10000), e_lo
    if 65536 - (e_hi + 1) >= 2048:
        return e_hi + 1, min(e_hi + 1 + 16384, 65536)
    return None


def _claim(path):
    """Claims a port's file for this process, as tests/support/free_port.h does."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        text = os.pread(fd, 31, 0).decode(errors="replace").strip()
        owner = int(text) if text.isdigit() else 0
        if owner > 0:
            if owner == os.getpid():
                return False
            try:
                os.kill(owner, 0)
                return False
            except PermissionError:
                return False
            except ProcessLookupError:
                pass
        me = f"{os.getpid()}\n".encode()
        os.ftruncate(fd, 0)
        return os.pwrite(fd, me, 0) == len(me)
    finally:
        os.close(fd)


def _binds(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A loopback port below the ephemeral range, where no outgoing connection takes it before
    the server binds, claimed for this process in the files the C++ tests use."""
    pool = _port_pool()
    d = f"/tmp/qv_test_ports.{os.geteuid()}"
    try:
        os.mkdir(d, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(d)
    if pool is not None and stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
        lo, hi = pool
        start = random.randrange(hi - lo)
        for i in range(min(hi - lo, 4096)):
            port = lo + (start + i) % (hi - lo)
            if _claim(os.path.join(d, str(port))) and _binds(port):
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(what, probe, deadline_s=DEADLINE_S):
    """Calls probe until it returns a true value (returned) or the deadline passes."""
    end = time.monotonic() + deadline_s
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except (Failure, OSError, ValueError, KeyError) as e:
            last = e
        else:
            if last:
                return last
        time.sleep(0.1)
    raise Failure("timed out waiting for %s (last: %r)" % (what, last))


def die_with_parent():
    # The child gets SIGKILL when this script goes, whatever ends it.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def http(method, url, body=None, timeout=DEADLINE_S):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


class WebDriver:
    """A W3C WebDriver session over chromedriver."""

    def __init__(self, port, profile):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "unhandledPromptBehavior": "ignore",
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1200,800",
                         "--user-data-dir=" + profile],
            },
        }}}
        # The browser's start is the longest step on a busy machine.
        r = http("POST", self.base + "/session", caps, timeout=2 * DEADLINE_S)
        value = r["value"]
        if "sessionId" not in value:
            raise Failure("no browser session: %r" % value)
        self.sid = value["sessionId"]

    def call(self, method, path, body=None):
        r = http(method, "%s/session/%s%s" % (self.base, self.sid, path), body)
        value = r["value"] if isinstance(r, dict) else None
        if isinstance(value, dict) and "error" in value:
            raise Failure("%s %s: %s: %s" % (method, path, value["error"],
                                            value.get("message", "")[:300]))
        return value

    def go(self, url):
        self.call("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        v = self.call("POST", "/element", {"using": "css selector", "value": css})
        return list(v.values())[0]

    def click(self, element):
        self.call("POST", "/element/%s/click" % element, {})

    def type(self, element, text):
        self.call("POST", "/element/%s/value" % element, {"text": text})

    def double_click(self, element):
        ref = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "origin": ref, "x": 0, "y": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
            ]}]})

    def alert_open(self):
        r = http("GET", "%s/session/%s/alert/text" % (self.base, self.sid))
        value = r["value"] if isinstance(r, dict) else None
        return not (isinstance(value, dict) and value.get("error") == "no such alert")

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def quit(self):
        try:
            http("DELETE", "%s/session/%s" % (self.base, self.sid), timeout=10)
        except OSError:
            pass


def console_run(wd, command):
    """Types a command into the console's prompt line and presses Enter."""
    box = wait_for("the console prompt", lambda: wd.find("#con input"))
    wd.type(box, command + "\ue007")


def tool_post(port, route, query, token):
    """A request to the tool from outside the browser (curl's place), for checking."""
    q = urllib.parse.urlencode(dict(query, token=token), quote_via=urllib.parse.quote)
    req = urllib.request.Request("http://127.0.0.1:%d/%s?%s" % (port, route, q), method="POST")
    cred = base64.b64encode(("%s:%s" % (USER, PASSWD)).encode()).decode()
    req.add_header("Authorization", "Basic " + cred)
    with urllib.request.urlopen(req, timeout=DEADLINE_S) as r:
        return r.read().decode()


def run_checks(wd, web_port, shot):
    # Log in through the address's credentials; the page's own requests reuse them.
    wd.go("http://%s:%s@127.0.0.1:%d/?dp=pconsole" % (USER, PASSWD, web_port))
    title = wait_for("the page", lambda: wd.js("return document.title;"))
    if title != "QVSD Web Debug Tool":
        raise Failure("page title %r" % title)
    token = wd.js("return document.getElementById('token').value;")

    # The console: "show info" and its answer, line by line.
    console_run(wd, "show info")
    wait_for("the answer of show info", lambda: wd.js(
        "return [...document.querySelectorAll('#con div')].some("
        "d => d.textContent.startsWith('log_level='));"))

    # Markup in a command and in the log line it makes stays text.
    console_run(wd, "echo " + MARKUP)
    wait_for("the echoed markup as text", lambda: wd.js(
        "return [...document.querySelectorAll('#con div')].some(d => d.textContent === arguments[0]);",
        MARKUP))

    # The log view: the record of the markup command, then a record made while it is open.
    wd.click(wd.find("#tabs a[data-p='plog']"))
    wait_for("the markup's log record as text", lambda: wd.js(
        "return document.getElementById('log').textContent.includes(arguments[0]);", MARKUP))
    marker = "browser-marker-%d" % os.getpid()
    tool_post(web_port, "cmd", {"command": "echo " + marker}, token)
    wait_for("the log view's update", lambda: wd.js(
        "return document.getElementById('log').textContent.includes(arguments[0]);", marker))
    images = wd.js("return document.querySelectorAll('img').length;")
    if images != 0:
        raise Failure("%d img elements were made from text" % images)
    if wd.alert_open():
        raise Failure("an alert opened")
    if "dp=plog" not in wd.js("return location.search;"):
        raise Failure("the address bar does not keep the tab")

    # The settings: "log.ftrace" from 0 to 1 through the edit box and Save.
    wd.click(wd.find("#tabs a[data-p='psetting']"))
    row = "//table[@id='conf']//tr[td[2][text()='log.ftrace']]"
    cell = wait_for("the log.ftrace row", lambda: list(wd.call(
        "POST", "/element", {"using": "xpath", "value": row + "/td[3]"}).values())[0])
    before = wd.js("return arguments[0].textContent;",
                   {"element-6066-11e4-a52e-4f735466cecf": cell})
    wanted = "1" if before == "0" else "0"
    wd.double_click(cell)
    option = wait_for("the value choices", lambda: list(wd.call(
        "POST", "/element",
        {"using": "xpath", "value": row + "/td[3]/select/option[@value='%s']" % wanted}).values())[0])
    wd.click(option)
    save = wait_for("the Save button", lambda: list(wd.call(
        "POST", "/element", {"using": "xpath", "value": row + "//button[text()='Save']"}).values())[0])
    wd.click(save)
    wait_for("the check mark", lambda: wd.js(
        "return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue"
        ".textContent.includes('\u2714');", row + "/td[4]"))
    conf = json.loads(tool_post(web_port, "config", {}, token))
    value = [v["value"] for v in conf if v["name"] == "log.ftrace"]
    if value != [wanted]:
        raise Failure("log.ftrace is %r after the change to %r" % (value, wanted))

    wd.click(wd.find("#tabs a[data-p='pconsole']"))
    wd.screenshot(shot)
    print("screenshot: " + shot)


def main():
    test_env.enter()
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("QV_EMULATOR"):
        print("skipped: the browser runs natively only")
        return 77
    qvsd, out_dir = sys.argv[1], sys.argv[2]
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print("FAILED: %s is missing (scripts/install-deps.sh installs it)" % tool)
            return 1
    os.makedirs(out_dir, exist_ok=True)
    shot = os.path.join(out_dir, "web_tool_browser.png")
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="qvsd_browser_")
    procs = []
    daemon = None
    wd = None
    ok = False
    log = os.path.join(tmp, "qvsd.log")
    try:
        qvp_port, web_port, drv_port = free_port(), free_port(), free_port()
        ini = os.path.join(tmp, "qvsd.ini")
        with open(ini, "w") as f:
            f.write("[qvsd]\nqvp_server_addr=127.0.0.1\nqvp_server_port=%d\nqvps_server_port=0\n"
                    "user=%s\npasswd=%s\n[debug]\nshell_server_port=0\nhttp_server_port=%d\n"
                    % (qvp_port, USER, PASSWD, web_port))
        console = open(os.path.join(tmp, "console.txt"), "wb")
        daemon = subprocess.Popen([qvsd, "-q", "-c", ini, "-o", log, "-l", "verb"],
                                  stdin=subprocess.DEVNULL, stdout=console, stderr=console,
                                  preexec_fn=die_with_parent)
        procs.append(daemon)
        driver_log = open(os.path.join(tmp, "chromedriver.log"), "wb")
        driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % drv_port],
                                  stdin=subprocess.DEVNULL, stdout=driver_log, stderr=driver_log,
                                  preexec_fn=die_with_parent)
        procs.append(driver)
        wait_for("the web tool's port", lambda: listens(web_port))
        wait_for("chromedriver", lambda: http(
            "GET", "http://127.0.0.1:%d/status" % drv_port, timeout=2)["value"]["ready"])
        wd = WebDriver(drv_port, os.path.join(tmp, "profile"))
        run_checks(wd, web_port, shot)
        ok = True
    except (Failure, OSError, KeyError, ValueError) as e:
        print("FAILED: %s" % e)
        if wd is not None:
            try:
                wd.screenshot(shot)
                print("screenshot: " + shot)
            except (Failure, OSError, ValueError):
                pass
    finally:
        if wd is not None:
            wd.quit()
        if daemon is not None and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                code = daemon.wait(timeout=DEADLINE_S)
                if code != 0:
                    print("FAILED: qvsd exited with %d after SIGTERM" % code)
                    ok = False
            except subprocess.TimeoutExpired:
                print("FAILED: qvsd did not stop on SIGTERM")
                ok = False
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if not ok and os.path.exists(log):
            with open(log, errors="replace") as f:
                print("---- qvsd log (last lines) ----")
                print("".join(f.readlines()[-60:]))
        shutil.rmtree(tmp, ignore_errors=True)
    print("web tool in the browser: %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
