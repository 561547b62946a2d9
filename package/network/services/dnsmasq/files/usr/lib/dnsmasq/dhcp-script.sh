#!/bin/sh
# The forwarder's lease script: its DHCP, neighbour and TFTP events become
# calls of the supervisor's hotplug objects. Every value that came from a
# client (host names, paths) is handed on as data, inside a JSON string.
#
#   dhcp-script.sh EVENT MAC-OR-SIZE ADDRESS [NAME-OR-PATH]

[ -f "$USER_DHCPSCRIPT" ] && . "$USER_DHCPSCRIPT" "$@"

. /usr/share/libvane/jsonsh.sh

json_init
json_add_array env

case "$1" in
add|del|old|arp-add|arp-del)
	json_add_string "" "MACADDR=$2"
	json_add_string "" "IPADDR=$3"
	;;
esac

case "$1" in
add)
	json_add_string "" "ACTION=add"
	json_add_string "" "HOSTNAME=$4"
	object=dhcp
	;;
del)
	json_add_string "" "ACTION=remove"
	json_add_string "" "HOSTNAME=$4"
	object=dhcp
	;;
old)
	json_add_string "" "ACTION=update"
	json_add_string "" "HOSTNAME=$4"
	object=dhcp
	;;
arp-add)
	json_add_string "" "ACTION=add"
	object=neigh
	;;
arp-del)
	json_add_string "" "ACTION=remove"
	object=neigh
	;;
tftp)
	json_add_string "" "ACTION=add"
	json_add_string "" "TFTP_SIZE=$2"
	json_add_string "" "TFTP_ADDR=$3"
	json_add_string "" "TFTP_PATH=$4"
	object=tftp
	;;
*)
	exit 0
	;;
esac

json_close_array
cbus call "hotplug.$object" call "$(json_dump)"
