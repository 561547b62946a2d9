'use strict';
'require form';
'require network';
'require tools.proto as proto';
// PPPoE.
network.registerPatternVirtual(/^pppoe-.+$/);

return network.registerProtocol('pppoe', {
	getI18n: function() { return _('PPPoE'); },
	getVpkgPackage: function() { return 'ppp-mod-pppoe'; },
	getIfname: function() {
		return this._dump().l3_device || 'pppoe-' + this.sid;
	},

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'ac', _('Access Concentrator'), _('Leave empty to autodetect'));
		o.placeholder = _('auto');
		o = s.taboption('general', form.Value, 'service', _('Service Name'), _('Leave empty to autodetect'));
		o.placeholder = _('auto');
		o = s.taboption('advanced', form.Value, 'host_uniq', _('Host-Uniq tag content'), _('Raw hex-encoded bytes. Leave empty unless your ISP require this'));
		o.placeholder = _('auto');
		o.datatype = 'hexstring';
		proto.pppOptions(s, { keepalive: true, demand: true });
	}
});
