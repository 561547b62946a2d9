'use strict';
'require form';
'require network';
'require tools.proto as proto';
// Dual-Stack Lite (RFC6333).
network.registerPatternVirtual(/^ds-.+$/);
network.registerErrorCode('AFTR_DNS_FAIL', _('Unable to resolve AFTR host name'));

return network.registerProtocol('dslite', {
	getI18n: function() { return _('Dual-Stack Lite (RFC6333)'); },
	getVpkgPackage: function() { return 'ds-lite'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() { return this._dump().l3_device || 'ds-' + this.sid; },
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'peeraddr', _('DS-Lite AFTR address'));
		o.datatype = 'or(hostname,ip6addr("nomask"))';
		o.rmempty = false;

		o = s.taboption('general', form.Value, 'ip6addr', _('Local IPv6 address'), _('Leave empty to use the current WAN address'));
		o.datatype = 'ip6addr("nomask")';
		proto.wanAddress(true).then(function(a) { if (a) o.placeholder = a; });

		proto.tunlinkOption(s);

		o = s.taboption('advanced', form.ListValue, 'encaplimit', _('Encapsulation limit'));
		o.rmempty = false;
		o.default = 'ignore';
		o.datatype = 'or("ignore",range(0,255))';
		o.value('ignore', _('ignore'));
		for (var i = 0; i < 256; i++) o.value(String(i), String(i));

		proto.tunnelOptions(s, false);
	}
});
