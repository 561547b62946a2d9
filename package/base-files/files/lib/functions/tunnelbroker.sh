# tunnelbroker.sh: the IPv6 tunnel broker's endpoint update, shared by the
# 6in4 protocol handler and the interface hotplug hook.
#
#   tunnel_broker_update HOST TUNNELID USER PASSWORD
#       one HTTPS GET of https://HOST/nic/update?hostname=<TUNNELID, percent-
#       encoded>, authenticated with USER and PASSWORD; the answer goes to
#       standard output, the status is wget's (1 for settings it refuses).
#
# The credentials reach wget in a file only we can read, never on its
# command line (where every user sees them in the process list). A line
# break in any setting would start a line of that file of its own, so such
# settings are refused, and so is a host that is no plain host name.

# Percent-encodes everything but the unreserved characters, so a tunnel id
# with "&", "=" or spaces stays one query value.
tunnel_broker_urlencode() {
	local s=$1 out= c
	while [ -n "$s" ]; do
		c=${s%"${s#?}"}
		s=${s#?}
		case $c in
		[A-Za-z0-9._~-]) out="$out$c" ;;
		*) out="$out$(printf '%%%02X' "'$c")" ;;
		esac
	done
	printf '%s' "$out"
}

tunnel_broker_update() {
	local host=$1 id=$2 user=$3 pass=$4 cfgfile rc v nl='
' cr
	cr=$(printf '\r')
	for v in "$host" "$id" "$user" "$pass"; do
		case $v in
		*"$nl"* | *"$cr"*) return 1 ;;
		esac
	done
	case $host in
	'' | -* | *[!A-Za-z0-9.:-]*) return 1 ;;
	esac
	cfgfile=$(umask 077 && mktemp /tmp/tunnel-broker.XXXXXX) || return 1
	printf 'http_user = %s\nhttp_password = %s\n' "$user" "$pass" >"$cfgfile"
	wget -q -O - --config="$cfgfile" "https://$host/nic/update?hostname=$(tunnel_broker_urlencode "$id")"
	rc=$?
	rm -f "$cfgfile"
	return $rc
}
