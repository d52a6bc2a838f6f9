#!/usr/bin/python3
"""What a router keeps: the settings read again on SIGHUP without losing the
line's history, and the availability ledger's copy on persistent storage,
written seldom and whole, read back after a boot."""

import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import LOG_ERR, LOG_NOTICE, check  # noqa: E402

LIVE = "/var/data/tolvin/availability.dat"
COPY = "/opt/flash/tolvind.availability"        # the router's flash, beside /var in memory
READ_AGAIN = r"settings read again from /opt/tolvin/etc/settings"


def record(path):
    with open(path) as f:
        text = f.read()
    check(re.fullmatch(r"\d+\n\d+\n\d+\n\d+\n", text), "%s holds %r" % (path, text))
    return [int(n) for n in text.split()]


def hosts(sb):
    return {h["address"]: h for h in json.loads(sb.tolvinstat("--json")[1]).get("hosts", [])}


def scenario_settings_read_again_keep_the_line(sb):
    host = sb.test_host()
    host.respond("delay", 0)
    sb.icmp_echo(True)
    base = dict(IPADDR=host.ADDRESS, PINGINT=1, LOGALL=1, SHORTTERM=5, EXPOSEAVAIL=1, FAILCHECK=1, FAILNUM=2,
                FAILLOG=1, REESTCHECK=1, REESTLOG=1)
    sb.settings(**base)
    daemon = sb.start()
    pid = daemon.program_pid()
    sb.wait_probes(daemon, 4)
    host.stop_responding()
    index, _ = sb.log.wait_for(r"line failed, .*", timeout=10)
    daemon.wait_asleep()
    before, ledger = sandbox.read_stats(), record(LIVE)

    # The file gone: the settings in force stay, the daemon goes on.
    os.rename(sandbox.SETTINGS, sandbox.SETTINGS + ".away")
    os.kill(pid, signal.SIGHUP)
    _, error = sb.log.wait_for(READ_AGAIN + r" not applied: can not read it: No such file or directory; "
                               r"the settings in force stay", start=index + 1, level=LOG_ERR)
    index, _ = sb.log.wait_for(r"Ping to 10\.77\.0\.2: failed .*", start=index + 1)

    # A new address and window while the line is failed: one notice, the
    # line re-established on it, nothing of its history lost.
    base.update(IPADDR="127.0.0.1", SHORTTERM=3)
    sb.settings(**base)
    os.kill(pid, signal.SIGHUP)
    _, notice = sb.log.wait_for(READ_AGAIN + r": 2 settings changed", start=index + 1, level=LOG_NOTICE)
    index, _ = sb.log.wait_for(r"line re-established, first successful ping was at .*", start=index + 1, timeout=5)
    daemon.wait_asleep()
    after, report = sandbox.read_stats(), json.loads(sb.tolvinstat("--json")[1])
    print("figures: pid %d; ring %d -> %d samples, oldest at %d -> %d; availability %r -> %r" % (
        pid, before["sample_count"], after["sample_count"], before["samples"][0][0], after["samples"][0][0], ledger,
        record(LIVE)))
    check(daemon.alive() and daemon.program_pid() == pid and after["samples"][0] == before["samples"][0] and
          after["probes"] > before["probes"] and report["window"]["probes"] == 3 and
          report["line"]["state"] == "working" and record(LIVE)[2] > ledger[2] and record(LIVE)[0] == ledger[0],
          "kept: %r, %r" % (report, record(LIVE)))
    check([l.text for l in sb.log.snapshot() if l.level <= LOG_ERR] == [error.text], "errors")

    # Far hosts: one still listed keeps its figures, a new one starts empty.
    sb.settings(**dict(base, HOSTS="127.0.0.1 ::1"))
    os.kill(pid, signal.SIGHUP)
    index, _ = sb.log.wait_for(READ_AGAIN + r": 1 setting changed", start=index + 1)
    for _ in range(3):
        index, _ = sb.log.wait_for(r"Ping to 2 hosts: 2 answered, .*", start=index + 1)
    daemon.wait_asleep()
    first = hosts(sb)
    sb.settings(**dict(base, HOSTS="127.0.0.1 127.0.0.2"))
    os.kill(pid, signal.SIGHUP)
    index, _ = sb.log.wait_for(READ_AGAIN + r": 1 setting changed", start=index + 1)
    index, _ = sb.log.wait_for(r"Ping to 2 hosts: 2 answered, .*", start=index + 1)
    daemon.wait_asleep()
    second = hosts(sb)
    check(list(second) == ["127.0.0.1", "127.0.0.2"] and second["127.0.0.2"]["probes"] < 3 <=
          first["127.0.0.1"]["probes"] < second["127.0.0.1"]["probes"], "hosts %r then %r" % (first, second))


