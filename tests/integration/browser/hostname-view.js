'use strict';
'require form';
// Test-only client view (installed by rore_apply_browser_test.py only): a
// form over the host name of the `system` package.
return L.view.extend({
	render: function() {
		var m = new form.Map('system', _('Host name'), _('The host name of the system package.'));
		var s = m.section(form.TypedSection, 'system');
		s.anonymous = true;
		var o = s.option(form.Value, 'hostname', _('Hostname'));
		o.datatype = 'hostname';
		o.rmempty = false;
		return m.render();
	}
});
