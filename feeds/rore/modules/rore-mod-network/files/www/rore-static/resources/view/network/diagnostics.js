'use strict';
'require fs';
'require ui';
/*
 * Network utilities: ping, traceroute and name lookups of a host typed by
 * the operator. The host is the command's last argument, never an option
 * (a leading "-" is refused), and the output is shown as text.
 */

var DEFAULT_HOST = 'corvane.org';

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

return L.view.extend({
	handleSaveApply: null,
	handleSave: null,
	handleReset: null,

	load: function() {
		var stat = function(p) { return L.resolveDefault(fs.stat(p), null); };
		return Promise.all([
			stat('/bin/ping6'), stat('/usr/bin/ping6'), stat('/bin/traceroute6'), stat('/usr/bin/traceroute6'),
			L.resolveDefault(L.cfg.load(['rore']), null)
		]);
	},

	/* Runs one tool; the buttons stay disabled while it runs. */
	run: function(cmd, args, host) {
		var out = document.querySelector('.command-output');
		var buttons = document.querySelectorAll('.diag-action');
		host = String(host || '').trim();
		if (host === '' || host.charAt(0) === '-') {
			ui.addNotification(null, E('p', {}, [ T(_('Invalid host name: %s').format(host)) ]), 'error');
			return Promise.resolve();
		}
		buttons.forEach(function(b) { b.disabled = true; });
		return fs.exec(cmd, args.concat([host])).then(function(r) {
			out.style.display = '';
			L.dom.content(out.querySelector('pre'), [ T(r.stdout), T(r.stderr) ]);
		}).catch(function(e) {
			ui.addNotification(null, E('p', {}, [ T(e.message) ]), 'error');
		}).then(function() {
			buttons.forEach(function(b) { b.disabled = false; });
		});
	},

	render: function(res) {
		var self = this;
		var has6ping = !!(res[0] || res[1]), has6trace = !!(res[2] || res[3]);
		var diag = function(o) { return L.cfg.get('rore', 'diag', o) || DEFAULT_HOST; };
		var timeout = +L.env.rpctimeout > 0 ? Math.floor(+L.env.rpctimeout) : 20;
		var tools = [
			['ping', _('Ping'), has6ping,
				{ 4: ['ping', ['-4', '-c', '5', '-W', '1']], 6: ['ping6', ['-6', '-c', '5']] }],
			['route', _('Traceroute'), has6trace,
				{ 4: ['traceroute', ['-4', '-q', '1', '-w', '1', '-n', '-m', String(timeout)]], 6: ['traceroute6', ['-q', '1', '-w', '2', '-n']] }],
			['dns', _('Nslookup'), false, { 4: ['nslookup', []] }]
		];
		var cells = tools.map(function(t) {
			var input = E('input', { 'type': 'text', 'class': 'cfb-input-text', 'id': 'diag-' + t[0], 'aria-label': t[1], 'value': diag(t[0]) });
			var btn = function(fam, label) {
				return E('button', { 'class': 'cfb-button cfb-button-action diag-action', 'data-family': fam,
					'click': function() { return self.run(t[3][fam][0], t[3][fam][1], input.value); } }, label);
			};
			var actions = t[2] ? [ btn(4, '%s %s'.format(_('IPv4'), t[1])), ' ', btn(6, '%s %s'.format(_('IPv6'), t[1])) ] : [ btn(4, t[1]) ];
			return E('td', { 'class': 'td left' }, [ input, ' ' ].concat(actions));
		});
		return E('div', { 'class': 'cfb-map' }, [
			E('h2', {}, _('Network Utilities')),
			E('table', { 'class': 'table' }, E('tr', { 'class': 'tr' }, cells)),
			E('div', { 'class': 'command-output', 'style': 'display:none' }, E('pre', {}))
		]);
	}
});
