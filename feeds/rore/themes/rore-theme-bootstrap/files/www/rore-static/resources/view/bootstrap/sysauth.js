'use strict';
'require ui';
/*
 * The theme's login page: the page carries the login form in a hidden
 * section; it is shown as a modal dialog "Authorization Required". Enter in
 * either field or the button submits the form; the password field gets the
 * focus.
 */

return L.view.extend({
	render: function() {
		var form = document.querySelector('form input[name="rore_password"]');
		form = form ? form.form : document.querySelector('form');
		if (!form) return null;
		var holder = form.closest('section') || form;
		var btn = holder.querySelector('button') || document.querySelector('section button');
		var submit = function(ev) {
			if (ev) ev.preventDefault();
			if (btn) { btn.classList.add('spinning'); btn.disabled = true; }
			form.submit();
		};
		Array.prototype.forEach.call(form.querySelectorAll('input[type="text"], input[type="password"]'), function(i) {
			i.addEventListener('keydown', function(ev) { if (ev.key === 'Enter') submit(ev); });
		});
		if (btn) btn.addEventListener('click', submit);
		holder.removeAttribute('hidden');
		holder.style.display = '';
		ui.showModal(_('Authorization Required'), [ holder ], 'login');
		var pw = form.querySelector('input[name="rore_password"]');
		if (pw) pw.focus();
		return null;
	},

	addFooter: function() { return null; }
});