def scenario_the_ledger_kept_on_flash(sb):
    os.makedirs(os.path.dirname(COPY))
    base = dict(IPADDR="127.0.0.1", PINGINT=0, EXPOSEAVAIL=1, AVAILKEEP=COPY, AVAILKEEPINT=2)
    sb.icmp_echo(True)
    sb.settings(**base)
    daemon = sb.start()
    pid = daemon.program_pid()
    # Its writes over ten seconds at an interval of 0: one every 2 s.
    trace = "/run/strace.out"
    tracer = subprocess.Popen(["strace", "-qq", "-e", "trace=rename,renameat2", "-o", trace, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    sandbox.wait_until(lambda: os.path.exists(trace), "strace", 5)
    time.sleep(10)
    tracer.terminate()
    tracer.wait(timeout=10)
    writes = open(trace).read().count('"%s"' % COPY)
    print("figures: copies written in 10 s at an interval of 0, AVAILKEEPINT 2: %d" % writes)
    check(4 <= writes <= 6, "copies written: %d" % writes)

    # SIGTERM: the live file and the copy written, the daemon ended by it.
    sb.settings(**dict(base, PINGINT=1, AVAILKEEPINT=3600))
    os.kill(pid, signal.SIGHUP)
    sb.log.wait_for(READ_AGAIN + r": 2 settings changed")
    time.sleep(1.5)
    os.kill(pid, signal.SIGTERM)
    check(daemon.process.wait(timeout=10) == -signal.SIGTERM, "ended by %r" % daemon.process.returncode)
    stopped = record(COPY)
    check(record(LIVE) == stopped and abs(stopped[0] + stopped[1] - time.time()) <= 1.5, "at the stop %r" % stopped)

    # A boot empties /var: the counters go on from the copy, the time down not counted.
    sb.reboot()
    os.remove(LIVE)
    time.sleep(2)
    sb.settings(**dict(base, PINGINT=1, LOSTCHECK=1, LOSTNUM=2, LOSTLOG=1, LOSTREBOOT=1, REBOOTHOLD=0, LOGALL=1))
    daemon = sb.start()
    index, _ = sb.log.wait_for(r"Ping to 127\.0\.0\.1: successful .*")
    index, _ = sb.log.wait_for(r"Ping to 127\.0\.0\.1: successful .*", start=index + 1)
    daemon.wait_asleep()
    booted = record(LIVE)
    print("figures: before the boot %r, after it %r" % (stopped, booted))
    check(booted[0] == stopped[0] and 1 <= booted[2] - stopped[2] <= 2 and booted[1] - stopped[1] >= 3,
          "after the boot %r" % booted)

    # A reboot for the lost line writes the copy first.
    sb.icmp_echo(False)
    sb.log.wait_for(r"line lost, .*", start=index + 1, timeout=10)
    sandbox.wait_until(lambda: os.path.exists("/var/data/system/reboot"), "the reboot log line", 10)
    before_reboot = record(COPY)
    check(before_reboot[1] > booted[1] and before_reboot[2] > booted[2], "copy at the reboot %r" % before_reboot)

    # A damaged copy is said once and not used: the counters start anew.
    daemon.stop()
    os.remove(LIVE)
    with open(COPY, "w") as f:
        f.write("1796000000\n12\n")
    first = len(sb.log.snapshot())
    sb.start()
    sb.log.wait_for(r'Can not read the copy of data about availability "%s": it is damaged; not used' % COPY,
                    start=first, level=LOG_ERR)
    sandbox.wait_until(lambda: record(LIVE)[0] > stopped[0], "a new record", 5)


if __name__ == "__main__":
    sandbox.main(globals())
