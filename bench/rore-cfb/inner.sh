# The part of bench/rore-cfb/run that runs inside the device:
#   inner.sh TMP REQUESTS
set -eu
tmp=$1
n=$2
echo 'root:bench' | chpasswd
printf '#!/usr/bin/lua\nio.write("Content-Type: text/plain\\r\\n\\r\\nok\\n")\n' >/www/cgi-bin/floor
chmod 755 /www/cgi-bin/floor
mkdir -p /tmp/upload
for i in 1 2 3 4; do echo "$i" >/tmp/upload/file$i.txt; done
echo pkg >/tmp/upload/pkg.ipk
i=0
: >/etc/config/bench50
while [ $i -lt 50 ]; do
	printf "config item 's%d'\n\toption port '%d'\n\toption proto 'static'\n\tlist dns '10.0.0.%d'\n\toption enabled '1'\n\n" \
		$i $((1000 + i)) $i >>/etc/config/bench50
	i=$((i + 1))
done
cat >/usr/lib/lua/rore/model/cfb/bench50.lua <<'LUA'
local m = Map("bench50", translate("Bench"))
local s = m:section(TypedSection, "item", translate("Items"))
s.addremove = true
local p = s:option(ListValue, "proto", translate("Protocol"))
p:value("static")
p:value("dhcp")
s:option(Value, "port", translate("Port")).datatype = "port"
s:option(DynamicList, "dns", translate("DNS")).datatype = "ipaddr"
s:option(Flag, "enabled", translate("Enabled"))
local a = s:option(Value, "addr", translate("Address"))
a:depends("proto", "static")
return m
LUA
cat >/usr/share/rore/menu.d/zz-bench.json <<'JSON'
{ "admin/status/bench50": { "title": "Bench", "action": { "type": "cfb", "path": "bench50" },
  "depends": { "acl": [ "allow-full-cfg-access" ] } } }
JSON
# the chooser templates' page (zones, devices, networks, a badge, the radio)
cp "$(dirname "$0")/../../feeds/rore/modules/rore-base/tests/cfb/models/choosers.lua" /usr/lib/lua/rore/model/cfb/
printf "config chooser 'main'\n\toption zone 'lan'\n\toption network 'lan'\n\toption info 'lan'\n" >/etc/config/choosers
printf "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\nconfig zone\n\toption name 'wan'\n" >/etc/config/firewall
cat >/usr/share/rore/menu.d/zz-bench-choosers.json <<'JSON'
{ "admin/status/choosers": { "title": "Choosers", "action": { "type": "cfb", "path": "choosers" },
  "depends": { "acl": [ "allow-full-cfg-access" ] } } }
JSON
until curl -s -o /dev/null http://127.0.0.1/; do sleep 0.1; done
sid=$(curl -s -i -d 'rore_username=root&rore_password=bench' http://127.0.0.1/cgi-bin/rore/ |
	sed -n 's/^Set-Cookie: sysauth=\([0-9a-f]*\);.*/\1/p')
measure() {
	name=$1
	shift
	# warm the caches
	curl -s -o /dev/null "$@"
	i=0
	while [ $i -lt "$n" ]; do
		curl -s -o /dev/null -w '%{time_total}\n' "$@"
		i=$((i + 1))
	done | sort -n >"$tmp/$name"
	p50=$(sed -n "$(( (n + 1) / 2 ))p" "$tmp/$name")
	p95=$(sed -n "$(( (n * 95 + 99) / 100 ))p" "$tmp/$name")
	printf '%-28s p50 %6.1f ms  p95 %6.1f ms\n' "$name" \
		"$(echo "$p50 * 1000" | bc)" "$(echo "$p95 * 1000" | bc)"
}
measure floor http://127.0.0.1/cgi-bin/floor
measure filetransfer -b "sysauth=$sid" http://127.0.0.1/cgi-bin/rore/admin/system/filetransfer
measure map-50-sections -b "sysauth=$sid" http://127.0.0.1/cgi-bin/rore/admin/status/bench50
measure choosers -b "sysauth=$sid" http://127.0.0.1/cgi-bin/rore/admin/status/choosers
curl -s -b "sysauth=$sid" http://127.0.0.1/cgi-bin/rore/admin/status/bench50 | grep -c 'data-ui-widget' |
	sed 's/^/widgets on the 50-section page: /'
curl -s -b "sysauth=$sid" http://127.0.0.1/cgi-bin/rore/admin/status/choosers | grep -c 'data-ui-widget' |
	sed 's/^/widgets on the chooser page: /'
