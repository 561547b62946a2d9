'use strict';
'require form';
'require network';
'require tools.proto as proto';
// IPv6-over-IPv4 (6to4).
network.registerPatternVirtual(/^6to4-.+$/);

return network.registerProtocol('6to4', {
	getI18n: function() { return _('IPv6-over-IPv4 (6to4)'); },
	getVpkgPackage: function() { return '6rd'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() { return this._dump().l3_device || '6to4-' + this.sid; },
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'ipaddr', _('Local IPv4 address'), _('Leave empty to use the current WAN address'));
		o.datatype = 'ip4addr("nomask")';
		proto.wanAddress(false).then(function(a) { if (a) o.placeholder = a; });

		proto.tunnelOptions(s, false);
	}
});
