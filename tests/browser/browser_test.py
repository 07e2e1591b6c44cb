#!/usr/bin/python3
"""The browser flows in a real browser: headless Chromium driven by Selenium (Debian's
chromium, chromium-driver and python3-selenium), against the built programs on 127.0.0.1.

  browser_test.py BUILD_DIR

Every test is skipped, with the reason on its own line, where Chromium cannot start.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/default")
HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
LIMIT = 20  # seconds for anything to show


def chromium_options():
    from selenium import webdriver
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # No sandbox: CI runs as root, where Chromium's sandbox cannot start.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-proxy-server"):
        options.add_argument(arg)
    return options


def start_chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    return webdriver.Chrome(service=Service(DRIVER), options=chromium_options())


def why_no_browser():
    """The reason Chromium cannot be driven here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError as e:
        return "python3-selenium is missing: %s" % e
    if not os.path.exists(CHROMIUM) or not os.path.exists(DRIVER):
        return "chromium or chromedriver is not installed"
    try:
        start_chromium().quit()
    except Exception as e:  # any failure to start is a reason to skip, said as it is
        return "Chromium cannot start: %s" % str(e).splitlines()[0]
    return None


NO_BROWSER = why_no_browser()


def wait_for(what, check, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = check()
        except Exception as e:  # a page that re-renders leaves stale elements: look again
            if type(e).__name__ != "StaleElementReferenceException":
                raise
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


class Process:
    """A program with its output collected on threads."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace"))

    def stdout(self):
        return "".join(self.out)

    def stderr(self):
        return "".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class Service(http.server.ThreadingHTTPServer):
    """A local web service on 127.0.0.1 that answers every request and counts them."""

    def __init__(self):
        self.requests = []
        self.fields = []  # of each request: (lower-case name, value), sorted
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, body))
                outer.fields.append(sorted((n.lower(), v) for n, v in self.headers.items()))
                if self.path == "/drop":  # read, then gone without an answer
                    self.close_connection = True
                    return
                content_type, reply = "application/json", json.dumps({"received": len(body)}).encode()
                if self.path == "/blob":
                    content_type, reply = "application/octet-stream", bytes(range(256)) + b"tail" * 11
                # /status/NNN/... answers with that status.
                status = re.match(r"/status/(\d{3})\b", self.path)
                self.send_response(int(status.group(1)) if status else 200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = answer

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


@unittest.skipIf(NO_BROWSER is not None, NO_BROWSER or "")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="portwick-browser-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.processes = []
        self.edge = self.start([os.path.join(BUILD, "portwick-devserver"), "--control",
                                "127.0.0.1:0", "--api", "127.0.0.1:0", "--web", "127.0.0.1:0"], {})
        self.ports = {}
        for name in ("control", "api", "web"):
            found = wait_for("the development server's %s port" % name, lambda: re.search(
                r"listening %s 127\.0\.0\.1:(\d+)" % name, self.edge.stderr()))
            self.ports[name] = int(found.group(1))
        self.browser = start_chromium()
        self.addCleanup(self.browser.quit)

    def tearDown(self):
        for p in reversed(self.processes):
            p.stop()

    def env(self, extra=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home,
               "XDG_CONFIG_HOME": os.path.join(self.home, "config")}
        env.update(extra or {})
        return env

    def start(self, args, env):
        p = Process(args, env)
        self.processes.append(p)
        return p

    def portwick(self, args, extra_env=None):
        return self.start([os.path.join(BUILD, "portwick")] + args, self.env(extra_env))

    def url(self, name):
        return "http://127.0.0.1:%d" % self.ports[name]

    def http_tunnel(self, service, extra_env=None):
        client = self.portwick(["http", str(service.port), "--server",
                                "127.0.0.1:%d" % self.ports["control"], "--token", "dev"],
                               extra_env)
        public = wait_for("the tunnel's banner", lambda: re.search(
            r"Tunnel active:\n\s*(\S+)", client.stdout()))
        return client, public.group(1)

    def test_browser_login_ends_with_stored_settings(self):
        # BROWSER opens the login address in this test's Chromium.
        opener = os.path.join(self.home, "open-in-chromium")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$0.url\"\n")
        os.chmod(opener, 0o755)
        login = self.portwick(["login", "--web-url", self.url("web"), "--api-url", self.url("api"),
                               "--server", "127.0.0.1:%d" % self.ports["control"]],
                              {"BROWSER": opener})
        login_url = wait_for("the login address", lambda: read_text(opener + ".url"))
        self.browser.get(login_url)
        # The web app approves and sends the browser on to the loopback callback.
        wait_for("the callback page", lambda: "portwick login succeeded" in
                 self.browser.find_element("tag name", "body").text)
        self.assertTrue(self.browser.current_url.startswith("http://127.0.0.1:"))
        self.assertIn("/callback", self.browser.current_url)
        self.assertEqual(login.proc.wait(LIMIT), 0, login.stderr())
        self.assertIn("Login successful:\n  user: dev (admin)", login.stdout())
        stored = os.path.join(self.home, "config", "portwick", "config.json")
        settings = json.loads(read_text(stored))
        self.assertEqual(settings["api_url"], self.url("api"))
        self.assertEqual(settings["server_addr"], "127.0.0.1:%d" % self.ports["control"])
        self.assertTrue(settings["token"])

    def test_dashboard_shows_a_live_tunnel_and_its_traffic(self):
        service = Service()
        self.addCleanup(service.shutdown)
        _, public = self.http_tunnel(service)
        for _ in range(3):
            urllib.request.urlopen(public + "/visit", timeout=LIMIT).read()
        self.browser.get(self.url("web") + "/dashboard")
        page = wait_for("the tunnel on the dashboard", lambda: (
            self.browser.refresh() or True) and public in self.browser.page_source and
            self.browser.find_element("tag name", "body").text)
        self.assertIn("1 live tunnel", page)
        row = [r.text for r in self.browser.find_elements("css selector", "tr") if public in r.text]
        self.assertEqual(len(row), 1, page)
        self.assertIn("http", row[0])
        self.assertIn("127.0.0.1:%d" % service.port, row[0])
        self.assertRegex(row[0], r"3 requests?")

    def test_inspector_lists_shows_and_replays_a_request(self):
        service = Service()
        self.addCleanup(service.shutdown)
        client, public = self.http_tunnel(service, {"PORTWICK_INSPECT": "127.0.0.1:0"})
        inspector = wait_for("the inspector's address", lambda: re.search(
            r"portwick inspector: (\S+)", client.stderr())).group(1)
        body = json.dumps({"event": "push", "n": 1}).encode()
        request = urllib.request.Request(public + "/hook", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=LIMIT).read()
        self.assertEqual(len(service.requests), 1)

        # The printed address holds the key; without it the inspector answers nothing.
        base = inspector.split("/?key=")[0]
        self.assertNotEqual(base, inspector)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(base + "/api/requests", timeout=LIMIT)
        self.assertEqual(refused.exception.code, 401)
        self.browser.get(inspector)
        self.assertEqual(self.browser.current_url, base + "/", "the key leaves the address bar")
        row = wait_for("the request in the list", lambda: self.browser.find_elements(
            "css selector", "tr.exchange"))
        self.assertIn("POST", row[0].text)
        self.assertIn("/hook", row[0].text)
        row[0].click()
        bodies = wait_for("the bodies", lambda: self.browser.find_elements("css selector", "pre.body"))
        # The request's JSON body, indented.
        self.assertIn('"event": "push"', bodies[0].text)
        self.browser.find_element("id", "replay").click()
        wait_for("the replay at the local service", lambda: len(service.requests) == 2)
        self.assertEqual(service.requests[1], service.requests[0])
        wait_for("the replay in the list", lambda: len(self.browser.find_elements(
            "css selector", "tr.exchange")) == 2)

    def test_inspector_tools(self):
        service = Service()
        self.addCleanup(service.shutdown)
        client, public = self.http_tunnel(service, {"PORTWICK_INSPECT": "127.0.0.1:0"})
        inspector = wait_for("the inspector's address", lambda: re.search(
            r"portwick inspector: (\S+)", client.stderr())).group(1)
        body = json.dumps({"amount": 10, "note": "it's 'quoted'"}).encode()
        # http.client sends field names as given (urllib would re-case them).
        visitor = http.client.HTTPConnection(public.split("//")[1], timeout=LIMIT)
        visitor.request("POST", "/hook?x=1", body,
                        {"Content-Type": "application/json", "x-lower-case": "1"})
        self.assertEqual(visitor.getresponse().status, 200)
        visitor.close()
        urllib.request.urlopen(public + "/blob", timeout=LIMIT).read()
        with self.assertRaises(urllib.error.HTTPError) as failed:
            urllib.request.urlopen(public + "/drop", timeout=LIMIT)
        self.assertEqual(failed.exception.code, 502)

        self.browser.set_window_size(1280, 800)
        self.browser.get(inspector)
        css = lambda selector: self.browser.find_elements("css selector", selector)
        rows = wait_for("three rows", lambda: len(css("tr.exchange")) == 3 and css("tr.exchange"))
        drop, blob, hook = rows
        # The row says why an exchange failed; sizes have units; no column is cut off.
        self.assertIn("failed: empty reply from the local service", drop.text)
        self.assertRegex(blob.text, r"\b300 B\b")
        out = blob.find_elements("css selector", "td")[-1]
        pane = self.browser.find_element("id", "list")
        self.assertLessEqual(out.rect["x"] + out.rect["width"], pane.rect["x"] + pane.rect["width"] + 1)

        # A failed exchange shows the reply the visitor got.
        drop.click()
        failure = wait_for("the failure reply", lambda: css(".response pre.failure"))
        self.assertIn("502 Bad Gateway", self.browser.find_element("css selector", ".response").text)
        self.assertIn("empty reply from the local service", failure[0].text)

        # A binary body as a hex dump with offsets and text, and how much of it is shown.
        css("tr.exchange")[1].click()
        dump = wait_for("the hex dump", lambda: css(".response pre.hex"))[0].text
        self.assertTrue(dump.startswith("00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |"), dump)
        self.assertIn("|@ABCDEFGHIJKLMNO|", dump)
        self.assertIn("256 of 300 bytes shown", self.browser.find_element("css selector", ".response").text)

        # The request as the visitor sent it beside the forwarded one, with the marks.
        css("tr.exchange")[2].click()
        wait_for("the POST in the detail", lambda: "POST /hook" in self.browser.find_element(
            "css selector", "#detail h2").text and css(".visitor li") and css(".forwarded li"))
        visitor = self.browser.find_element("css selector", ".visitor").text
        forwarded = self.browser.find_element("css selector", ".forwarded").text
        self.assertRegex(visitor, r"X-Forwarded-For: 127\.0\.0\.1 *set by the edge")
        self.assertIn("X-Lower-Case: 1", forwarded)
        self.assertRegex(forwarded, r"X-Lower-Case: 1 *re-cased from x-lower-case", visitor)

        # Copy as curl: the command sends the service the same request again.
        self.browser.find_element("id", "copy-curl").click()
        command = wait_for("the command", lambda: self.browser.find_element("id", "curl").text)
        self.assertTrue(command.startswith("curl "), command)
        subprocess.run(["bash", "-c", command], check=True, capture_output=True, timeout=LIMIT)
        wait_for("the request from curl", lambda: len(service.requests) == 5)
        self.assertEqual(service.requests[4], service.requests[0])
        self.assertEqual(service.fields[4], service.fields[0])

        # A replay is marked in the list and links to its original.
        self.browser.find_element("id", "replay").click()
        marked = wait_for("the replay in the list", lambda: [r for r in css("tr.exchange") if "\u21bb #1" in r.text])
        marked[0].click()
        wait_for("the link to the original", lambda: css("#original"))[0].click()
        wait_for("the original selected", lambda: css("tr.selected") and "\u21bb" not in css("tr.selected")[0].text
                 and "/hook" in css("tr.selected")[0].text)

        # Filters by method, status and path; then clear.
        def listed():
            return [r.text for r in css("tr.exchange")]
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element("id", "filter-method")).select_by_value("POST")
        self.assertTrue(listed() and all("POST" in r for r in listed()), listed())
        Select(self.browser.find_element("id", "filter-method")).select_by_value("")
        Select(self.browser.find_element("id", "filter-status")).select_by_value("failed")
        self.assertEqual(len(listed()), 1)
        self.assertIn("/drop", listed()[0])
        Select(self.browser.find_element("id", "filter-status")).select_by_value("")
        self.browser.find_element("id", "filter-path").send_keys("blob")
        self.assertEqual(len(listed()), 1)
        self.assertIn("/blob", listed()[0])
        self.browser.find_element("id", "clear").click()
        wait_for("an empty list", lambda: not css("tr.exchange"))
        key = inspector.split("/?key=")[1]
        with urllib.request.urlopen(inspector.split("/?key=")[0] + "/api/requests?key=" + key,
                                    timeout=LIMIT) as kept:
            self.assertEqual(kept.read(), b"[]", "forgotten by the inspector, not only the page")

    def test_inspector_reads_at_1024_and_1440_pixels(self):
        service = Service()
        self.addCleanup(service.shutdown)
        client, public = self.http_tunnel(service, {"PORTWICK_INSPECT": "127.0.0.1:0"})
        inspector = wait_for("the inspector's address", lambda: re.search(
            r"portwick inspector: (\S+)", client.stderr())).group(1)
        long_url = ("/api/v1/customers/8f2c1d7e-55aa-4b3e-9c1e-3f0a8d2b7c61/orders"
                    "?include=items,shipping,invoices&sort=-created_at&page=2&per_page=50")
        agent = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chromium/120.0.6099.224 Chrome/120.0.6099.224 Safari/537.36")
        trace = "00-" + "4bf92f3577b34da6a3ce929d0e0e4736" * 4 + "-00f067aa0ba902b7-01"
        cookie = "; ".join("session_%d=%s" % (i, "a1b2c3d4e5" * 3) for i in range(6))
        visitor = http.client.HTTPConnection(public.split("//")[1], timeout=LIMIT)
        for method, target in (("POST", "/hook"), ("GET", "/status/404/no-such-page"),
                               ("GET", "/status/500/crash"), ("GET", long_url)):
            visitor.request(method, target, b"{}" if method == "POST" else None,
                            {"User-Agent": agent, "Traceparent": trace, "Cookie": cookie})
            visitor.getresponse().read()
        visitor.close()
        with self.assertRaises(urllib.error.HTTPError):
            urllib.request.urlopen(public + "/drop", timeout=LIMIT)
        css = lambda selector: self.browser.find_elements("css selector", selector)
        js = self.browser.execute_script
        shots = os.path.join(BUILD, "screenshots")
        os.makedirs(shots, exist_ok=True)

        for width in (1024, 1440):
            self.browser.set_window_size(width, 768)
            self.browser.get(inspector)
            rows = wait_for("five rows", lambda: len(css("tr.exchange")) == 5 and css("tr.exchange"))
            rows[1].click()
            wait_for("the long URL in the detail", lambda: css("#detail h2") and long_url in css(
                "#detail h2")[0].text and css(".response li"))
            # Kept for a person to look at (build/default/screenshots), failures included.
            self.browser.save_screenshot(os.path.join(shots, "inspector-%d.png" % width))
            at = "at %d px: " % width
            # Nothing scrolls sideways: the page, the list, the detail.
            self.assertLessEqual(js("return document.documentElement.scrollWidth"),
                                 js("return document.documentElement.clientWidth"), at + "the page")
            for pane in ("list", "detail"):
                self.assertLessEqual(js("const e = document.getElementById(arguments[0]);"
                                        "return e.scrollWidth - e.clientWidth", pane), 0, at + pane)
            # Every URL, the title and the detail's heading are shown whole.
            for cell in css("td.url"):
                self.assertLessEqual(js("return arguments[0].scrollWidth - arguments[0].clientWidth",
                                        cell), 0, at + cell.text)
            self.assertIn(long_url, [c.text.split(" ", 2)[-1] for c in css("td.url")], at)
            for heading in css("h1") + css("#detail h2"):
                self.assertLessEqual(js("return arguments[0].scrollWidth - arguments[0].clientWidth",
                                        heading), 0, at + heading.text)
            # Header values wrap between words and after separators, never inside a word.
            split = js("""
              const split = [];
              for (const item of document.querySelectorAll("#detail ul.fields li")) {
                const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
                for (let node; (node = walker.nextNode());) {
                  // A word longer than a line must break somewhere: not looked at.
                  for (const m of node.data.matchAll(/[A-Za-z0-9]+/g)) {
                    if (m[0].length < 2 || m[0].length > 24) continue;
                    const r = document.createRange();
                    r.setStart(node, m.index);
                    r.setEnd(node, m.index + m[0].length);
                    if (r.getClientRects().length > 1) split.push(m[0]);
                  }
                }
              }
              return split;""")
            self.assertEqual(split, [], at + "words broken across lines")
            # 4xx stands out as 5xx and failures do; 2xx does not.
            colour = {}
            for row in css("tr.exchange"):
                # time, tunnel (hidden for one tunnel), method, URL, then the status
                status = row.find_elements("css selector", "td")[4]
                colour[status.text.split(":")[0]] = status.value_of_css_property("color")
            plain = colour["200"]
            for status in ("404", "500", "failed"):
                self.assertNotEqual(colour[status], plain, at + status)

        # A replay is selected and shown as soon as it is in the list.
        self.browser.find_element("id", "replay").click()
        wait_for("the replay selected", lambda: css("tr.selected") and "\u21bb #" in css(
            "tr.selected")[0].text)
        wait_for("the replay shown", lambda: css("#original") and long_url in css("#detail h2")[0].text)
        self.assertEqual(len(css("tr.exchange")), 6)
        self.browser.save_screenshot(os.path.join(shots, "inspector-1440-replayed.png"))
    def test_inspector_of_several_tunnels(self):
        web, api = Service(), Service()
        self.addCleanup(web.shutdown)
        self.addCleanup(api.shutdown)
        tunnels = os.path.join(self.home, "tunnels.toml")
        with open(tunnels, "w") as f:
            f.write('server = "127.0.0.1:%d"\ntoken = "dev"\ninspect = "127.0.0.1:0"\n'
                    '[tunnels.web]\nkind = "http"\nlocal = %d\n'
                    '[tunnels.api]\nkind = "http"\nlocal = %d\n'
                    % (self.ports["control"], web.port, api.port))
        os.chmod(tunnels, 0o600)
        client = self.portwick(["start", "--config", tunnels])
        inspector = wait_for("the inspector's address", lambda: re.search(
            r"portwick inspector: (\S+)", client.stderr())).group(1)
        public = {name: wait_for(name + "'s banner", lambda: re.search(
            r"^%s:   (\S+) -> " % name, client.stdout(), re.M)).group(1) for name in ("web", "api")}
        for name in ("web", "api"):
            urllib.request.urlopen(public[name] + "/from-" + name, timeout=LIMIT).read()

        self.browser.set_window_size(1280, 800)
        self.browser.get(inspector)
        css = lambda selector: self.browser.find_elements("css selector", selector)
        rows = wait_for("both tunnels' rows", lambda: len(css("tr.exchange")) == 2 and css("tr.exchange"))
        # Each row names its tunnel, and the filter keeps one tunnel's.
        self.assertIn("api", rows[0].text)
        self.assertIn("/from-api", rows[0].text)
        self.assertIn("web", rows[1].text)
        out = rows[0].find_elements("css selector", "td")[-1]
        pane = self.browser.find_element("id", "list")
        self.assertLessEqual(out.rect["x"] + out.rect["width"], pane.rect["x"] + pane.rect["width"] + 1)
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element("id", "filter-tunnel")).select_by_value("web")
        listed = [r.text for r in css("tr.exchange")]
        self.assertEqual(len(listed), 1, listed)
        self.assertIn("/from-web", listed[0])
        # A replay goes to the tunnel's own service.
        css("tr.exchange")[0].click()
        wait_for("the detail", lambda: "tunnel web" in self.browser.find_element("id", "detail").text)
        self.browser.find_element("id", "replay").click()
        wait_for("the replay at the web service", lambda: len(web.requests) == 2)
        self.assertEqual(len(api.requests), 1)


if __name__ == "__main__":
    if NO_BROWSER is not None:
        print("browser tests SKIPPED: " + NO_BROWSER, flush=True)
    unittest.main(verbosity=2)
