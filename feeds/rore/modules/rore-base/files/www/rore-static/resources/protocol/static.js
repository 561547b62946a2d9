'use strict';
'require form';
'require network';
'require validation';
// Static addresses.

var cidrForm = /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\/([0-9]{1,2}|[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)$/;

/* The broadcast address of the first subnet: the first address with the
 * netmask when there is one, else the first entry holding '/'. */
function broadcastOf(addrs, netmask) {
	addrs = L.toArray(addrs);
	var subnet = null;
	if (netmask && addrs.length) subnet = addrs[0].split('/')[0] + '/' + netmask;
	else subnet = addrs.filter(function(a) { return a.indexOf('/') >= 0; })[0] || null;
	if (!subnet) return null;
	var parts = subnet.split('/');
	var mask = /^[0-9]+$/.test(parts[1]) ? network.prefixToMask(+parts[1]) : parts[1];
	var a = validation.parseIPv4(parts[0]), m = validation.parseIPv4(mask || '');
	if (!a || !m) return null;
	return a.map(function(b, i) { return b | (~m[i] & 255); }).join('.');
}

return network.registerProtocol('static', {
	getI18n: function() { return _('Static address'); },

	broadcastOf: broadcastOf,

	renderFormOptions: function(s) {
		var sid = s.section;
		var stored = L.cfg.get('network', sid, 'ipaddr');
		var list = Array.isArray(stored) || (typeof stored === 'string' && cidrForm.test(stored));
		var o, addr, mask, bcast;

		var updateBroadcast = function(section_id) {
			var av = addr.formvalue(section_id), mv = mask ? mask.formvalue(section_id) : null;
			var b = broadcastOf(av, mv);
			var el = bcast.getUIElement(section_id);
			if (el) el.setPlaceholder(b || '');
		};

		if (list) {
			addr = s.taboption('general', form.DynamicList, 'ipaddr', _('IPv4 address'));
			addr.datatype = 'or(cidr4,ipmask4)';
			addr.placeholder = _('Add IPv4 address…');
		}
		else {
			addr = s.taboption('general', form.Value, 'ipaddr', _('IPv4 address'));
			addr.datatype = 'ip4addr("nomask")';
			var render = addr.renderWidget;
			addr.renderWidget = function(section_id, idx, value) {
				var node = render.call(this, section_id, idx, value);
				node.appendChild(E('button', { 'class': 'cfb-button cfb-button-neutral', 'title': _('Switch to CIDR list notation'),
					'aria-label': _('Switch to CIDR list notation'), 'click': function(ev) {
						ev.preventDefault();
						return addr.switchToList(section_id);
					} }, '…'));
				return node;
			};
			/* the list form with "address/prefix" from the two fields */
			addr.switchToList = function(section_id) {
				if (!mask || !this.isValid(section_id)) return false;
				var mv = mask.formvalue(section_id), prefix = mv ? network.maskToPrefix(mv) : 32;
				if (prefix == null) return false;
				var av = this.formvalue(section_id);
				L.cfg.set('network', section_id, 'ipaddr', av ? ['%s/%d'.format(av, prefix)] : null);
				L.cfg.unset('network', section_id, 'netmask');
				return this.map.reset();
			};

			mask = s.taboption('general', form.Value, 'netmask', _('IPv4 netmask'));
			mask.datatype = 'ip4addr("nomask")';
			mask.value('255.255.255.0');
			mask.value('255.255.0.0');
			mask.value('255.0.0.0');
			mask.validate = function(section_id) { updateBroadcast(section_id); return true; };
		}
		var addrValidate = addr.validate;
		addr.validate = function(section_id, value) {
			if (bcast) updateBroadcast(section_id);
			return addrValidate ? addrValidate.call(this, section_id, value) : true;
		};

		o = s.taboption('general', form.Value, 'gateway', _('IPv4 gateway'));
		o.datatype = 'ip4addr("nomask")';
		network.getWANNetworks().then(function(wans) {
			if (wans.length === 1 && wans[0].getGatewayAddr())
				o.placeholder = '%s (%s)'.format(wans[0].getGatewayAddr(), wans[0].getName());
		}).catch(function() {});
		o.validate = function(section_id, value) {
			var own = L.toArray(L.cfg.get('network', section_id, 'ipaddr')).map(function(a) { return a.split('/')[0]; });
			if (own.indexOf(value) >= 0) return _('The gateway address must not be a local IP address');
			return true;
		};

		bcast = s.taboption('general', form.Value, 'broadcast', _('IPv4 broadcast'));
		bcast.datatype = 'ip4addr("nomask")';
		bcast.placeholder = broadcastOf(stored, L.cfg.get('network', sid, 'netmask'));

		o = s.taboption('general', form.DynamicList, 'ip6addr', _('IPv6 address'));
		o.datatype = 'ip6addr';
		o.placeholder = _('Add IPv6 address…');
		o.depends('ip6assign', '');

		o = s.taboption('general', form.Value, 'ip6gw', _('IPv6 gateway'));
		o.datatype = 'ip6addr("nomask")';
		o.depends('ip6assign', '');

		o = s.taboption('general', form.Value, 'ip6prefix', _('IPv6 routed prefix'), _('Public prefix routed to this device for distribution to clients.'));
		o.datatype = 'ip6addr';
		o.depends('ip6assign', '');
	}
});
