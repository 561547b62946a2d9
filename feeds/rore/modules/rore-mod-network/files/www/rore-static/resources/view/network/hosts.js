'use strict';
'require form';
'require network';
'require validation';
/*
 * Host names of the `dhcp` package (`domain` sections): a name and the
 * address it resolves to.
 */

return L.view.extend({
	load: function() { return network.getHostHints(); },

	render: function(hosts) {
		var m, s, o;
		m = new form.Map('dhcp', _('Hostnames'));
		s = m.section(form.GridSection, 'domain', _('Host entries'));
		s.addremove = true;
		s.anonymous = true;
		s.sortable = true;

		o = s.option(form.Value, 'name', _('Hostname'));
		o.datatype = 'hostname';
		o.rmempty = true;

		o = s.option(form.Value, 'ip', _('IP address'));
		o.datatype = 'ipaddr';
		o.rmempty = true;
		var list = [];
		Object.keys(hosts.hosts || {}).forEach(function(mac) {
			var h = hosts.hosts[mac];
			L.toArray(h.ipaddrs || h.ipv4).forEach(function(ip) { list.push([ip, h.name || mac]); });
		});
		var key = function(ip) { var p = validation.parseIPv4(ip); return p ? p.reduce(function(a, b) { return a * 256 + b; }, 0) : 0; };
		list.sort(function(a, b) { return key(a[0]) - key(b[0]); }).forEach(function(e) {
			o.value(e[0], '%h (%h)'.format(e[0], e[1]));
		});

		return m.render();
	}
});
