#!/usr/bin/python3
"""The line's past: outages cut by a real firewall on the far host, told
by every reader with their start, end and length against the cuts' own
times; the rows against the ledger; kept across a reload, a stop and a boot
that empties /var; a damaged file set aside; a year of rows in seconds on a
clock made to run fast."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import LOG_ERR, check  # noqa: E402
from test_faults import FAKETIME  # noqa: E402
from test_methods import ECHO_DROPPED, firewall  # noqa: E402

SCENARIO_SECONDS = 150
CORE = ("two_cuts_a_reload_a_stop_and_a_boot",)
LIVE = "/var/data/tolvin/history.dat"
LEDGER = "/var/data/tolvin/availability.dat"
KEEP = "/opt/keep/main.availability"
COPY = "/opt/keep/main.history"
REESTABLISHED = r"line re-established, first successful ping was at .*"


def ledger():
    return [int(n) for n in open(LEDGER).read().split()]


def minute_rows(sb):
    status, out, err = sb.tolvinstat("--history", "minute", "3000")
    check(status == 0 and out.startswith("time,probes,answered,loss,rtt_min_us,rtt_median_us,rtt_max_us,jitter_us,"
                                         "monitored_s,available_s\n"), "--history minute: %d %r %r" % (status, out, err))
    return [line.split(",") for line in out.splitlines()[1:]]


def outages(sb):
    status, out, err = sb.tolvinstat("--outages", "--json")
    check(status == 0, "--outages --json: %d %r" % (status, err))
    return json.loads(out)


def cut(sb, host, seconds, index, until):
    """The far host's firewall drops echo requests for `seconds`; the times
    of the cut and of its end, and the log's index after `until`."""
    began = time.time()
    firewall(host, ECHO_DROPPED)
    index, _ = sb.log.wait_for(until, start=index + 1, timeout=seconds + 10)
    sandbox.wait_until(lambda: time.time() >= began + seconds, "the cut's end", seconds + 1)
    firewall(host, [])
    ended = time.time()
    index, _ = sb.log.wait_for(REESTABLISHED, start=index + 1, timeout=5)
    return began, ended, index


