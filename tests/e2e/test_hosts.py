#!/usr/bin/python3
"""A line judged on four far hosts at once (MOD_TOLVIN_HOSTS), one of them
over IPv6, each answering after a delay of its own: the requests on the wire,
the cycle's sample, silences below and beyond the reliability, each host's
figures as every reader shows them, the round-trip histogram, and the
steady cycle's system calls."""

import json
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import check  # noqa: E402
from test_snmp import Agent, PING_MIB  # noqa: E402

SCENARIO_SECONDS = 150
DELAYS = (0.002, 0.010, 0.030, 0.060)        # seconds, host by host
EVENT = "/usr/bin/tolvin-event"


def requests(packet, ipv6):
    """(identifier, sequence) of an echo request in an IP packet, or None."""
    header = 40 if ipv6 else 4 * (packet[0] & 15)
    message = packet[header:]
    if (packet[6] if ipv6 else packet[9]) != (58 if ipv6 else 1) or message[0] != (128 if ipv6 else 8):
        return None
    return message[4:6], struct.unpack("!H", message[6:8])[0]


def frozen_figures(sb, daemon):
    """Everything the readers show of one moment: the daemon stopped between
    two system calls, its block, JSON, exposition and SNMP walk."""
    daemon.freeze()
    try:
        block = sandbox.read_stats()
        status, out, _ = sb.tolvinstat("--json")
        check(status == 0, "tolvinstat --json: %d" % status)
        status, metrics, err = sb.tolvinstat("--prometheus")
        check(status == 0 and err == "", "tolvinstat --prometheus: %d %r" % (status, err))
        walk, _ = sb.agent.walk()
    finally:
        daemon.thaw()
    return block, json.loads(out), sandbox.check_exposition(metrics), {oid: value for oid, _, value in walk}


