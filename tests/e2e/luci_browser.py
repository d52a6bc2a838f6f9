#!/usr/bin/python3
"""Runs inside OpenWrt's userland with its web interface (../shared/openwrt's
run.sh --luci PORT), for test_openwrt.py: tolvind and luci-app-tolvind
installed with the real opkg, two lines to two far hosts of their own, then
LuCI in headless Chromium, driven over the DevTools protocol (the userland's
checks/cdp.py): the status page as the lines change, its chart, the settings
page's Save & Apply, a session without the app's grant, and the refresh's
ubus calls for four lines with full rings.
  luci_browser.py PORT DIST OUT CHECKS_DIR
Prints "ok - ...", "FAIL - ..." and "figure: ..." lines; exits 0."""

import json
import os
import subprocess
import sys
import time
import urllib.request

PORT, DIST, OUT, CHECKS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, CHECKS)
import cdp  # noqa: E402

BASE = "http://127.0.0.1:%s" % PORT
REFRESH = 5                                    # the status page's, seconds
STAT = "/opt/tolvin/bin/tolvinstat"


def sh(command, check=True):
    result = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s%s" % (command, result.stdout, result.stderr))
    return result.stdout.strip()


def until(condition, seconds, pause=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(pause)
    return condition()


def report(what, good):
    print("%s - %s" % ("ok" if good else "FAIL", what), flush=True)
    return good


def rpc(session, obj, method, args=None):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [session, obj, method, args or {}]})
    request = urllib.request.Request(BASE + "/ubus", body.encode(), {"Content-Type": "application/json"})
    started = time.monotonic()
    with urllib.request.urlopen(request, timeout=30) as answer:
        text = answer.read()
    return json.loads(text), time.monotonic() - started, len(text)


def login(user, password):
    answer, _, _ = rpc("0" * 32, "session", "login", {"username": user, "password": password})
    return answer["result"][1]["ubus_rpc_session"]


def status():
    return json.loads(sh("ubus call tolvin status"))["lines"]


class Browser:
    def __init__(self):
        profile = "/tmp/cdp-chromium"
        os.makedirs(profile, exist_ok=True)
        self.log = open(os.path.join(OUT, "chromium.log"), "w")
        self.process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-background-networking", "--disable-sync",
             "--disable-component-update", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9222",
             "--user-data-dir=" + profile, "--window-size=1280,1000", "about:blank"],
            stdout=self.log, stderr=self.log, env=dict(os.environ, HOME=profile))

        def page():
            try:
                with urllib.request.urlopen("http://127.0.0.1:9222/json/list", timeout=2) as r:
                    return [t for t in json.load(r) if t.get("type") == "page"]
            except OSError:
                return None
        self.ws = cdp.WS(until(page, 30)[0]["webSocketDebuggerUrl"])
        self.ws.call("Page.enable")

    def js(self, expression):
        return cdp.js(self.ws, expression)

    def open(self, path, ready):
        """The page at `path`, logged in through LuCI's own form where it asks;
        until the expression `ready` holds."""
        self.ws.call("Page.navigate", url=BASE + "/cgi-bin/luci/" + path)

        def loaded():
            if self.js("document.readyState") != "complete":
                return False
            if self.js("!!document.querySelector('input[name=luci_password]')"):
                self.js("(function() { document.querySelector('input[name=luci_username]').value = 'root';"
                        " var p = document.querySelector('input[name=luci_password]'); p.value = 'luci';"
                        " p.form.submit(); })()")
                return False
            return self.js(ready)
        return until(loaded, 60, 0.3)

    def shoot(self, name):
        import base64
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(base64.b64decode(self.ws.call("Page.captureScreenshot", format="png")["data"]))

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def far_hosts():
    """Two far hosts behind veth pairs, each a network namespace of its own:
    10.77.0.2 behind vr1, 10.77.1.2 behind vr2."""
    holders = []
    for n in (1, 2):
        holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        holders.append(holder)
        until(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != os.readlink("/proc/self/ns/net"), 5)
        inside = "nsenter -t %d -n " % holder.pid
        sh("ip link add name vr%d type veth peer name vh%d netns %d" % (n, n, holder.pid))
        sh("ip addr add 10.77.%d.1/30 dev vr%d && ip link set vr%d up" % (n - 1, n, n))
        sh(inside + "ip addr add 10.77.%d.2/30 dev vh%d && %sip link set vh%d up && %sip link set lo up"
           % (n - 1, n, inside, n, inside))
    return holders


