'use strict';
'require form';
'require network';
'require tools.proto as proto';
// IPv6-in-IPv4 (RFC4213).
network.registerPatternVirtual(/^6in4-.+$/);

return network.registerProtocol('6in4', {
	getI18n: function() { return _('IPv6-in-IPv4 (RFC4213)'); },
	getVpkgPackage: function() { return '6in4'; },
	isFloating: function() { return true; },
	isVirtual: function() { return true; },
	getIfname: function() { return this._dump().l3_device || '6in4-' + this.sid; },
	getDevices: function() { return null; },
	containsDevice: function(ifname) { return network.getIfnameOf(ifname) === this.getIfname(); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'ipaddr', _('Local IPv4 address'), _('Leave empty to use the current WAN address'));
		o.datatype = 'ip4addr("nomask")';
		proto.wanAddress(false).then(function(a) { if (a) o.placeholder = a; });

		o = s.taboption('general', form.Value, 'peeraddr', _('Remote IPv4 address'), _('This is usually the address of the nearest PoP operated by the tunnel broker'));
		o.datatype = 'ip4addr("nomask")';
		o.rmempty = false;

		o = s.taboption('general', form.Value, 'ip6addr', _('Local IPv6 address'), _('This is the local endpoint address assigned by the tunnel broker, it usually ends with <code>...:2/64</code>'));
		o.datatype = 'cidr6';

		o = s.taboption('general', form.DynamicList, 'ip6prefix', _('IPv6 routed prefix'), _('This is the prefix routed to you by the tunnel broker for use by clients'));
		o.datatype = 'cidr6';

		var broker = 'Tunnel broker';
		var upd = s.taboption('general', form.Flag, '_update', _('Dynamic tunnel'), _('Update the tunnel endpoint at the tunnel broker whenever the local address changes.'));
		upd.cfgvalue = function(sid) { return /^[0-9]+$/.test(L.cfg.get('network', sid, 'tunnelid') || '') ? '1' : '0'; };
		upd.write = upd.remove = function() {};

		o = s.taboption('general', form.Value, 'tunnelid', _('Tunnel ID'));
		o.datatype = 'uinteger';
		o.depends('_update', '1');

		o = s.taboption('general', form.Value, 'username', broker + ' ' + _('username'), _('This is the plain username for logging into the account'));
		o.depends('_update', '1');
		o.validate = function(section_id, value) {
			if (/^[a-fA-F0-9]{32}$/.test(value))
				return broker + ' ' + _('endpoint update configuration changed, you must now use the plain username instead of the user ID!');
			return true;
		};

		o = s.taboption('general', form.Value, 'password', broker + ' ' + _('password'),
			_('This is either the "Update Key" configured for the tunnel or the account password if no update key has been configured'));
		o.password = true;
		o.depends('_update', '1');

		proto.tunnelOptions(s, true);
	}
});
