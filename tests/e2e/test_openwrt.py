#!/usr/bin/python3
"""The OpenWrt package in OpenWrt's own userland: built from this build's
programs by scripts/package, installed with the real opkg and the real apk,
configured with uci, run by the real procd, heard through its hotplug, read
over ubus through rpcd (../shared/openwrt: run.sh and the userland that
scripts/setup builds). Two test hosts behind veth pairs are the lines' far
ends; what runs inside is openwrt_inside.sh."""

import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import check, run  # noqa: E402

SCENARIO_SECONDS = 300
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
WHERE = os.path.expanduser("~/.cache/tolvin/openwrt")
STAGE = os.environ.get("OWRT_STAGE", os.path.expanduser("~/.cache/openwrt-userland"))
DEVICES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8), "urandom": (1, 9), "tty": (5, 0)}
CHECKS = {"opkg": 14, "apk": 14, "uci": 10, "luci": 12}


def openwrt_folder(sb):
    """../shared/openwrt as scripts/setup found it, with its userland built."""
    if sb.sanitized:
        sandbox.skip("the package holds programs without the sanitizers' runtime")
    try:
        folder = open(WHERE).read().strip()
    except OSError:
        folder = ""
    if not os.path.exists(os.path.join(folder, "run.sh")) or \
            not os.path.exists(os.path.join(STAGE, "rootfs", "usr", "sbin", "procd")):
        sandbox.skip("no OpenWrt userland: ../shared/openwrt is not beside this checkout nor beside the "
                     "repository it was cloned from (scripts/setup builds it where it is)")
    return folder


def inside(sb, mode):
    """openwrt_inside.sh MODE in OpenWrt's userland, sharing the sandbox's
    network with its test hosts (luci: luci_browser.py with the web
    interface, in a network of its own); its checks and figures."""
    folder = openwrt_folder(sb)
    # Its private /dev binds these from this one's, which must be the devices
    # themselves, not mounts over files.
    for name, numbers in DEVICES.items():
        path = "/dev/" + name
        if os.path.ismount(path):
            run("umount", path)
        if os.path.exists(path):
            os.remove(path)
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(*numbers))
    for number in (1, 2) if mode != "luci" else ():
        host = sb.test_host(number)
        for key in ("net.ipv4.icmp_echo_ignore_all", "net.ipv6.icmp.echo_ignore_all"):
            run(*(host.inside + ["sysctl", "-q", "-w", key + "=0"]))
    dist = os.path.join(sb.root, "dist")
    for release in ("1", "2"):
        run(os.path.join(SOURCE, "scripts", "package"), "--from", sb.build_dir, "--out", dist, "--release", release,
            "x86_64", stdout=subprocess.DEVNULL)
    log = os.path.join(sb.root, "openwrt")
    os.makedirs(log)
    if mode == "luci":
        shots = os.path.join(sb.root, "shots")
        os.makedirs(shots)
        command = ["--luci", "8080", "--keep", shots, "--", sys.executable, os.path.join(HERE, "luci_browser.py"),
                   "8080", os.path.join(dist, "x86_64"), shots, os.path.join(folder, "checks")]
    else:
        command = ["--host-net", "--setup", os.path.join(HERE, "openwrt_setup.sh"), "--", "/bin/sh",
                   os.path.join(HERE, "openwrt_inside.sh"), mode, os.path.join(dist, "x86_64")]
    with open(os.path.join(log, "inside.out"), "w") as out:
        # Its namespaces keep a reboot from the host; without CAP_SYS_BOOT too.
        process = subprocess.Popen(["setpriv", "--bounding-set", "-sys_boot", os.path.join(folder, "run.sh"), "--log",
                                    log, "--keep-ro", dist, "--keep-ro", HERE] + command,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            status = process.wait(timeout=SCENARIO_SECONDS - 15)
        except subprocess.TimeoutExpired:
            process.kill()        # what it started ends with this sandbox's namespaces
            status = "timed out"
    text = open(os.path.join(log, "inside.out")).read()
    lines = text.splitlines()
    for line in lines:
        if line.startswith("figure: "):
            print(line)
    oks = [l for l in lines if l.startswith("ok - ")]
    # The pages as the browser saw them, where asked for (TOLVIN_E2E_SHOTS=DIR).
    if mode == "luci" and os.environ.get("TOLVIN_E2E_SHOTS"):
        for name in os.listdir(shots):
            shutil.copy(os.path.join(shots, name), os.environ["TOLVIN_E2E_SHOTS"])
    check(status == 0 and len(oks) == CHECKS[mode] and not any(l.startswith("FAIL") for l in lines),
          "inside OpenWrt (%s), status %s:\n%s\nprocd:\n%s" % (mode, status, text[-6000:],
                                                             open(os.path.join(log, "procd.log")).read()[-3000:]))


def scenario_package_with_opkg_under_procd(sb):
    inside(sb, "opkg")


def scenario_package_with_apk_under_procd(sb):
    inside(sb, "apk")


def scenario_uci_translation(sb):
    inside(sb, "uci")


def scenario_luci_app_in_a_browser(sb):
    inside(sb, "luci")


if __name__ == "__main__":
    sandbox.main(globals())
