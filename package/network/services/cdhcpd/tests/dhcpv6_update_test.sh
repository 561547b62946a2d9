#!/bin/sh
# The lease trigger asks the supervisor to hang up every dnsmasq instance:
# one `service signal` bus call naming only the service (default signal).
top=$(cd "$(dirname "$0")/../../../../.." && pwd)
. "$top/tests/lib/common.sh"
vt_need_root
root=${VANE_ROOT:-$top/build/root}
[ -x "$root/usr/sbin/cdhcpd-update" ] || fail "cdhcpd-update not staged in $root"
vt_tmpdir T cdhcpd-update
cat >"$T/cbus" <<STUB
#!/bin/sh
echo "\$*" >>"$T/calls"
STUB
chmod 755 "$T/cbus"
"$top/tools/sandbox" --root "$root" --bind "$T" -- /bin/sh -c "PATH=$T:\$PATH /usr/sbin/cdhcpd-update" ||
	fail "cdhcpd-update failed"
[ -f "$T/calls" ] || fail "no bus call made"
[ "$(wc -l <"$T/calls")" -eq 1 ] || fail "expected one bus call: $(cat "$T/calls")"
call=$(tr -d ' \n' <"$T/calls")
case $call in
callservicesignal{\"name\":\"dnsmasq\"}) ;;
*) fail "unexpected call: $(cat "$T/calls")" ;;
esac
echo "ok"
