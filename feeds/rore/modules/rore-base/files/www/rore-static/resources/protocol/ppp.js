'use strict';
'require form';
'require network';
'require tools.proto as proto';
// PPP.
network.registerPatternVirtual(/^ppp-.+$/);

return network.registerProtocol('ppp', {
	getI18n: function() { return _('PPP'); },
	getVpkgPackage: function() { return 'ppp'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() {
		return this._dump().l3_device || 'ppp-' + this.sid;
	},
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, '_modem_device', _('Modem device'));
		o.cfgoption = 'device';
		o.rmempty = false;
		o.load = function(section_id) {
			var self = this;
			return proto.modemDevices().then(function(devs) {
				devs.forEach(function(d) { self.value(d, d); });
				return form.Value.prototype.load.call(self, section_id);
			});
		};
		proto.pppOptions(s, { keepalive: true, demand: true });
	}
});
