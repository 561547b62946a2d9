'use strict';
'require form';
'require network';
'require tools.proto as proto';
// PPPoATM.
network.registerPatternVirtual(/^pppoa-.+$/);

return network.registerProtocol('pppoa', {
	getI18n: function() { return _('PPPoATM'); },
	getVpkgPackage: function() { return 'ppp-mod-pppoa'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() {
		return this._dump().l3_device || 'pppoa-' + this.sid;
	},
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.ListValue, 'encaps', _('PPPoA Encapsulation'));
		o.value('vc', 'VC-Mux');
		o.value('llc', 'LLC');
		o = s.taboption('general', form.Value, 'atmdev', _('ATM device number'));
		o.default = '0';
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'vci', _('ATM Virtual Channel Identifier (VCI)'));
		o.default = '35';
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'vpi', _('ATM Virtual Path Identifier (VPI)'));
		o.default = '8';
		o.datatype = 'uinteger';
		proto.pppOptions(s, { keepalive: true, demand: true });
	}
});
