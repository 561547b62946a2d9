'use strict';
'require form';
'require network';
'require tools.proto as proto';
// 464XLAT (CLAT).
network.registerPatternVirtual(/^464-.+$/);
network.registerErrorCode('CLAT_CONFIG_FAILED', _('CLAT configuration failed'));

return network.registerProtocol('464xlat', {
	getI18n: function() { return _('464XLAT (CLAT)'); },
	getVpkgPackage: function() { return '464xlat'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() { return this._dump().l3_device || '464-' + this.sid; },
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'ip6prefix', _('NAT64 Prefix'), _('Leave empty to autodetect'));
		o.datatype = 'cidr6';

		proto.tunlinkOption(s);
		proto.tunnelOptions(s, false);
	}
});
