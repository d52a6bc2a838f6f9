# shellcheck shell=bash
# Sourced (bash) by ../shared/openwrt's run.sh inside, before its daemons
# start, for test_openwrt.py: a hotplug script of subsystem tolvin that
# records each event, a device that reaches nothing (ppp9), and netifd
# answered for: an rpcd plugin per interface giving the device in
# /etc/netifd/IFACE.
mkdir -p /etc/hotplug.d/tolvin /etc/netifd /usr/libexec/rpcd
# shellcheck disable=SC2016
echo 'echo "$ACTION $LINE $INTERFACE $DEVICE $TOLVIN_STATE" >>/tmp/tolvin-events' >/etc/hotplug.d/tolvin/90-record
ip link add name ppp9 type veth peer name ppp9p
for pair in wan:vr1 lte:vr2 cable:vr2 sat:ppp9; do
    interface=${pair%%:*}
    echo "${pair#*:}" >"/etc/netifd/$interface"
    cat >"/usr/libexec/rpcd/network.interface.$interface" <<PLUGIN
#!/bin/sh
case "\$1" in
list) echo '{"status":{}}' ;;
call) echo "{\"up\":true,\"l3_device\":\"\$(cat /etc/netifd/$interface)\"}" ;;
esac
PLUGIN
    chmod +x "/usr/libexec/rpcd/network.interface.$interface"
done