def scenario_two_cuts_a_reload_a_stop_and_a_boot(sb):
    host = sb.test_host()
    sandbox.run(*(host.inside + ["sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=0"]))
    firewall(host, [])
    os.makedirs(os.path.dirname(KEEP))
    sb.settings(IPADDR=host.ADDRESS, PINGINT=1, LOGALL=1, FAILCHECK=1, FAILNUM=3, FAILLOG=1, LOSTCHECK=1, LOSTNUM=8,
                LOSTLOG=1, LOSTRSTIFACE=1, REESTCHECK=1, REESTLOG=1, EXPOSEAVAIL=1, AVAILKEEP=KEEP,
                EVENTCMD="/usr/bin/sms")
    daemon = sb.start()
    index, _ = sb.log.wait_for(r"Ping to 10\.77\.0\.2: successful.*")
    # A cut of 6 s makes the line failed, one of 14 s lost (the service
    # restarted); a reload between them keeps everything.
    first = cut(sb, host, 6, index, r"line failed, .*")
    os.kill(daemon.pid, signal.SIGHUP)
    index, _ = sb.log.wait_for(r"settings read again from .*", start=first[2] + 1)
    second = cut(sb, host, 14, index, r"line lost, .*")
    index = second[2]
    daemon.wait_asleep()
    kept = outages(sb)
    check([o["kind"] for o in kept] == ["lost", "failed"], "outages %r" % kept)
    errors = []
    for outage, (began, ended, _) in zip(reversed(kept), (first, second)):
        # It starts at the first unanswered cycle (at most an interval after
        # the cut) and ends at the cycle that answered again.
        errors.append((outage["start"] - began, outage["end"] - ended, outage["seconds"] - (ended - began)))
        check(-1 <= errors[-1][0] <= 2 and -1 <= errors[-1][1] <= 3 and abs(errors[-1][2]) <= 2.5
              and outage["end"] - outage["start"] - outage["seconds"] in (-1, 0, 1) and not outage["closed_at_stop"],
              "outage %r of the cut %.1f..%.1f" % (outage, began, ended))
    check(kept[0]["actions"] == ["restart", "event"] and kept[1]["actions"] == ["event"], "actions %r" % kept)
    print("figures: cuts of %.1f s and %.1f s: outages of %d s (%s) and %d s (%s); start, end, length off by %s" % (
        first[1] - first[0], second[1] - second[0], kept[1]["seconds"], kept[1]["kind"], kept[0]["seconds"],
        kept[0]["kind"], ", ".join("%+.1f/%+.1f/%+.1f s" % e for e in errors)))

    # The rows add up to the ledger to the second; every reader agrees.
    rows = minute_rows(sb)
    start, _, monitored, available = ledger()
    check(sum(int(r[8]) for r in rows) == monitored and abs(sum(int(r[9]) for r in rows) - available) <= 1,
          "rows %r against the ledger %r" % (rows, ledger()))
    check(sum(int(r[1]) for r in rows) == sandbox.read_stats()["probes"], "rows' probes %r" % rows)
    status, out, _ = sb.tolvinstat("--json")
    document = json.loads(out)
    day = document["availability_periods"]["24h"]
    check(document["recent_outages"] == kept and day["monitored_seconds"] == monitored
          and abs(day["available_seconds"] - available) <= 1
          and abs(day["percent"] - 100.0 * day["available_seconds"] / monitored) < 0.001
          and document["availability_months"][0]["monitored_seconds"] == monitored, "--json %r" % document)
    status, out, _ = sb.tolvinstat()
    check(" lost      restart, event" in out and "ongoing" not in out and "24 h" in out, "the table %r" % out)
    status, out, _ = sb.tolvinstat("--prometheus")
    samples = sandbox.check_exposition(out)
    check(samples[("tolvin_outages_total", '{kind="lost"}')] == 1
          and samples[("tolvin_outages_total", '{kind="failed"}')] == 1
          and samples[("tolvin_outage_seconds_total", '{kind="lost"}')] == kept[0]["seconds"]
          and abs(samples[("tolvin_availability_ratio", '{period="24h"}')] - day["percent"] / 100) < 1e-5,
          "exposition %r" % samples)

    # Stopped during a third outage: closed at the stop, marked so, and the
    # copy written beside the ledger's; a boot empties /var, the copy
    # brings everything back.
    firewall(host, ECHO_DROPPED)
    index, _ = sb.log.wait_for(r"line failed, .*", start=index + 1, timeout=8)
    daemon.wait_asleep()
    os.kill(daemon.pid, signal.SIGTERM)
    check(daemon.wait()[0] == -signal.SIGTERM, "the daemon did not end by SIGTERM")
    stopped = outages(sb)
    check(stopped[0]["kind"] == "failed" and stopped[0]["closed_at_stop"] and stopped[1:] == kept,
          "after the stop %r" % stopped)
    check(os.path.getsize(COPY) == os.path.getsize(LIVE), "the copy %s" % os.listdir("/opt/keep"))
    sb.reboot()
    os.remove(LIVE)
    os.remove(LEDGER)
    firewall(host, [])
    daemon = sb.start()
    index, _ = sb.log.wait_for(r"Ping to 10\.77\.0\.2: successful.*", start=index + 1)
    daemon.wait_asleep()
    check(outages(sb) == stopped, "after the boot %r" % outages(sb))
    check(sum(int(r[8]) for r in minute_rows(sb)) >= monitored, "the rows were lost at the boot")

    # A live file that is no history is set aside, never overwritten, and
    # the history goes on from the copy; without one a fresh one begins.
    for copy, outcome, kept_now in ((True, "the copy goes on", stopped), (False, "a fresh history begun", [])):
        daemon.stop()
        sb.write(LIVE, "not a history\n")
        if not copy:
            os.remove(COPY)
        begun = len(sb.log.snapshot())
        daemon = sb.start()
        _, said = sb.log.wait_for(r'Can not use the history "%s": it is of an unknown format; kept as "%s\.bad%s", %s'
                                  % (LIVE, LIVE, "" if copy else "1", outcome), start=begun)
        check(said.level == LOG_ERR and open(LIVE + (".bad" if copy else ".bad1")).read() == "not a history\n",
              "%r" % said.text)
        sb.log.wait_for(r"Ping to 10\.77\.0\.2: successful.*", start=begun)
        daemon.wait_asleep()
        check(outages(sb) == kept_now, "after a damaged live file %r" % outages(sb))