def scenario_a_line_judged_on_four_hosts(sb):
    hosts = [sb.test_host(n) for n in (1, 2, 3, 4)]
    for host, delay in zip(hosts, DELAYS):
        host.respond("delay", delay)
    names = [hosts[0].ADDRESS, hosts[1].ADDRESS6, hosts[2].ADDRESS, hosts[3].ADDRESS]
    sb.write(EVENT, sandbox.STAND_IN_TOOL, 0o755)
    sb.settings(HOSTS=" ".join(names), RELIABILITY=2, PINGINT=1, LOGALL=1, SHORTTERM=5, FAILCHECK=1, FAILNUM=2,
                FAILLOG=1, REESTCHECK=1, REESTLOG=1, EVENTCMD=EVENT)
    captures = [sandbox.Capture("vr%d" % n) for n in (1, 2, 3, 4)]
    sb.agent = Agent(sb, "%s --snmp" % sandbox.TOLVINSTAT)
    daemon = sb.start()

    # On the wire: each host gets one request a cycle, with the daemon's
    # identifier and a sequence number of its own (the cycle's, times 8, and
    # its place); cycle after cycle, eight apart.
    identifiers = set()
    for place, capture in enumerate(captures):
        ipv6 = place == 1
        seen = [requests(p, ipv6) for p in capture.outgoing(lambda p: requests(p, ipv6) is not None, 3)]
        identifiers |= {identifier for identifier, _ in seen}
        sequences = [sequence for _, sequence in seen]
        check(all(s % 8 == place for s in sequences) and sequences[1] - sequences[0] == 8 ==
              sequences[2] - sequences[1], "host %d's sequences %r" % (place, sequences))
    check(len(identifiers) == 1, "identifiers %r" % identifiers)

    # All four answer: the sample is the lower median, the second host's.
    index, _ = sb.log.wait_for(r"Ping to 4 hosts: 4 answered, successful with response in \d+\.\d ms")
    sb.wait_probes(daemon, 6)
    block, report, samples, walk = frozen_figures(sb, daemon)
    rtts = sorted(h["rtt_us"] for h in report["hosts"])
    newest = block["samples"][-1][1]
    print("figures: hosts' round-trip times %r us (delays %r s), the cycle's sample %d us" % (
        [h["rtt_us"] for h in report["hosts"]], DELAYS, newest))
    check(newest == rtts[1] and DELAYS[1] * 1e6 <= newest < DELAYS[2] * 1e6, "sample %d of %r" % (newest, rtts))
    # The histogram counts every answered sample of the ring, bucket by bucket.
    answered = [rtt for _, rtt, _ in block["samples"] if rtt >= 0]
    for bound in (0.0005 * 2 ** k for k in range(15)):
        label = ('{le="%s"}' % ("%.4f" % bound).rstrip("0").rstrip("."))
        check(samples[("tolvin_rtt_seconds_bucket", label)] == sum(r <= bound * 1e6 for r in answered),
              "bucket %s: %r of %r" % (label, samples[("tolvin_rtt_seconds_bucket", label)], answered))
    check(samples[("tolvin_rtt_seconds_count", "")] == len(answered) == block["replies"], "count")
    # Each host as JSON, the exposition and the walk show it.
    for place, (name, host) in enumerate(zip(names, report["hosts"])):
        label = '{host="%s",method="icmp"}' % name
        check(host["address"] == name and host["method"] == "icmp" and host["probes"] == block["probes"] and host["replies"] == host["probes"]
              and host["answered"] and host["window"]["probes"] == 5, "host %r" % host)
        check(samples[("tolvin_host_probes_total", label)] == host["probes"] and
              samples[("tolvin_host_replies_total", label)] == host["replies"] and
              samples[("tolvin_host_last_probe_success", label)] == 1 and
              abs(samples[("tolvin_host_rtt_seconds_sum", label)] - host["rtt_sum_us"] / 1e6) < 1e-6, name)
        row = ".4.108.105.110.101.%d.%s" % (len(name), ".".join(str(ord(c)) for c in name))
        check(walk.get(PING_MIB + ".1.3.1.8" + row) == "5" and
              walk.get(PING_MIB + ".1.3.1.6" + row) == str(-(-host["window"]["rtt_mean_us"] // 1000)),
              "host %d's results in the walk" % place)

    # The table and the page: a row per host under the line's figures.
    table = sb.tolvinstat()[1].splitlines()
    page = subprocess.run(sb.tolvinstat_command("--http"), input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True,
                          timeout=20).stdout.decode()
    first = table.index(next(l for l in table if l.startswith("hosts, 2 of 4 must answer")))
    check([l.split()[0] for l in table[first + 1:first + 5]] == names and
          all(page.count('<tr data-host="%s">' % n) == 1 for n in names), "table %r" % table[first:])

    # The slowest host silent for many cycles: the line works on, no alarm.
    hosts[3].stop_responding()
    before = [h["replies"] for h in json.loads(sb.tolvinstat("--json")[1])["hosts"]]
    for _ in range(6):
        index, _ = sb.log.wait_for(r"Ping to 4 hosts: 3 answered, successful .*", start=index + 1, timeout=5)
    after = [h["replies"] for h in json.loads(sb.tolvinstat("--json")[1])["hosts"]]
    print("figures: each host's replies over the cycles the fourth was silent: %r" % [
        b - a for a, b in zip(before, after)])
    # Only one left: below the reliability, failed; one back, re-established.
    for host in hosts[:2]:
        host.stop_responding()
    index, _ = sb.log.wait_for(r"Ping to 4 hosts: 1 answered, 2 needed: failed \(occurrence 2 in a series\)",
                               start=index + 1, timeout=10)
    index, failed = sb.log.wait_for(r"line failed, last successful ping was at .*", start=index + 1, timeout=3)
    hosts[0].respond("delay", DELAYS[0])
    sb.log.wait_for(r"line re-established, .*", start=index + 1, timeout=10)
    sb.wait_tool_calls(2)
    told = [r["env"] for r in sb.tool_records()]
    check([(e["TOLVIN_EVENT"], e["TOLVIN_HOSTS_ANSWERED"], e["TOLVIN_TARGET"]) for e in told] ==
          [("failed", names[2], " ".join(names)), ("re-established", names[0] + " " + names[2], " ".join(names))],
          "the event program was told %r" % told)
    warnings = [l.text for l in sb.log.snapshot() if l.level == sandbox.LOG_WARNING]
    check(len(warnings) == 2 and warnings[0] == failed.text, "alarms %r" % warnings)
    report = json.loads(sb.tolvinstat("--json")[1])
    check(report["hosts_answered"] == 2 and [h["answered"] for h in report["hosts"]] == [True, False, True, False]
          and report["hosts"][3]["window"]["replies"] == 0, "hosts %r" % report["hosts"])

    # A steady cycle of all four answering: the requests in one call per
    # family, the replies, the sleep: at most 3n + 2 system calls.
    if sb.build.emulator:
        return
    for host, delay in zip(hosts[1:], DELAYS[1:]):
        if host != hosts[2]:
            host.respond("delay", delay)
    sb.log.wait_for(r"Ping to 4 hosts: 4 answered, .*", start=index + 1, timeout=10)
    out = "/run/strace.out"
    tracer = subprocess.Popen(["strace", "-o", out, "-p", str(daemon.program_pid())], stderr=subprocess.DEVNULL)
    sandbox.wait_until(lambda: os.path.exists(out) and open(out).read().count("ppoll(") >= 5, "cycles traced",
                       20)
    tracer.terminate()
    tracer.wait(timeout=10)
    # The log line of MOD_TOLVIN_LOGALL (getpid, sendto) is not the probe's.
    calls = [l.split("(")[0] for l in open(out).read().splitlines()
             if re.match(r"[a-z_0-9]+\(", l) and not re.match(r"(getpid|sendto)\(", l)]
    sleeps = [i for i, name in enumerate(calls) if name == "ppoll"]
    cycles = [calls[a + 1:b + 1] for a, b in zip(sleeps, sleeps[1:])]
    print("figures: system calls of a steady cycle of 4 hosts: %r" % cycles[-1])
    # One sendmmsg a family, or one sendmsg a host where the C library's
    # sendmmsg is a loop of them (musl's on 64-bit targets).
    check(len(cycles) >= 3 and all(len(c) <= 3 * 4 + 2 and (c.count("sendmmsg"), c.count("sendmsg")) in ((2, 0), (0, 4))
                                   for c in cycles), "calls per cycle %r" % cycles)


def scenario_a_host_refused_is_that_hosts_alone(sb):
    # A bound line, one host refused (no route, as a firewall's): the other counts.
    sb.settings(HOSTS="10.77.0.2 127.0.0.1", SRCADDR="127.0.0.1", PINGINT=1, LOGALL=1)
    sb.start()
    index = -1
    for _ in range(3):
        index, _ = sb.log.wait_for(r"Ping to 2 hosts: 1 answered, successful .*", start=index + 1, timeout=5)
    check(all(l.level != sandbox.LOG_WARNING for l in sb.log.snapshot()), "a warning: %r" % sb.log.snapshot())


if __name__ == "__main__":
    sandbox.main(globals())
