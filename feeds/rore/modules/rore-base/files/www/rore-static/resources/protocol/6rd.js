'use strict';
'require form';
'require network';
'require tools.proto as proto';
// IPv6-over-IPv4 (6rd).
network.registerPatternVirtual(/^6rd-.+$/);

return network.registerProtocol('6rd', {
	getI18n: function() { return _('IPv6-over-IPv4 (6rd)'); },
	getVpkgPackage: function() { return '6rd'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() { return this._dump().l3_device || '6rd-' + this.sid; },
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'peeraddr', _('Remote IPv4 address'), _('This IPv4 address of the relay'));
		o.datatype = 'ip4addr("nomask")';
		o.rmempty = false;

		o = s.taboption('general', form.Value, 'ipaddr', _('Local IPv4 address'), _('Leave empty to use the current WAN address'));
		o.datatype = 'ip4addr("nomask")';
		proto.wanAddress(false).then(function(a) { if (a) o.placeholder = a; });

		o = s.taboption('general', form.Value, 'ip6prefix', _('IPv6 prefix'), _('The IPv6 prefix assigned to the provider, usually ends with <code>::</code>'));
		o.datatype = 'ip6addr';
		o.rmempty = false;

		o = s.taboption('general', form.Value, 'ip6prefixlen', _('IPv6 prefix length'), _('The length of the IPv6 prefix in bits'));
		o.placeholder = '16';
		o.datatype = 'range(0,128)';

		o = s.taboption('general', form.Value, 'ip4prefixlen', _('IPv4 prefix length'), _('The length of the IPv4 prefix in bits, the remainder is used in the IPv6 addresses.'));
		o.placeholder = '0';
		o.datatype = 'range(0,32)';

		proto.tunnelOptions(s, true);
	}
});
