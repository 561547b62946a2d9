# The part of bench/webd/run that runs inside the device.
set -eu
pss() { awk '/^Pss_Anon:/ { print $2 }' "/proc/$1/smaps_rollup"; }
head -c 4096 /dev/urandom >/www/bench4k.bin
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nhello\\n"\n' >/www/cgi-bin/trivial
chmod 755 /www/cgi-bin/trivial
printf '%s\n' 'server.document-root = "/www"' 'server.bind = "127.0.0.1"' 'server.port = 8081' \
	'server.modules = ("mod_cgi")' 'server.errorlog = "/tmp/lighttpd.err"' 'server.max-connections = 1024' \
	'$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }' >/tmp/lighttpd.conf
taskset -c 3 lighttpd -D -f /tmp/lighttpd.conf &
lt=$!
webd=$(pidof webd)
admind=$(pidof admind)
taskset -pc 2 "$webd" >/dev/null
sleep 0.5
body='{"jsonrpc":"2.0","id":1,"method":"call","params":["00000000000000000000000000000000","session","access",{"scope":"cbus","object":"rore","function":"getFeatures"}]}'
printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n' "'$body'" >/tmp/rpc.lua
echo "gateway answer: $(curl -s -H 'Content-Type: application/json' --data-binary "$body" http://127.0.0.1/cbus/)"
echo "idle Pss_Anon: webd $(pss "$webd") kB, admind $(pss "$admind") kB"
rate() { taskset -c 4,5 wrk -t2 -c50 -d"${secs}s" "$@" 2>&1 | awk '/Requests\/sec/ { r = $2 } /Non-2xx|errors/ { e = e " (" $0 ")" } END { print r e }'; }
echo "static 4 KiB: webd $(rate http://127.0.0.1/bench4k.bin) req/s, lighttpd $(rate http://127.0.0.1:8081/bench4k.bin) req/s"
echo "gateway call (session access): $(rate -s /tmp/rpc.lua http://127.0.0.1/cbus/) calls/s"
echo "loaded Pss_Anon: webd $(pss "$webd") kB, admind $(pss "$admind") kB"
echo "trivial CGI: webd $(rate http://127.0.0.1/cgi-bin/trivial) req/s, lighttpd $(rate http://127.0.0.1:8081/cgi-bin/trivial) req/s"
echo "after the CGI load: webd $(pss "$webd") kB"
kill "$lt"
