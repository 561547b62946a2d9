'use strict';
'require form';
'require network';
'require tools.proto as proto';
// L2TP.
network.registerPatternVirtual(/^l2tp-.+$/);

return network.registerProtocol('l2tp', {
	getI18n: function() { return _('L2TP'); },
	getVpkgPackage: function() { return 'xl2tpd'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() {
		return this._dump().l3_device || 'l2tp-' + this.sid;
	},
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'server', _('L2TP Server'));
		o.datatype = 'or(host(1), hostport(1))';
		proto.pppOptions(s, { keepalive: false, demand: false });
	}
});
