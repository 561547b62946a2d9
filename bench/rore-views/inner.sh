# The part of bench/rore-views/run that runs inside the device:
#   inner.sh TMP REQUESTS
set -eu
tmp=$1
n=$2
echo 'root:bench' | chpasswd
# The shipped groups leave `system` to the system pages: a group of the
# bench's own lets root's session stage the changes it applies.
cat >/usr/share/admind/acl.d/zz-bench.json <<'JSON'
{ "bench-system-config": { "description": "bench", "read": { "cfg": [ "system" ] }, "write": { "cfg": [ "system" ] } } }
JSON
printf '#!/usr/bin/lua\nio.write("Content-Type: text/plain\\r\\n\\r\\nok\\n")\n' >/www/cgi-bin/floor
chmod 755 /www/cgi-bin/floor
# A page whose node names a client view (the page modules are not needed:
# only the server's part is timed).
cat >/usr/share/rore/menu.d/zz-bench.json <<'JSON'
{ "admin/status/bench": { "title": "Bench", "action": { "type": "view", "path": "bench/view" } } }
JSON
# One request's Lua process, measured at its end: the entry script run by a
# wrapper that reads its own Pss_Anon once the request is answered.
cat >"$tmp/mem.lua" <<'LUA'
local f = assert(io.open("/www/cgi-bin/rore"))
local src = f:read("*a"):gsub("^#![^\n]*", "")
f:close()
-- The entry script ends the process with os.exit once it has answered.
local exit = os.exit
os.exit = function() end
local ok, err = pcall(assert(loadstring(src, "=rore")))
os.exit = exit
for line in io.lines("/proc/self/smaps_rollup") do
	local kb = line:match("^Pss_Anon:%s+(%d+)")
	if kb then
		io.stderr:write("PSS " .. kb .. "\n")
	end
end
if not ok then
	io.stderr:write(tostring(err) .. "\n")
end
LUA
/usr/bin/python3 "$tmp/client.py" "$tmp" "$n"
