'use strict';
'require form';
'require network';
'require rpc';
'require validation';
/*
 * DHCP and DNS: the forwarder's settings (`dnsmasq` section), the static
 * leases (`host` sections) and the active DHCPv4 and DHCPv6 leases.
 * Lease data (host names, DUIDs) comes from the network: it reaches the
 * page as text only.
 */

var callHostHints = rpc.declare({ object: 'rore-rpc', method: 'getHostHints', expect: { '': {} } });
var callDUIDHints = rpc.declare({ object: 'rore-rpc', method: 'getDUIDHints', expect: { '': {} } });
var callLeases = rpc.declare({ object: 'rore-rpc', method: 'getDHCPLeases', expect: { '': {} } });

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

/* Host names: labels of letters, digits, "_" and "-", at most 256 characters. */
function validateHostname(v) {
	if (v == null || v === '') return true;
	if (v.length > 256) return _('Expecting: %s').format(_('valid hostname'));
	var s = v.replace(/^\.+/, '').replace(/\.$/, '');
	var ok = s.split('.').every(function(l) { return /^[a-zA-Z0-9_]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/.test(l) || /^[a-zA-Z0-9]$/.test(l); });
	return ok ? true : _('Expecting: %s').format(_('valid hostname'));
}

function validateDomainList(v) {
	if (v == null || v === '') return true;
	var m = /^\/(.+)\/$/.exec(v);
	if (!m) return validateHostname(v);
	var parts = m[1].split('/');
	for (var i = 0; i < parts.length; i++) {
		var r = validateHostname(parts[i]);
		if (r !== true) return r;
	}
	return true;
}

