'use strict';
'require form';
'require network';
'require tools.widgets as widgets';
/*
 * Static IPv4 and IPv6 routes of the `network` package.
 */

return L.view.extend({
	load: function() { return network.getDevices(); },

	render: function(devices) {
		var m, s, o;
		m = new form.Map('network', _('Routes'), _('Routes specify over which interface and gateway a certain host or network can be reached.'));
		m.tabbed = true;

		[['route', _('Static IPv4 Routes'), 4], ['route6', _('Static IPv6 Routes'), 6]].forEach(function(r) {
			var v6 = r[2] === 6, family = v6 ? 'ip6addr' : 'ip4addr';
			s = m.section(form.GridSection, r[0], r[1]);
			s.anonymous = true;
			s.addremove = true;
			s.sortable = true;
			s.nodescriptions = true;
			s.tab('general', _('General Settings'));
			s.tab('advanced', _('Advanced Settings'));

			o = s.taboption('general', widgets.NetworkSelect, 'interface', _('Interface'));
			o.rmempty = false;
			o.nocreate = true;

			o = s.taboption('general', form.Flag, 'disabled', _('Disable'), _('Disable this route'));
			o.rmempty = true;

			o = s.taboption('general', form.Value, 'target', _('Target'), v6 ? _('IPv6-Address or Network (CIDR)') : _('Host-<abbr title="Internet Protocol Address">IP</abbr> or Network'));
			o.datatype = family;
			o.rmempty = false;

			if (!v6) {
				o = s.taboption('general', form.Value, 'netmask', _('<abbr title="Internet Protocol Version 4">IPv4</abbr>-Netmask'), _('if target is a network'));
				o.placeholder = '255.255.255.255';
				o.datatype = 'ip4addr';
				o.rmempty = true;
			}

			o = s.taboption('general', form.Value, 'gateway', v6 ? _('<abbr title="Internet Protocol Version 6">IPv6</abbr>-Gateway') : _('<abbr title="Internet Protocol Version 4">IPv4</abbr>-Gateway'));
			o.datatype = family;
			o.rmempty = true;

			o = s.taboption('advanced', form.Value, 'metric', _('Metric'));
			o.placeholder = '0';
			o.datatype = v6 ? 'range(0,65535)' : 'range(0,255)';
			o.rmempty = true;
			o.textvalue = function(sid) { return this.cfgvalue(sid) || '0'; };

			o = s.taboption('advanced', form.Value, 'mtu', _('MTU'));
			o.placeholder = '1500';
			o.datatype = 'range(64,9000)';
			o.modalonly = true;

			o = s.taboption('advanced', form.ListValue, 'type', _('Route type'));
			o.value('', 'unicast');
			['local', 'broadcast', 'multicast', 'unreachable', 'prohibit', 'blackhole', 'anycast'].forEach(function(t) { o.value(t); });
			o.modalonly = true;

			o = s.taboption('advanced', form.Value, 'table', _('Route table'));
			o.value('local', 'local (255)');
			o.value('main', 'main (254)');
			o.value('default', 'default (253)');
			o.rmempty = true;
			o.modalonly = true;
			o.cfgvalue = function(sid) { return this.map.data.get(this.config, sid, 'table') || 'main'; };
			/* "main" is what an unset table means: it is not written */
			o.write = function(sid, v) {
				if (v === 'main' && this.map.data.get(this.config, sid, 'table') == null) return;
				return this.map.data.set(this.config, sid, 'table', v);
			};

			o = s.taboption('advanced', form.Value, 'source', _('Source Address'));
			o.placeholder = _('automatic');
			o.datatype = family;
			o.modalonly = true;
			devices.forEach(function(d) {
				L.toArray(v6 ? (d.getIP6Addrs ? d.getIP6Addrs() : []) : d.getIPAddrs()).forEach(function(a) {
					var addr = String(a && a.address != null ? a.address : a).split('/')[0];
					if (addr && (addr.indexOf(':') >= 0) === v6) o.value(addr);
				});
			});

			o = s.taboption('advanced', form.Flag, 'onlink', _('On-Link route'));
			o.rmempty = true;
		});

		return m.render();
	}
});
