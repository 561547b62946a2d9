'use strict';
'require form';
'require network';
// DHCPv6 client.
return network.registerProtocol('dhcpv6', {
	getI18n: function() { return _('DHCPv6 client'); },
	getVpkgPackage: function() { return 'rozud6a'; },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.ListValue, 'reqaddress', _('Request IPv6-address'));
		o.value('try');
		o.value('force');
		o.value('none', _('disabled'));
		o.default = 'try';

		o = s.taboption('general', form.Value, 'reqprefix', _('Request IPv6-prefix of length'));
		o.value('auto', _('Automatic'));
		o.value('no', _('disabled'));
		['48', '52', '56', '60', '64'].forEach(function(n) { o.value(n, n); });
		o.default = 'auto';

		o = s.taboption('advanced', form.Value, 'clientid', _('Client ID to send when requesting DHCP'));
		o.datatype = 'hexstring';
	}
});
