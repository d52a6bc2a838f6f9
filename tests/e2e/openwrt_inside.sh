#!/bin/sh
# Runs inside OpenWrt's own userland (../shared/openwrt's run.sh: busybox ash,
# real procd, ubusd, rpcd, uci, opkg, apk), for test_openwrt.py:
#   openwrt_inside.sh opkg|apk DIST   the package's life: installed, four lines
#                                     configured with uci, a respawn, a
#                                     reload, a new device, a line cut, ubus
#                                     status, an upgrade, the removal
#   openwrt_inside.sh uci DIST        the translation of /etc/config/tolvind
# DIST holds the x86_64 packages of releases 1 and 2. Test host 1 (10.77.0.2)
# lies behind vr1, test host 2 (10.77.1.2, fd77:1::2) behind vr2; netifd is
# answered for by rpcd plugins that give the device in /etc/netifd/IFACE.
# Prints "ok - ...", "FAIL - ..." and "figure: ..." lines.
# shellcheck shell=ash disable=SC3043,SC2016,SC2317
mode=$1 dist=$2
ok() { echo "ok - $*"; }
fail() { echo "FAIL - $*"; }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; return 1; fi; }
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }
# Until "$2 ..." holds, for at most $1 seconds as they pass (on a busy
# machine a check takes far longer than the pause between two).
wait_until() {
	local end=$(($(now_ms) + $1 * 1000))
	shift
	while ! "$@" 2>/dev/null; do
		[ "$(now_ms)" -lt "$end" ] || return 1
		sleep 0.2
	done
}
# procd's instance $1 of tolvind: its pid, command line; all of them.
ipid() { ubus call service list '{"name":"tolvind"}' | jsonfilter -e "@.tolvind.instances.$1.pid" 2>/dev/null; }
icmd() { local p; p=$(ipid "$1") && [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline"; }
# The keys of the object at JSON path $2 (as "a.b") in the JSON text $1, sorted.
keys() {
	local text="$1" path="$2" step found
	# shellcheck source=/dev/null
	. /usr/share/libubox/jshn.sh
	json_load "$text" 2>/dev/null || return 0
	for step in $(echo "$path" | tr . ' '); do json_select "$step" 2>/dev/null || return 0; done
	json_get_keys found
	echo "$found" | tr ' ' '\n' | sort | tr '\n' ' '
}
instances() { keys "$(ubus call service list '{"name":"tolvind"}')" tolvind.instances; }
has_instances() { [ "$(instances)" = "$1" ]; }
probes() { /opt/tolvin/bin/tolvinstat --json --instance "$1" 2>/dev/null | jsonfilter -e '@.long_term.probes'; }
probing() { [ "$(probes "$1")" -ge 2 ] 2>/dev/null; }
changed() { [ -n "$(ipid "$1")" ] && [ "$(ipid "$1")" != "$2" ]; }
continuing() { [ "$(icmd "$1")" = "/opt/tolvin/bin/tolvind -c " ]; }
event() { ubus call service event "{\"type\":\"interface.update\",\"data\":{\"interface\":\"$1\"}}"; }
package() { if [ "$mode" = apk ]; then echo "$dist/tolvind-1.0-r$1.apk"; else echo "$dist/tolvind_1.0-$1_x86_64.ipk"; fi; }
install_package() {
	if [ "$mode" = apk ]; then
		apk add --allow-untrusted "$(package "$1")" >/tmp/pm.out 2>&1
	else
		opkg install "$(package "$1")" >/tmp/pm.out 2>&1
	fi || { echo "FAIL - $mode: $(cat /tmp/pm.out)"; exit 1; }
}
# A line probing its hosts each second, lost after two silent cycles.
line() {
	local section=$1 interface=$2 target setting
	shift 2
	uci set "tolvind.$section=line"
	uci set "tolvind.$section.enabled=1"
	uci set "tolvind.$section.interface=$interface"
	uci -q delete "tolvind.$section.hosts"
	for target; do uci add_list "tolvind.$section.hosts=$target"; done
	for setting in pingint=1 shortterm=10 lostcheck=1 lostnum=2 lostlog=1 reestcheck=1 degrcheck=0 exposeavail=1; do
		uci set "tolvind.$section.$setting"
	done
}

install_package 1
# The LuCI app beside it. LuCI's base is this userland's own, installed
# without a package: the package manager is told it is there.
if [ "$mode" = apk ]; then
	apk add --virtual luci-base >/dev/null && apk add --allow-untrusted "$dist/luci-app-tolvind-1.0-r1.apk" >/tmp/pm.out 2>&1
else
	printf 'Package: luci-base\nVersion: git-26.063.daca0e8\nStatus: install user installed\nArchitecture: all\n\n' \
		>>/usr/lib/opkg/status && : >/usr/lib/opkg/info/luci-base.list &&
		opkg install "$dist/luci-app-tolvind_1.0-1_all.ipk" >/tmp/pm.out 2>&1
fi || { echo "FAIL - $mode luci-app-tolvind: $(cat /tmp/pm.out)"; exit 1; }
# (pidof would also see /etc/init.d/tolvind itself: a script run by its
# first line has its own name.)
installed() {
	[ -L /etc/rc.d/S95tolvind ] && [ -x /opt/tolvin/bin/tolvind ] && [ -z "$(instances)" ] &&
		[ -f /www/luci-static/resources/view/tolvind/status.js ] && [ -f /usr/share/rpcd/acl.d/luci-app-tolvind.json ]
}
wait_until 30 installed
check "$mode installs both packages: enabled, started, and with no line enabled no daemon runs" installed
/sbin/reload_config                         # its first run only records the configs' sums

if [ "$mode" = uci ]; then
	echo "CET-1CEST,M3.5.0,M10.5.0/3" >/etc/TZ
	line main wan 10.77.0.2
	line edge lte 10.77.1.2 fd77:1::2
	uci set tolvind.edge.device=vr2
	uci set tolvind.edge.routerid='R1 "main"'
	uci set tolvind.edge.failnum=three
	uci set tolvind.edge.failnmu=3
	line Bad wan 10.77.0.2
	line off wan 10.77.0.2
	uci set tolvind.off.enabled=0
	: >/opt/tolvin/etc/settings.off
	uci commit tolvind
	/sbin/reload_config
	wait_until 30 has_instances "edge main "
	check "enabled lines with valid names run: $(instances)" has_instances "edge main "
	edge=/opt/tolvin/etc/settings.edge
	written() {
		grep -qxF "# uci: tolvind.edge.hosts" "$edge" && grep -qxF 'MOD_TOLVIN_HOSTS="10.77.1.2 fd77:1::2"' "$edge" &&
			grep -qxF 'MOD_TOLVIN_IFACE="vr2"' "$edge" && grep -qxF "# uci: tolvind.edge.device" "$edge" &&
			/opt/tolvin/bin/tolvinstat --check --instance edge | grep -qxF '* MOD_TOLVIN_ROUTERID="R1 "main""'
	}
	check "a list joined, a quote kept, the device named, each setting's origin written" written
	findings=$(/opt/tolvin/bin/tolvinstat --check --instance edge | grep '^tolvind\.edge\.fail')
	check "a bad option told by its section and option: $findings" [ "$findings" = 'tolvind.edge.failnum: MOD_TOLVIN_FAILNUM="three" is read as 0
tolvind.edge.failnmu: MOD_TOLVIN_FAILNMU is not a key tolvind knows: did you mean MOD_TOLVIN_FAILNUM?' ]
	environment() {
		local env
		env=$(ubus call service list '{"name":"tolvind"}' | jsonfilter -e '@.tolvind.instances.edge.env')
		echo "$env" | grep -q '"TZ": "CET-1CEST,M3.5.0,M10.5.0\\/3"' && echo "$env" | grep -q '"TOLVIN_LINE": "edge"'
	}
	check "the zone from /etc/TZ, the line's section for hotplug" environment
	check "the file of a disabled line, made by hand, stays" [ -e /opt/tolvin/etc/settings.off ]
	inode=$(ls -i "$edge") main=$(ipid main) edge_pid=$(ipid edge)
	/sbin/reload_config
	/etc/init.d/tolvind start
	unchanged() { [ "$(ls -i "$edge")" = "$inode" ] && [ "$(ipid main)" = "$main" ] && [ "$(ipid edge)" = "$edge_pid" ]; }
	check "nothing changed: no file written, no line restarted" unchanged
	uci delete tolvind.edge
	uci commit tolvind
	/sbin/reload_config
	wait_until 30 has_instances "main "
	removed() { [ ! -e "$edge" ] && [ "$(ipid main)" = "$main" ]; }
	check "a removed section: its line stopped, its file gone, the others left running" removed
	# Without line sections, the settings files as they always were.
	for section in main Bad off; do uci delete "tolvind.$section"; done
	uci commit tolvind
	printf 'MOD_TOLVIN_IPADDR="10.77.1.2"\nMOD_TOLVIN_PINGINT="1"\n' >/opt/tolvin/etc/settings.lte
	rm -f /opt/tolvin/etc/settings.off
	: >/opt/tolvin/etc/settings.Bad             # no line's name, as an editor's backup is none
	: >/opt/tolvin/etc/settings.lte~
	/sbin/reload_config
	wait_until 30 has_instances "instance1 lte "
	check "no line section: the default line and one a settings file ($(instances))" has_instances "instance1 lte "
	wait_until 30 probing lte
	check "and each probes" probing lte
	exit 0
fi

# Four lines: main over vr1 to host 1, lte to host 2 over IPv4 and IPv6,
# cable to host 2 too, sat over a device that reaches nothing.
line main wan 10.77.0.2
line lte lte 10.77.1.2 fd77:1::2
line cable cable 10.77.1.2
line sat sat 10.77.0.2
uci set tolvind.sat.lostcheck=0
uci commit tolvind
started=$(now_ms)
/sbin/reload_config
wait_until 40 has_instances "cable lte main sat "
check "four lines, each a procd instance: $(instances)" has_instances "cable lte main sat "
bound() {
	probing "" && probing lte && probing cable && grep -qxF 'MOD_TOLVIN_IFACE="vr1"' /opt/tolvin/etc/settings &&
		grep -qxF 'MOD_TOLVIN_IFACE="vr2"' /opt/tolvin/etc/settings.lte
}
wait_until 40 bound
echo "figure: four lines started and probing $(($(now_ms) - started)) ms after reload_config"
check "each probes its hosts over its device" bound

# A crash: procd respawns the line after its delay, continuing its availability.
pid=$(ipid main)
kill -9 "$pid"
killed=$(now_ms)
wait_until 40 changed main "$pid" && wait_until 15 continuing main
echo "figure: respawn $(($(now_ms) - killed)) ms after kill -9"
check "the killed line respawned with -c" continuing main

# A changed option: lte's daemon reads its settings again, keeping its
# process and history; the other lines go on untouched.
figures() {
	/opt/tolvin/bin/tolvinstat --json --instance "$1" 2>/dev/null |
		jsonfilter -e '@.samples_kept' -e '@.long_term.probes' -e '@.availability.monitored_seconds' | tr '\n' ' '
}
main=$(ipid main) lte=$(ipid lte) cable=$(ipid cable) before=$(figures lte)
uci set tolvind.lte.failnum=5
uci commit tolvind
/sbin/reload_config
read_again() {
	grep -qxF 'MOD_TOLVIN_FAILNUM="5"' /opt/tolvin/etc/settings.lte &&
		[ "$(probes lte)" -gt "$(echo "$before" | cut -d' ' -f2)" ]
}
wait_until 30 read_again
echo "figure: lte before reload_config (pid $lte; samples kept, probes, seconds monitored): $before; after (pid $(ipid lte)): $(figures lte)"
kept_all() {
	[ "$(ipid main)" = "$main" ] && [ "$(ipid cable)" = "$cable" ] && [ "$(ipid lte)" = "$lte" ] && read_again &&
		[ "$(figures lte | cut -d' ' -f3)" -ge "$(echo "$before" | cut -d' ' -f3)" ]
}
check "reload_config: lte read its new settings in the same process, its history kept" kept_all

# A new device under the old name (a new PPP session): the line binds anew
# in the same process.
sat=$(ipid sat) sat_probes=$(probes sat)
ip link del ppp9 && ip link add name ppp9 type veth peer name ppp9p
event sat
rebound() { [ "$(ipid sat)" = "$sat" ] && [ "$(probes sat)" -gt "$((sat_probes + 2))" ]; }
wait_until 30 rebound
check "a device made anew: its line goes on in the same process" rebound

# main's line cut: its daemon loses it and hotplug runs the scripts of
# subsystem tolvin with the line, its interface and device.
ip link set vr1 down
wait_until 40 grep -q "^lost main wan vr1 lost" /tmp/tolvin-events
check "a lost line reaches /etc/hotplug.d/tolvin: $(cat /tmp/tolvin-events)" grep -q "^lost main wan vr1 lost" /tmp/tolvin-events

# ubus call tolvin status: every line, or one; a name that is none.
wait_until 30 sh -c '[ "$(/opt/tolvin/bin/tolvinstat --json --instance lte | jsonfilter -e @.long_term.probes)" -ge 5 ]'
began=$(now_ms)
for _ in 1 2 3 4 5 6 7 8 9 10; do ubus call tolvin status >/tmp/status.json; done
echo "figure: ubus call tolvin status for four lines: $((($(now_ms) - began) / 10)) ms a call"
field() { jsonfilter -i /tmp/status.json -e "$1"; }
status() {
	[ "$(keys "$(cat /tmp/status.json)" lines)" = "cable lte main sat " ] && [ "$(field '@.lines.main.line.state')" = lost ] &&
		[ "$(field '@.lines.lte.line.state')" = working ] && [ "$(field '@.lines.lte.hosts[1].address')" = fd77:1::2 ] &&
		[ "$(field '@.lines.lte.window.replies')" -ge 1 ] && [ -n "$(field '@.lines.main.availability.monitored_seconds')" ]
}
check "status: every line's state and figures" status || head -c 4000 /tmp/status.json
check "status of one line" [ "$(keys "$(ubus call tolvin status '{"line":"lte"}')" lines)" = "lte " ]
refused() {
	ubus call tolvin status '{"line":"x;touch /tmp/pwned"}' | jsonfilter -e '@.error' | grep -q "not a line" &&
		ubus call tolvin status '{"line":"$(touch /tmp/pwned)"}' | jsonfilter -e '@.error' | grep -q "not a line" &&
		[ ! -e /tmp/pwned ]
}
check "a line argument that is no name reaches no shell" refused

# An upgrade keeps the operator's /etc/config/tolvind; the lines run on.
install_package 2
# The package manager keeps a conffile the operator changed (the settings
# this script writes from /etc/config/tolvind too), and its new one beside it.
if [ "$mode" = apk ]; then
	new=/etc/config/tolvind.apk-new
	kept="/etc/config/tolvind /opt/tolvin/etc/settings "
else
	new=/etc/config/tolvind-opkg
	kept="/etc/config/tolvind $new /opt/tolvin/etc/settings /opt/tolvin/etc/settings-opkg "
fi
kept() { [ "$(uci get tolvind.lte.failnum)" = 5 ] && grep -q "option enabled '0'" "$new"; }
check "the upgrade kept the changed config, the new one beside it" kept
running() { has_instances "cable lte main sat " && probing lte; }
wait_until 40 running
check "after the upgrade every line runs again" running
# The upgrade's restart stopped each line by SIGTERM: its ledger's and its past's copies on flash.
copied() { for section in main lte cable sat; do grep -qE "^[0-9]+$" "/etc/tolvind/$section.availability" && [ -s "/etc/tolvind/$section.history" ] || return 1; done; }
check "each line's ledger and past copied to flash at its stop" copied

# The removal leaves no process and no file but the kept conffiles.
if [ "$mode" = apk ]; then
	apk del luci-app-tolvind tolvind >/tmp/pm.out 2>&1
else
	opkg remove luci-app-tolvind tolvind >/tmp/pm.out 2>&1
fi
stopped() { [ -z "$(pgrep -f '^/opt/tolvin/bin/tolvind')" ]; }
wait_until 30 stopped
left=$(find /opt/tolvin /etc /usr/libexec /usr/share/rpcd /lib/upgrade /var/run /var/data /lib/apk/packages \
	-path "*tolvin*" ! -path /etc/hotplug.d/tolvin/90-record ! -type d 2>/dev/null | sort | tr '\n' ' ')
echo "figure: left after the removal: $left"
gone() {
	stopped && [ ! -e /etc/rc.d/S95tolvind ] && [ "$left" = "$kept" ]
}
check "removed: no daemon, no file but the conffiles kept" gone
