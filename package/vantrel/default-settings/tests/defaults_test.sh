#!/bin/sh
# 99-default-settings on the device's own tree (tools/sandbox over the
# staging root, real /sbin/cfg): the language is set to "auto" once, its
# marker lives in the shared lir_init section, the web caches go, and a
# second run changes nothing.
set -u
top=$(cd "$(dirname "$0")/../../../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
[ -x "$VANE_ROOT/sbin/cfg" ] || fail "the configuration tool is not staged"

# Runs inside the sandbox; prints one line per check, "FAIL ..." on a miss.
inner='
set -u
script=/etc/cfg-defaults/99-default-settings
run() { ( . "$script" ); echo "status $?"; }
want() { [ "$2" = "$3" ] && echo "ok $1" || echo "FAIL $1: got [$2] wanted [$3]"; }

printf "config core '\''main'\''\n\toption lang '\''en'\''\n" >/etc/config/rore
: >/tmp/rore-indexcache
mkdir -p /tmp/rore-modulecache/sub && : >/tmp/rore-modulecache/sub/m
want first "$(run)" "status 0"
want lang "$(cfg get rore.main.lang)" auto
want marker "$(cfg get system.@lir_init[0].lang)" 1
want committed "$(cfg changes)" ""
want caches "$(ls -d /tmp/rore-indexcache /tmp/rore-modulecache 2>/dev/null)" ""
want hostname-kept "$(cfg get system.@system[0].hostname)" Liriant

cfg set rore.main.lang=de && cfg commit rore
want second "$(run)" "status 0"
want lang-kept "$(cfg get rore.main.lang)" de
want one-section "$(cfg show system | grep -c "=lir_init\$")" 1

# another once-only script made the flags section first: it is shared
cfg delete system.@lir_init[0] && cfg commit system
cfg add system lir_init >/dev/null && cfg set system.@lir_init[0].ipv6=1 && cfg commit system
cfg delete rore.main.lang && cfg commit rore
want third "$(run)" "status 0"
want shared "$(cfg show system | grep -c "=lir_init\$") $(cfg get system.@lir_init[0].ipv6)" "1 1"
want lang-again "$(cfg get rore.main.lang)" auto

# without the web interface nothing is marked, so it is set once it exists
rm /etc/config/rore
cfg delete system.@lir_init[0].lang && cfg commit system
want no-rore "$(run)" "status 0"
want no-marker "$(cfg -q get system.@lir_init[0].lang)" ""
'

vt_tmpdir out defaults
sandbox_run -- /bin/sh -c "$inner" >"$out/log" 2>&1
cat "$out/log"
grep -q '^ok no-marker$' "$out/log" || fail "the checks did not all run"
! grep -v '^ok ' "$out/log" | grep -q . || fail "see above"
echo "PASS"
