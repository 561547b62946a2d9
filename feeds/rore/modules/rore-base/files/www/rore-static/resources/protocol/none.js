'use strict';
'require network';
// An interface the network daemon leaves alone.
return network.registerProtocol('none', {
	getI18n: function() { return _('Unmanaged'); }
});
