#!/bin/sh
# The upstream resolver file moved into /tmp/resolv.conf.d/: follow it once.
[ "$(cfg -q get 'dhcp.@dnsmasq[0].resolvfile')" = /tmp/resolv.conf.auto ] && {
	cfg set 'dhcp.@dnsmasq[0].resolvfile=/tmp/resolv.conf.d/resolv.conf.auto'
	cfg commit dhcp
}
exit 0
