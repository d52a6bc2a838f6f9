#!/usr/bin/python3
"""A line judged where ICMP is filtered: a far host whose real firewall
(nftables) drops echo requests while its real DNS server (dnsmasq) and web
server (BusyBox httpd) answer, probed by echo, TCP connection and DNS query
at once, over IPv4 and IPv6: the wire, each host's figures as every reader
shows them, an outage and its end, the steady cycle's cost."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import check  # noqa: E402
from test_snmp import Agent, PING_MIB  # noqa: E402

SCENARIO_SECONDS = 150
# Run under emulation too, for a big-endian router.
CORE = ("a_line_judged_where_echo_is_filtered",)
WEB_PORT, CLOSED_PORT = 8080, 8081
ECHO_DROPPED = ["add rule inet f in icmp type echo-request drop", "add rule inet f in icmpv6 type echo-request drop"]
ALL_DROPPED = ["add rule inet f in meta l4proto { tcp, udp } drop"]


def firewall(host, rules):
    """The test host's input chain holds these rules alone (neighbour
    discovery always passes)."""
    commands = ["add table inet f", "add chain inet f in { type filter hook input priority 0; policy accept; }",
                "flush chain inet f in"] + rules
    sandbox.run(*(host.inside + ["nft", "-f", "-"]), input="\n".join(commands).encode())


def outgoing(packet):
    """("icmp"|"syn"|"dns", family, port, DNS identifier) of a probe leaving
    for the test host, or None."""
    v6 = packet[0] >> 4 == 6
    header = 40 if v6 else 4 * (packet[0] & 15)
    protocol, body = packet[6] if v6 else packet[9], packet[header:]
    if protocol in (1, 58) and body[0] in (8, 128):
        return "icmp", 6 if v6 else 4, 0, None
    if protocol == 6 and body[13] & 0x12 == 0x02:
        return "syn", 6 if v6 else 4, struct.unpack("!H", body[2:4])[0], None
    if protocol == 17 and struct.unpack("!H", body[2:4])[0] == 53:
        return "dns", 6 if v6 else 4, 53, struct.unpack("!H", body[8:10])[0]
    return None


def scenario_a_line_judged_where_echo_is_filtered(sb):
    host = sb.test_host()
    for key in ("net.ipv4.icmp_echo_ignore_all", "net.ipv6.icmp.echo_ignore_all"):
        sandbox.run(*(host.inside + ["sysctl", "-q", "-w", key + "=0"]))     # the far kernel answers echoes...
    firewall(host, ECHO_DROPPED)                                                # ...which its firewall drops
    os.makedirs("/run/www")
    host.serve("busybox", "httpd", "-f", "-p", str(WEB_PORT), "-h", "/run/www")
    host.serve("dnsmasq", "-k", "-C", "/dev/null", "--port=53", "--bind-interfaces", "--listen-address=" + host.ADDRESS,
               "--listen-address=" + host.ADDRESS6, "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
               "--log-facility=-", "--address=/example.test/" + host.ADDRESS)
    names = [host.ADDRESS, "tcp://%s:%d" % (host.ADDRESS, WEB_PORT), "dns://%s/example.test" % host.ADDRESS,
             "tcp://[%s]:%d" % (host.ADDRESS6, CLOSED_PORT), "dns://[%s]" % host.ADDRESS6]
    methods = ["icmp", "tcp", "dns", "tcp", "dns"]
    sb.settings(HOSTS=" ".join(names[:2] + ["tcp://" + host.ADDRESS] + names[2:]), RELIABILITY=3, PINGINT=1,
                LOGALL=1, SHORTTERM=5, FAILCHECK=1, FAILNUM=2, FAILLOG=1, REESTCHECK=1, REESTLOG=1)
    listening = lambda: subprocess.run(host.inside + ["ss", "-Hlnut"], capture_output=True, text=True).stdout
    sandbox.wait_until(lambda: ":53 " in listening() and ":%d " % WEB_PORT in listening(), "the servers", 10)
    # The neighbours found first (IPv6's discovery would hold the first
    # cycle's requests): the echo goes unanswered, its firewall drops it.
    for address in (host.ADDRESS, host.ADDRESS6):
        sandbox.run("ping", "-c", "1", "-W", "1", address, check=False, stdout=subprocess.DEVNULL)
    capture = sandbox.Capture("vr1")
    handler = sb.tolvinstat_command("--snmp")          # snmpd runs it by its path, an emulator too
    sb.agent = Agent(sb, " ".join([shutil.which(handler[0])] + handler[1:]))
    daemon = sb.start()

    # The entry without a port is said once and left out; the silent echo
    # host does not fail a line whose other four answer.
    _, refused = sb.log.wait_for(r'can not probe host "tcp://10\.77\.0\.2" of MOD_TOLVIN_HOSTS: a tcp host needs a '
                                 r'port \(tcp://HOST:PORT\); left out', level=sandbox.LOG_ERR)
    # (The first cycles may wait for IPv6's neighbour discovery.)
    index, _ = sb.log.wait_for(r"Ping to 5 hosts: 4 answered, successful with response in \d+\.\d ms", timeout=20)
    for _ in range(3):
        index, _ = sb.log.wait_for(r"Ping to 5 hosts: 4 answered, successful with response in \d+\.\d ms",
                                   start=index + 1, timeout=5)

    # On the wire, cycle by cycle (connections, queries, then echoes): one
    # SYN to each named port, one query with a fresh identifier to each
    # server, one echo request; nothing else opens a connection. (The first
    # IPv6 packets wait for neighbour discovery: the first two cycles are
    # left out.)
    packets = [p for p in map(outgoing, capture.outgoing(lambda p: outgoing(p) is not None, 6 * 5)) if p]
    cycles, current = [], []
    for packet in packets:
        current.append(packet)
        if packet[0] == "icmp":
            cycles.append(current)
            current = []
    identifiers = [p[3] for cycle in cycles[2:] for p in cycle if p[0] == "dns"]
    check(len(cycles) >= 5 and all(sorted(p[:3] for p in cycle) == [("dns", 4, 53), ("dns", 6, 53), ("icmp", 4, 0),
                                                                      ("syn", 4, WEB_PORT), ("syn", 6, CLOSED_PORT)]
                                   for cycle in cycles[2:]) and len(set(identifiers)) == len(identifiers),
          "probes on the wire, cycle by cycle: %r" % cycles)
    print("figures: on the wire a cycle: %r" % [p[:3] for p in cycles[2]])

    # Every reader shows each host with its method, the refused port answered.
    sb.wait_probes(daemon, 6)
    daemon.freeze()
    try:
        report = json.loads(sb.tolvinstat("--json")[1])
        status, metrics, _ = sb.tolvinstat("--prometheus")
        walk = {oid: value for oid, _, value in sb.agent.walk()[0]}
    finally:
        daemon.thaw()
    hosts = report["hosts"]
    print("figures: each host's replies/probes and round trip while echo is dropped: %r" % [
        (h["address"], h["replies"], h["probes"], h["rtt_us"]) for h in hosts])
    check([(h["address"], h["method"], h["answered"]) for h in hosts] ==
          [(n, m, m != "icmp") for n, m in zip(names, methods)] and hosts[0]["replies"] == 0 and
          all(h["replies"] == h["probes"] >= 6 for h in hosts[1:]) and report["hosts_required"] == 3,
          "hosts %r" % hosts)
    samples = sandbox.check_exposition(metrics)
    types = {"icmp": ".1.3.6.1.2.1.80.3.1", "tcp": ".1.3.6.1.2.1.80.3.4", "dns": ".1.3.6.1.4.1.32473.80.3.1"}
    for name, method, h in zip(names, methods, hosts):
        check(samples[("tolvin_host_replies_total", '{host="%s",method="%s"}' % (name, method))] == h["replies"],
              "%s's replies in the exposition" % name)
        row = ".4.108.105.110.101.%d.%s" % (len(name), ".".join(str(ord(c)) for c in name))
        check(walk.get(PING_MIB + ".1.2.1.16" + row) == types[method], "%s's pingCtlType in %r" % (name, walk))

    # Everything dropped: failed; let through again: re-established.
    firewall(host, ECHO_DROPPED + ALL_DROPPED)
    index, _ = sb.log.wait_for(r"Ping to 5 hosts: 0 answered, 3 needed: failed \(occurrence 2 in a series\)",
                               start=index + 1, timeout=10)
    sb.log.wait_for(r"line failed, last successful ping was at .*", start=index + 1, timeout=3)
    firewall(host, ECHO_DROPPED)
    index, _ = sb.log.wait_for(r"line re-established, .*", start=index + 1, timeout=10)
    check([l.text for l in sb.log.snapshot() if l.level == sandbox.LOG_ERR] == [refused.text], "errors said")

    if sb.build.emulator:
        return
    # A steady cycle: at most 3 calls a host for echo and query, 6 for a
    # connection attempt, and 2.
    index, _ = sb.log.wait_for(r"Ping to 5 hosts: 4 answered, .*", start=index + 1, timeout=10)
    out = "/run/strace.out"
    tracer = subprocess.Popen(["strace", "-o", out, "-p", str(daemon.program_pid())], stderr=subprocess.DEVNULL)
    sandbox.wait_until(lambda: os.path.exists(out) and open(out).read().count("ppoll(") >= 5, "cycles", 20)
    tracer.terminate()
    tracer.wait(timeout=10)
    # The log lines of MOD_TOLVIN_LOGALL (getpid, the datagram to /dev/log) are not the probes'.
    calls = [l.split("(")[0] for l in open(out).read().splitlines() if re.match(r"[a-z_0-9]+\(", l)
             and not re.match(r'getpid\(|sendto\(\d+, "<', l)]
    sleeps = [i for i, name in enumerate(calls) if name == "ppoll"]
    steady = [calls[a + 1:b + 1] for a, b in zip(sleeps, sleeps[1:])]
    print("figures: system calls of a steady cycle: %d %r" % (len(steady[-1]), steady[-1]))
    check(len(steady) >= 3 and all(len(c) <= 3 * 3 + 6 * 2 + 2 for c in steady), "calls %r" % steady)

    # Started again, counted: no allocation, no resolution after the first
    # cycle, a socket opened a cycle for each connection attempt and nothing else.
    if sb.sanitized:
        return
    daemon.stop()
    sandbox.remove_stats()
    daemon = sb.start(**({"trace": {"TOLVIN_TRACE_COUNT": "1"}} if sb.build.static else {"preload": "call_counter.so"}))
    sandbox.wait_until(lambda: (sandbox.read_stats() or {"probes": 0})["probes"] >= 9, "nine cycles counted", 60)
    daemon.stop()
    reports = [dict(re.findall(r"(\w+)=(\d+)", l)) for l in daemon.stderr.splitlines() if l.startswith("sendmmsg ")]
    check(len(reports) >= 8 and all(r["allocations"] == reports[1]["allocations"] and
                                    r["resolutions"] == reports[1]["resolutions"] and
                                    int(r["openings"]) == int(reports[1]["openings"]) + 2 * k
                                    for k, r in enumerate(reports[1:])),
          "counts at each cycle's echo request: %r" % reports)

if __name__ == "__main__":
    sandbox.main(globals())
