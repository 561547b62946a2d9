import os, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tests/lib"))
import vanetest
tmp = tempfile.mkdtemp()
dev = vanetest.Device(tmp)
dev.put("/etc/config/dhcp", open(sys.argv[1]).read())
cmd = 'sleep 3; for f in /var/etc/dnsmasq.conf.*; do echo "== $f"; cat $f; dnsmasq --test -C $f 2>&1; done; for f in /tmp/hosts/dhcp.*; do echo "== $f"; cat $f; done; echo == nat; iptables -t nat -S PREROUTING; echo == log; logread 2>/dev/null; cat /tmp/log/svcd.log'
r = dev.run(cmd)
print(r.stdout, r.stderr)
