'use strict';
'require form';
'require network';
'require fs';
// DHCP client.
return network.registerProtocol('dhcp', {
	getI18n: function() { return _('DHCP client'); },

	renderFormOptions: function(s) {
		var o = s.taboption('general', form.Value, 'hostname', _('Hostname to send when requesting DHCP'));
		o.default = '';
		o.value('', _('Send the hostname of this device'));
		o.value('*', _('Do not send a hostname'));
		o.datatype = 'or(hostname, "*")';
		o.load = function(section_id) {
			var self = this;
			return L.resolveDefault(fs.trimmed('/proc/sys/kernel/hostname'), '').then(function(name) {
				self.placeholder = name;
				return form.Value.prototype.load.call(self, section_id);
			});
		};

		o = s.taboption('advanced', form.Flag, 'broadcast', _('Use broadcast flag'), _('Required for certain ISPs, e.g. Charter with DOCSIS 3'));
		o.default = o.disabled;

		o = s.taboption('advanced', form.Value, 'clientid', _('Client ID to send when requesting DHCP'));
		o.datatype = 'hexstring';

		s.taboption('advanced', form.Value, 'vendorid', _('Vendor Class to send when requesting DHCP'));
	}
});