def scenario_a_year_on_a_fast_clock(sb):
    # Two million times as fast: an hour's interval passes in 1.8 ms, a day
    # in 43 ms. A far host refused over loopback answers at once, however
    # fast the clock runs, until a firewall drops the attempts for a while.
    if sb.build.static or sb.sanitized or sb.build.emulator:
        sandbox.skip("libfaketime is preloaded into a dynamic glibc program alone")
    sb.settings(HOSTS="tcp://127.0.0.1:9", PINGINT=3600, EXPOSEAVAIL=1, FAILCHECK=1, FAILNUM=2)
    dropped = ["add table inet g", "add chain inet g out { type filter hook output priority 0; policy accept; }",
               "add rule inet g out tcp dport 9 drop"]
    daemon = sb.start(env={"LD_PRELOAD": FAKETIME, "FAKETIME": "@2025-12-01 00:00:00 x2000000",
                           "FAKETIME_NO_CACHE": "1"})
    sandbox.wait_until(lambda: os.path.exists(LEDGER) and ledger()[2] > 200 * 86400, "200 days", 30)
    sandbox.run("nft", "-f", "-", input="\n".join(dropped).encode())
    sandbox.wait_until(lambda: ledger()[2] > 230 * 86400, "30 days more", 10)
    sandbox.run("nft", "delete", "table", "inet", "g")
    sandbox.wait_until(lambda: ledger()[2] > 360 * 86400, "a year", 30)
    daemon.stop()
    start, _, monitored, available = ledger()
    status, out, err = sb.tolvinstat("--history", "day", "2000")
    days = [line.split(",") for line in out.splitlines()[1:]]
    status, out, err = sb.tolvinstat("--json")
    document = json.loads(out)
    year = document["availability_periods"]["365d"]
    months = document["availability_months"]
    print("figures: %d day rows from %s to %s; monitored %d s, available %d s by the ledger; 365 d: %d s, %d s "
          "(%.3f %%); %d months, the first %s %.3f %%; the outage %r" % (
              len(days), days[0][0], days[-1][0], monitored, available, year["monitored_seconds"],
              year["available_seconds"], year["percent"], len(months), months[-1]["month"], months[-1]["percent"],
              document["recent_outages"]))
    check(len(days) >= 360 and all(86398 <= int(d[8]) <= 86402 for d in days[1:-1])
          and all(d[0].endswith("T00:00:00Z") for d in days[1:]), "day rows %r" % days[:3])
    check(sum(int(d[8]) for d in days) == monitored == year["monitored_seconds"]
          and abs(sum(int(d[9]) for d in days) - available) <= 1 and abs(year["available_seconds"] - available) <= 1
          and sum(m["monitored_seconds"] for m in months) == monitored and len(months) in (12, 13),
          "the year %r against the ledger %r" % (year, ledger()))
    outage = document["recent_outages"][0]
    check(outage["kind"] == "failed" and 25 * 86400 <= outage["seconds"] <= 40 * 86400
          and abs(monitored - available - outage["seconds"]) <= 3 * 3600, "outage %r" % outage)


if __name__ == "__main__":
    sandbox.main(globals())