/* A `server` entry: [/domains/][address[%if][#port][@source[@if][#port]]]. */
function validateServer(v) {
	if (v == null || v === '') return true;
	var m = /^\/(.*)\/(.*)$/.exec(v), addr = v;
	if (m) {
		var doms = m[1].split('/');
		for (var i = 0; i < doms.length; i++)
			if (doms[i] !== '' && validateHostname(doms[i]) !== true) return _('Expecting: %s').format(_('valid hostname'));
		addr = m[2];
	}
	if (addr === '' || addr === '#') return true;
	var a = /^([0-9a-f:.]+)(?:%[^#@]+)?(?:#([0-9]+))?(?:@([0-9a-f:.]+)(?:@[^#]+)?(?:#([0-9]+))?)?$/.exec(addr);
	if (!a) return _('Expecting: %s').format(_('valid IP address'));
	var v6 = a[1].indexOf(':') >= 0;
	if (v6 ? !validation.parseIPv6(a[1]) : !validation.parseIPv4(a[1])) return _('Expecting: %s').format(_('valid IP address'));
	if ((a[2] && +a[2] > 65535) || (a[4] && +a[4] > 65535)) return _('Expecting: %s').format(_('valid port value'));
	if (a[3]) {
		var s6 = a[3].indexOf(':') >= 0;
		if (s6 !== v6 || (s6 ? !validation.parseIPv6(a[3]) : !validation.parseIPv4(a[3])))
			return _('Expecting: %s').format(v6 ? _('valid IPv6 address') : _('valid IPv4 address'));
	}
	return true;
}

function ip4num(a) { var p = validation.parseIPv4(String(a || '')); return p ? ((p[0] << 24) >>> 0) + (p[1] << 16) + (p[2] << 8) + p[3] : null; }

function remaining(expires) {
	if (expires === false) return _('unlimited');
	if (!(expires > 0)) return _('expired');
	return '%t'.format(expires);
}

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callHostHints(), {}),
			L.resolveDefault(callDUIDHints(), {}),
			network.getNetworks(),
			L.cfg.load(['dhcp'])
		]);
	},

	/* For every served interface its first IPv4 subnet: [network, mask]. */
	pools: function(nets) {
		var byName = {}, out = [];
		nets.forEach(function(n) { byName[n.getName()] = n; });
		L.cfg.sections('dhcp', 'dhcp', function(s) {
			if (!s.interface || s.ignore === '1' || !byName[s.interface]) return;
			var a = byName[s.interface].getIPAddrs()[0];
			if (!a) return;
			var p = a.split('/'), bits = +p[1], mask = bits ? (0xffffffff << (32 - bits)) >>> 0 : 0;
			out.push([(ip4num(p[0]) & mask) >>> 0, mask]);
		});
		return out;
	},

	pollLeases: function(t4, t6, hosts, duids) {
		return L.resolveDefault(callLeases(), {}).then(function(r) {
			var fill = function(table, rows) {
				var body = table.querySelector('tbody');
				L.dom.content(body, null);
				if (!rows.length) {
					body.appendChild(E('tr', {}, E('td', { 'colspan': 4 }, E('em', {}, _('There are no active leases')))));
					return;
				}
				rows.forEach(function(cells) {
					body.appendChild(E('tr', { 'class': 'tr' }, cells.map(function(c) { return E('td', { 'class': 'td' }, [ T(c) ]); })));
				});
			};
			fill(t4, L.toArray(r.dhcp_leases).map(function(l) {
				var hint = l.macaddr && hosts[String(l.macaddr).toLowerCase()];
				var name = l.hostname || null, hn = hint && hint.name;
				var shown = name && hn && name !== hn ? name + ' (' + hn + ')' : (name || hn || '-');
				return [shown, l.ipaddr || '-', l.macaddr || '-', remaining(l.expires)];
			}));
			if (t6) fill(t6, L.toArray(r.dhcp6_leases).map(function(l) {
				var h = l.macaddr && hosts[String(l.macaddr).toLowerCase()];
				var hint = h ? (h.name || L.toArray(h.ipaddrs || h.ipv4)[0] || L.toArray(h.ip6addrs || h.ipv6)[0]) : null;
				var addr = L.toArray(l.ip6addrs).length ? L.toArray(l.ip6addrs).join(' ') : (l.ip6addr || '');
				var shown;
				if (l.hostname && hint && hint !== l.hostname && hint !== l.ip6addr) shown = l.hostname + ' (' + hint + ')';
				else shown = l.hostname || hint || '-';
				return [shown, addr || '-', l.duid || '-', remaining(l.expires)];
			}));
			void duids;
		});
	},

	render: function(data) {
		var self = this, hostsData = data[0] || {}, duids = data[1] || {}, pools = this.pools(data[2]);
		var m, s, o, ss;

		m = new form.Map('dhcp', _('DHCP and DNS'),
			_('Dnsmasq is a combined <abbr title="Dynamic Host Configuration Protocol">DHCP</abbr>-Server and <abbr title="Domain Name System">DNS</abbr>-Forwarder for <abbr title="Network Address Translation">NAT</abbr> firewalls'));

		s = m.section(form.TypedSection, 'dnsmasq', _('Server Settings'));
		s.anonymous = true;
		s.addremove = false;
		s.tab('general', _('General Settings'));
		s.tab('files', _('Resolv and Hosts Files'));
		s.tab('tftp', _('TFTP Settings'));
		s.tab('advanced', _('Advanced Settings'));
		s.tab('leases', _('Static Leases'));

		var opt = function(tab, cls, name, title, descr, props) {
			var x = s.taboption(tab, cls, name, title, descr);
			Object.assign(x, props || {});
			return x;
		};
		opt('general', form.Flag, 'domainneeded', _('Domain required'), _("Don't forward DNS-Requests without DNS-Name"));
		opt('general', form.Flag, 'authoritative', _('Authoritative'), _('This is the only DHCP in the local network'));
		opt('general', form.Flag, 'dns_redirect', _('DNS Redirect'), _('Redirect client DNS to dnsmasq'));
		opt('general', form.Value, 'local', _('Local server'), _('Local domain specification. Names matching this domain are never forwarded and are resolved from DHCP or hosts files only'));
		opt('general', form.Value, 'domain', _('Local domain'), _('Local domain suffix appended to DHCP names and hosts file entries'));
		opt('general', form.Flag, 'logqueries', _('Log queries'), _('Write received DNS requests to syslog'), { optional: true });
		opt('general', form.DynamicList, 'server', _('DNS forwardings'), _('List of DNS servers to forward requests to'),
			{ optional: true, placeholder: '/example.org/10.1.2.3', validate: function(sid, v) { return validateServer(v); } });
		opt('general', form.DynamicList, 'address', _('Addresses'), _('List of domains to force to an IP address.'),
			{ optional: true, placeholder: '/router.local/192.168.0.1' });
		opt('general', form.Flag, 'rebind_protection', _('Rebind protection'), _('Discard upstream RFC1918 responses'), { rmempty: false });
		o = opt('general', form.Flag, 'rebind_localhost', _('Allow localhost'), _('Allow upstream responses in the 127.0.0.0/8 range, e.g. for RBL services'));
		o.depends('rebind_protection', '1');
		o = opt('general', form.DynamicList, 'rebind_domain', _('Domain whitelist'), _('List of domains to allow RFC1918 responses for'),
			{ optional: true, placeholder: 'ihost.netflix.com', validate: function(sid, v) { return validateDomainList(v); } });
		o.depends('rebind_protection', '1');
		opt('general', form.Flag, 'localservice', _('Local Service Only'), _('Limit DNS service to subnets interfaces on which we are serving DNS.'), { rmempty: false });
		o = opt('general', form.Flag, 'nonwildcard', _('Non-wildcard'), _('Bind dynamically to interfaces rather than wildcard address (recommended as linux default)'));
		o.default = o.enabled;
		opt('general', form.DynamicList, 'interface', _('Listen Interfaces'), _('Limit listening to these interfaces, and loopback.'), { optional: true });
		opt('general', form.DynamicList, 'notinterface', _('Exclude interfaces'), _('Prevent listening on these interfaces.'), { optional: true });

		opt('files', form.Flag, 'readethers', _('Use <code>/etc/ethers</code>'), _('Read <code>/etc/ethers</code> to configure the DHCP-Server'));
		opt('files', form.Value, 'leasefile', _('Leasefile'), _('file where given DHCP-leases will be stored'));
		opt('files', form.Flag, 'noresolv', _('Ignore resolve file'), null, { optional: true });
		o = opt('files', form.Value, 'resolvfile', _('Resolve file'), _('local DNS file'), { optional: true, placeholder: '/tmp/resolv.conf.d/resolv.conf.auto' });
		o.depends('noresolv', '0');
		opt('files', form.Flag, 'nohosts', _('Ignore <code>/etc/hosts</code>'), null, { optional: true });
		opt('files', form.DynamicList, 'addnhosts', _('Additional Hosts files'), null, { optional: true });

		opt('advanced', form.Flag, 'filter_aaaa', _('Disable IPv6 DNS forwards'), _('Filter IPv6(AAAA) DNS Query Name Resolve'), { optional: true });
		opt('advanced', form.Flag, 'quietdhcp', _('Suppress logging'), _('Suppress logging of the routine operation of these protocols'), { optional: true });
		opt('advanced', form.Flag, 'sequential_ip', _('Allocate IP sequentially'), _('Allocate IP addresses sequentially, starting from the lowest available address'), { optional: true });
		o = opt('advanced', form.Flag, 'boguspriv', _('Filter private'), _('Do not forward reverse lookups for local networks'));
		o.default = o.enabled;
		opt('advanced', form.Flag, 'filterwin2k', _('Filter useless'), _('Do not forward requests that cannot be answered by public name servers'));
		opt('advanced', form.Flag, 'localise_queries', _('Localise queries'), _('Localise hostname depending on the requesting subnet if multiple IPs are available'));
		if (L.hasSystemFeature('dnsmasq', 'dnssec')) {
			opt('advanced', form.Flag, 'dnssec', _('DNSSEC'), null, { optional: true });
			o = opt('advanced', form.Flag, 'dnsseccheckunsigned', _('DNSSEC check unsigned'),
				_('Requires upstream supports DNSSEC; verify unsigned domain responses really come from unsigned domains'), { optional: true });
			o.default = o.enabled;
		}
		opt('advanced', form.Flag, 'expandhosts', _('Expand hosts'), _('Add local domain suffix to names served from hosts files'));
		opt('advanced', form.Flag, 'nonegcache', _('No negative cache'), _('Do not cache negative replies, e.g. for not existing domains'));
		opt('advanced', form.Value, 'serversfile', _('Additional servers file'),
			_("This file may contain lines like 'server=/domain/1.2.3.4' or 'server=1.2.3.4' for domain-specific or full upstream DNS servers."));
		opt('advanced', form.Flag, 'strictorder', _('Strict order'), _('DNS servers will be queried in the order of the resolvfile'), { optional: true });
		opt('advanced', form.Flag, 'allservers', _('All Servers'), _('Query all available upstream DNS servers'), { optional: true });
		opt('advanced', form.DynamicList, 'bogusnxdomain', _('Bogus NX Domain Override'), _('List of hosts that supply bogus NX domain results'),
			{ optional: true, placeholder: '67.215.65.132' });
		opt('advanced', form.Value, 'port', _('DNS server port'), _('Listening port for inbound DNS queries'), { optional: true, datatype: 'port', placeholder: '53' });
		opt('advanced', form.Value, 'queryport', _('DNS query port'), _('Fixed source port for outbound DNS queries'), { optional: true, datatype: 'port', placeholder: _('any') });
		opt('advanced', form.Value, 'dhcpleasemax', _('Max. DHCP leases'), _('Maximum allowed number of active DHCP leases'), { optional: true, datatype: 'uinteger', placeholder: _('unlimited') });
		opt('advanced', form.Value, 'ednspacket_max', _('Max. EDNS0 packet size'), _('Maximum allowed size of EDNS.0 UDP packets'), { optional: true, datatype: 'uinteger', placeholder: '1280' });
		opt('advanced', form.Value, 'dnsforwardmax', _('Max. concurrent queries'), _('Maximum allowed number of concurrent DNS queries'), { optional: true, datatype: 'uinteger', placeholder: '150' });
		opt('advanced', form.Value, 'cachesize', _('Size of DNS query cache'), _('Number of cached DNS entries (max is 10000, 0 is no caching)'), { optional: true, datatype: 'range(0,10000)', placeholder: '150' });
		opt('advanced', form.Value, 'mini_ttl', _('Minimum TTL to send to clients'), _('Modify DNS entries minimum TTL (max is 86400, 0 is no modify)'), { optional: true, datatype: 'range(0,86400)', placeholder: '0' });

		opt('tftp', form.Flag, 'enable_tftp', _('Enable TFTP server'), null, { optional: true });
		o = opt('tftp', form.Value, 'tftp_root', _('TFTP server root'), _('Root directory for files served via TFTP'), { optional: true, placeholder: '/' });
		o.depends('enable_tftp', '1');
		o = opt('tftp', form.Value, 'dhcp_boot', _('Network boot image'), _('Filename of the boot image advertised to clients'), { optional: true, placeholder: 'pxelinux.0' });
		o.depends('enable_tftp', '1');

		/* static leases */
		o = s.taboption('leases', form.SectionValue, '__leases__', form.GridSection, 'host', null,
			_('Static leases are used to assign fixed IP addresses and symbolic hostnames to DHCP clients. They are also required for non-dynamic interface configurations where only hosts with a corresponding lease are served.') + '<br />' +
			_('Use the <em>Add</em> Button to add a new lease entry. The <em>MAC address</em> identifies the host, the <em>IPv4 address</em> specifies the fixed address to use, and the <em>Hostname</em> is assigned as a symbolic name to the requesting host. The optional <em>Lease time</em> can be used to set non-standard host-specific lease time, e.g. 12h, 3d or infinite.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.nodescriptions = true;

		var leaseOf = function(sid, opt) { return L.cfg.get('dhcp', sid, opt); };
		var sameNet = function(a, b) {
			var x = ip4num(a), y = ip4num(b);
			return x != null && y != null && pools.some(function(p) { return ((x & p[1]) >>> 0) === ((y & p[1]) >>> 0); });
		};

		o = ss.option(form.Value, 'name', _('Hostname'));
		o.validate = function(sid, v) { return validateHostname(v); };
		o.rmempty = true;
		o.write = function(sid, v) { L.cfg.set('dhcp', sid, 'name', v); L.cfg.set('dhcp', sid, 'dns', '1'); };
		o.remove = function(sid) { L.cfg.unset('dhcp', sid, 'name'); L.cfg.unset('dhcp', sid, 'dns'); };

		var macOpt = o = ss.option(form.Value, 'mac', _('<abbr title="Media Access Control">MAC</abbr>-Address'));
		o.datatype = 'list(macaddr)';
		o.rmempty = true;
		Object.keys(hostsData).forEach(function(mac) {
			var h = hostsData[mac];
			var label = h.name || L.toArray(h.ipaddrs || h.ipv4)[0];
			o.value(mac.toUpperCase(), label ? '%h (%h)'.format(mac.toUpperCase(), label) : '%h'.format(mac.toUpperCase()));
		});
		o.cfgvalue = function(sid) {
			var v = leaseOf(sid, 'mac');
			if (v == null) return null;
			return L.toArray(v).map(function(x) {
				return String(x).split(/[:-]/).map(function(b) { return ('0' + b).slice(-2).toUpperCase(); }).join(':');
			}).join(' ');
		};
		o.validate = function(sid, v) {
			if (v == null || v === '') return true;
			var ip = this.section.children.filter(function(c) { return c.option === 'ip'; })[0];
			var myip = ip ? ip.formvalue(sid) : leaseOf(sid, 'ip');
			var macs = String(v).toUpperCase().split(/\s+/);
			var clash = null;
			L.cfg.sections('dhcp', 'host', function(h) {
				if (h['.name'] === sid || clash) return;
				var other = L.toArray(h.mac).join(' ').toUpperCase().split(/\s+/);
				macs.forEach(function(mc) { if (other.indexOf(mc) >= 0 && sameNet(h.ip, myip)) clash = mc; });
			});
			if (clash) return _('The MAC address %h is already used by another static lease in the same DHCP pool').format(clash);
			return true;
		};

		o = ss.option(form.Value, 'ip', _('<abbr title="Internet Protocol Version 4">IPv4</abbr>-Address'));
		o.datatype = 'or(ip4addr,"ignore")';
		o.rmempty = true;
		var ips = [];
		Object.keys(hostsData).forEach(function(mac) {
			var h = hostsData[mac];
			L.toArray(h.ipaddrs || h.ipv4).forEach(function(ip) { ips.push([ip, h.name]); });
		});
		ips.sort(function(a, b) { return (ip4num(a[0]) || 0) - (ip4num(b[0]) || 0); }).forEach(function(e) {
			o.value(e[0], e[1] ? '%h (%h)'.format(e[0], e[1]) : '%h'.format(e[0]));
		});
		o.validate = function(sid, v) {
			var sec = this.section;
			var get = function(n) { var c = sec.children.filter(function(x) { return x.option === n; })[0]; return c ? c.formvalue(sid) : leaseOf(sid, n); };
			var mac = get('mac'), name = get('name');
			if ((mac == null || mac === '') && (name == null || name === '')) return _('One of hostname or mac address must be specified!');
			if (v == null || v === '' || v === 'ignore') return true;
			var used = L.cfg.sections('dhcp', 'host').some(function(h) { return h['.name'] !== sid && h.ip === v; });
			if (used) return _('The IP address %h is already used by another static lease').format(v);
			var x = ip4num(v);
			if (!pools.some(function(p) { return ((x & p[1]) >>> 0) === p[0]; })) return _('The IP address is outside of any DHCP pool address range');
			return true;
		};

		ss.option(form.Value, 'leasetime', _('Lease time')).rmempty = true;

		o = ss.option(form.Value, 'duid', _('<abbr title="The DHCP Unique Identifier">DUID</abbr>'));
		o.datatype = 'and(rangelength(20,36),hexstring)';
		o.rmempty = true;
		Object.keys(duids).forEach(function(d) {
			var h = duids[d] || {};
			o.value(d, '%h (%h)'.format(d, h.hostname || h.macaddr || h.ip6addr || '?'));
		});
		o = ss.option(form.Value, 'hostid', _('<abbr title="Internet Protocol Version 6">IPv6</abbr>-Suffix (hex)'));
		o.rmempty = true;
		void macOpt;

		/* active leases */
		var table = function(cols) {
			return E('table', { 'class': 'table lases' }, [
				E('thead', {}, E('tr', { 'class': 'tr table-titles' }, cols.map(function(c) { return E('th', { 'class': 'th' }, c); }))),
				E('tbody', {}, E('tr', {}, E('td', { 'colspan': cols.length }, E('em', {}, _('Collecting data...')))))
			]);
		};
		var t4 = table([_('Hostname'), _('IPv4 address'), _('MAC address'), _('Lease time remaining')]);
		var v6 = L.hasSystemFeature('dnsmasq', 'dhcpv6') || L.hasSystemFeature('cdhcpd');
		var t6 = v6 ? table([_('Host'), _('IPv6 address'), _('DUID'), _('Lease time remaining')]) : null;
		o = s.taboption('leases', form.DummyValue, '_active');
		o.render = function() {
			return E('div', { 'class': 'cfb-section' }, [
				E('h3', {}, _('Active DHCP Leases')), t4,
				t6 ? E('h3', {}, _('Active DHCPv6 Leases')) : null, t6
			]);
		};

		return m.render().then(function(node) {
			var poll = function() { return self.pollLeases(t4, t6, hostsData, duids); };
			L.Poll.add(poll);
			poll();
			return node;
		});
	}
});
