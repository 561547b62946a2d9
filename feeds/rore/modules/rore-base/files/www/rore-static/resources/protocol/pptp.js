'use strict';
'require form';
'require network';
'require tools.proto as proto';
// PPtP.
network.registerPatternVirtual(/^pptp-.+$/);

return network.registerProtocol('pptp', {
	getI18n: function() { return _('PPtP'); },
	getVpkgPackage: function() { return 'ppp-mod-pptp'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() {
		return this._dump().l3_device || 'pptp-' + this.sid;
	},
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'server', _('VPN Server'));
		o.datatype = 'host(0)';
		proto.pppOptions(s, { keepalive: true, demand: true });
	}
});