def line(section, device, host, **options):
    settings = dict(enabled=1, device=device, reliability=1, pingint=1, shortterm=10, failcheck=1, failnum=2, faillog=1,
                    lostcheck=1, lostnum=15, lostlog=1, reestcheck=1, exposeavail=1)
    settings.update(options)
    sh("uci set tolvind.%s=line && uci -q delete tolvind.%s.hosts; uci add_list tolvind.%s.hosts=%s"
       % (section, section, section, host))
    for key, value in settings.items():
        sh("uci set tolvind.%s.%s=%s" % (section, key, value))


def main():
    holders = far_hosts()
    sh("opkg install %s/tolvind_1.0-1_x86_64.ipk" % DIST)
    # LuCI's base is this userland's own, installed without a package: opkg
    # is told it is there, as an image's package database would say.
    with open("/usr/lib/opkg/status", "a") as f:
        f.write("Package: luci-base\nVersion: git-26.063.daca0e8\nStatus: install user installed\n"
                "Architecture: all\nInstalled-Time: 0\n\n")
    open("/usr/lib/opkg/info/luci-base.list", "w").close()
    sh("opkg install %s/luci-app-tolvind_1.0-1_all.ipk" % DIST)
    report("tolvind and luci-app-tolvind installed with opkg: menu, views, grant",
           os.path.exists("/usr/share/luci/menu.d/luci-app-tolvind.json") and
           os.path.exists("/www/luci-static/resources/view/tolvind/status.js") and
           "luci-app-tolvind" in sh("ubus call session access '{\"ubus_rpc_session\":\"%s\"}'" % login("root", "luci")))
    sh("/sbin/reload_config")                  # its first run records the configs' sums
    sh("uci set tolvind.main.enabled=0")
    line("main", "vr1", "10.77.0.2")
    line("lte", "vr2", "10.77.1.2")
    sh("uci commit tolvind && /sbin/reload_config")
    until(lambda: all(l["line"]["state"] == "working" and l.get("long_term", {}).get("probes", 0) >= 3
                      for l in status().values()) and len(status()) == 2, 40)

    browser = Browser()
    try:
        # The status page: a card a line, in the states ubus gives.
        cards = ("JSON.stringify(Array.from(document.querySelectorAll('.tolvind-line')).map(function(c) {"
                 " return [c.dataset.line, c.dataset.state]; }))")
        wanted = json.dumps([[name, l["line"]["state"]] for name, l in sorted(status().items(),
                                                                              key=lambda i: i[0] != "main")],
                            separators=(",", ":"))
        shown = browser.open("admin/status/tolvind", "%s == %s" % (cards, json.dumps(wanted)))
        report("the status page shows both lines as ubus gives them: %s" % browser.js(cards), shown)
        browser.js("window.tolvindMark = 42")
        browser.shoot("status-working.png")

        # main cut: failed, then lost, each within two refreshes, no reload.
        state = "document.querySelector('.tolvind-line[data-line=main]').dataset.state"
        sh("ip link set vr1 down")
        times = {}
        for wanted_state in ("failed", "lost"):
            until(lambda: status()["main"]["line"]["state"] == wanted_state, 40)
            changed = time.monotonic()
            shown = until(lambda: browser.js(state) == wanted_state, 2 * REFRESH + 1)
            times[wanted_state] = time.monotonic() - changed
            report("main %s on the page %.1f s after the daemon said so, the page not reloaded"
                   % (wanted_state, times[wanted_state]), shown and browser.js("window.tolvindMark") == 42)
        chart = browser.js("JSON.stringify(Array.from(document.querySelectorAll('.tolvind-line svg.tolvind-chart')).map(function(s) {"
                           " return [s.getAttribute('data-samples'), s.getAttribute('data-columns'),"
                           " s.querySelectorAll('line.lost').length]; }))")
        drawn = json.loads(chart or "[]")
        report("each line's chart drawn, main's lost probes marked: %s" % chart,
               len(drawn) == 2 and all(int(c[1]) > 0 for c in drawn) and drawn[0][2] > 0)
        browser.shoot("status-lost.png")

        # main back: the card gives its outage, the newest periods'
        # availability and the chart of its past, whose kind is chosen on the
        # card; ubus gives the rows after a time, and the outages.
        sh("ip link set vr1 up")
        until(lambda: status()["main"]["line"]["state"] == "working", 40)
        past = ("JSON.stringify((function(c) { var p = c.querySelector('svg.tolvind-past');"
                " return [Array.from(c.querySelectorAll('.tolvind-outage')).map(function(r) { return r.dataset.kind + ' ' + r.dataset.ended; }),"
                " c.querySelector('.tolvind-period[data-period=\"24h\"] b').textContent, p.dataset.kind, +p.dataset.rows,"
                " +p.dataset.lost]; })(document.querySelector('.tolvind-line[data-line=main]')))")
        shown = until(lambda: (json.loads(browser.js(past) or "null") or [[]])[0][:1] == ["lost yes"], 2 * REFRESH + 1)
        drawn = json.loads(browser.js(past) or "null")
        report("main's outage, its 24 h availability and its past's minutes on the page: %s" % drawn,
               bool(shown) and drawn[1].endswith("%") and drawn[2] == "minute" and drawn[3] >= 1 and drawn[4] >= 1)
        browser.js("document.querySelector('.tolvind-line[data-line=main] svg.tolvind-past').scrollIntoView()")
        browser.shoot("status-past.png")
        browser.js("(function(s) { s.value = 'hour'; s.dispatchEvent(new Event('change')); })"
                   "(document.querySelector('.tolvind-line[data-line=main] .tolvind-kind'))")
        hours = until(lambda: (json.loads(browser.js(past) or "null") or [0, 0, ""])[2] == "hour", 5)
        report("the past's hours chosen on the card: %s" % browser.js(past),
               bool(hours) and json.loads(browser.js(past))[3] >= 1)
        session = login("root", "luci")
        minutes = rpc(session, "tolvin", "history", {"line": "main", "kind": "minute"})[0]["result"][1]
        newest = minutes["rows"][-1][0]
        later = rpc(session, "tolvin", "history", {"line": "main", "kind": "minute", "after": newest})[0]["result"][1]
        kept = rpc(session, "tolvin", "history", {"line": "main", "kind": "outages"})[0]["result"][1]
        report("ubus call tolvin history: %d minute rows, %d from the newest on, outages %s"
               % (len(minutes["rows"]), len(later["rows"]), [o["kind"] for o in kept["outages"]]),
               len(minutes["rows"]) >= 1 and [r[0] for r in later["rows"]] == [newest]
               and [o["kind"] for o in kept["outages"]] == ["lost"] and kept["outages"][0]["seconds"] > 0)

        # The settings page: a host added to lte, Save & Apply; the config,
        # the line's settings file and its daemon, the same process, take it.
        added = "tcp://10.77.1.2:9"
        pid = sh("ubus call service list '{\"name\":\"tolvind\"}' | jsonfilter -e '@.tolvind.instances.lte.pid'")
        field = "document.getElementById('widget.cbid.tolvind.lte.hosts')"
        report("the settings page shows the lines' options",
               bool(browser.open("admin/services/tolvind", "!!" + field)))
        browser.js("(function() { var i = %s; i.value = %s; i.dispatchEvent(new Event('keyup'));"
                   " i.parentNode.querySelector('.cbi-button-add').click(); })()" % (field, json.dumps(added)))
        browser.js("document.getElementById('widget.cbid.tolvind.lte.hosts').scrollIntoView()")
        browser.shoot("settings.png")
        browser.js("document.querySelector('.cbi-page-actions .cbi-dropdown').click()")

        def taken():
            line = json.loads(sh("%s --json --instance lte" % STAT, check=False) or "{}")
            hosts = [h for h in line.get("hosts", []) if h["address"] == added]
            return (added in sh("uci -q get tolvind.lte.hosts", check=False) and
                    ('MOD_TOLVIN_HOSTS="10.77.1.2 %s"' % added) in open("/opt/tolvin/etc/settings.lte").read() and
                    hosts and hosts[0]["probes"] >= 1 and hosts[0]["method"] == "tcp")
        applied = until(taken, 60)
        report("Save & Apply: /etc/config/tolvind, settings.lte and lte's daemon (pid %s, then %s) probe %s"
               % (pid, sh("ubus call service list '{\"name\":\"tolvind\"}' | jsonfilter -e "
                          "'@.tolvind.instances.lte.pid'"), added),
               applied and sh("ubus call service list '{\"name\":\"tolvind\"}' | jsonfilter -e "
                              "'@.tolvind.instances.lte.pid'") == pid)
        browser.shoot("settings-applied.png")
    finally:
        browser.close()

    # A session without the app's grant gets no status.
    sh("printf \"config login\\n\\toption username 'viewer'\\n\\toption password '\\$p\\$root'\\n"
       "\\tlist read 'luci-base'\\n\" >>/etc/config/rpcd && kill -HUP $(pidof rpcd)")
    viewer = until(lambda: _login_or_none("viewer"), 10)
    answer, _, _ = rpc(viewer or "0" * 32, "tolvin", "status")
    report("a session without luci-app-tolvind's grant is refused: %s" % answer.get("error"),
           viewer is not None and answer.get("error", {}).get("code") == -32002)

    # Four lines with full rings: the refresh's two calls, timed.
    line("cable", "vr2", "10.77.1.2", pingint=0)
    line("sat", "vr2", "10.77.1.2", pingint=0)
    for section in ("main", "lte"):
        sh("uci set tolvind.%s.pingint=0" % section)
    sh("ip link set vr1 up && uci commit tolvind && /sbin/reload_config")
    started = time.monotonic()
    full = until(lambda: len(status()) == 4 and all(l.get("samples_kept") == 10000 for l in status().values()), 120, 1)
    filled = time.monotonic()
    for section in ("main", "lte", "cable", "sat"):
        sh("uci set tolvind.%s.pingint=1" % section)
    sh("uci commit tolvind && /sbin/reload_config")

    # (A line probing without a pause may change its block under a reader
    # all the time: its status is then its error.)
    def probes():
        return sum(l.get("long_term", {}).get("probes", 10 ** 6) for l in status().values())

    def steady():
        before = probes()
        time.sleep(1)
        return 0 <= probes() - before <= 8
    until(steady, 30, 0)
    print("figure: four rings of 10000 filled in %.1f s at an interval of 0" % (filled - started), flush=True)
    session = login("root", "luci")
    first = rpc(session, "tolvin", "samples", {"count": 10000, "after": {}})
    lines = first[0]["result"][1]["lines"]
    after = {name: l["probes"] for name, l in lines.items()}
    timings = {"status": [], "samples, the newest": [], "samples, the whole rings": [first[1]]}
    for _ in range(10):
        timings["status"].append(rpc(session, "tolvin", "status")[1])
        timings["samples, the newest"].append(rpc(session, "tolvin", "samples", {"count": 10000, "after": after})[1])
        timings["samples, the whole rings"].append(rpc(session, "tolvin", "samples", {"count": 10000})[1])
    print("figure: four lines, rings of %s samples (%d bytes in all): %s" % (
        [len(l["samples"].split(",")) for l in lines.values()], first[2], "; ".join(
        "%s %.1f ms mean, %.1f ms worst" % (k, 1000 * sum(v) / len(v), 1000 * max(v)) for k, v in timings.items())),
        flush=True)
    few = rpc(session, "tolvin", "samples", {"count": 7})[0]["result"][1]["lines"]
    # (The times are a measurement for the README, not a test: this machine may be busy.)
    report("four full rings (%s); no more samples than asked (7: %s), at most the ring"
           % (bool(full), [len(l["samples"].split(",")) for l in few.values()]),
           bool(full) and all(len(l["samples"].split(",")) == 7 for l in few.values()) and
           all(len(l["samples"].split(",")) == 10000 for l in lines.values()))
    for holder in holders:
        holder.kill()


def _login_or_none(user):
    try:
        return login(user, "luci")
    except (KeyError, IndexError, TypeError, OSError):
        return None


if __name__ == "__main__":
    try:
        main()
    except Exception as error:          # said, never hung
        print("FAIL - %r" % error, flush=True)
