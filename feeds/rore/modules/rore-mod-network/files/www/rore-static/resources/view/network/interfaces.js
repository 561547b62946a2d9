'use strict';
'require form';
'require network';
'require firewall';
'require fs';
'require ui';
'require rpc';
'require tools.widgets as widgets';
'require tools.network as nettools';
/*
 * The interfaces page: converts configuration of the older layout (bridge
 * ports and devices in `ifname`) first, then lists the logical interfaces
 * with their live status, restarts and stops them, adds, edits and deletes
 * them together with their DHCP server section and firewall zone, and lists
 * the network devices and the global options.
 *
 * Everything that comes from the network or the daemons (names, addresses,
 * errors) is put into the page as text, never as markup.
 */

var callAdd = rpc.declare({ object: 'cfg', method: 'add', params: ['config', 'type', 'name', 'values'], expect: { section: '' }, reject: true });
var callSet = rpc.declare({ object: 'cfg', method: 'set', params: ['config', 'section', 'values'], reject: true });

/* CSS.escape, for browsers (and test DOMs) without it */
function cssEscape(s) {
	if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(s);
	return String(s).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, function(c) { return '\\' + c.charCodeAt(0).toString(16) + ' '; });
}

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

/* Abbreviations in labels and descriptions, with their expansions as
 * titles; `long` gives RA its ICMPv6 type. */
var ABBR = {
	DHCP: 'Dynamic Host Configuration Protocol', IPv4: 'Internet Protocol Version 4', NDP: 'Neighbour Discovery Protocol',
	NS: 'Neighbour Solicitation, Type 135', NA: 'Neighbour Advertisement, Type 136', SLAAC: 'Stateless Address Auto Config',
	MTU: 'Maximum Transmission Unit', RA: 'Router Advertisement'
};
function mk(text, long) {
	return String(text).replace(/\b(DHCP|IPv4|NDP|NS|NA|SLAAC|MTU|RA)\b/g, function(w) {
		var t = (w === 'RA' && long) ? _('Router Advertisement, ICMPv6 Type 134') : _(ABBR[w]);
		return '<abbr title="' + L.htmlEscape(t) + '">' + w + '</abbr>';
	});
}

/* A list whose choices carry a description each: a select (or checkboxes
 * when `multiple`) with the chosen choice's description below it. */
var RichListValue = form.ListValue.extend({
	value: function(key, label, descr) {
		form.ListValue.prototype.value.call(this, key, label);
		this.descriptions = this.descriptions || {};
		this.descriptions[String(key)] = descr;
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var self = this, descr = this.descriptions || {};
		if (this.multiple) {
			var labels = {};
			this.keylist.forEach(function(k, i) {
				labels[k] = E('span', {}, [ T(self.vallist[i]), E('div', { 'class': 'cfb-value-description' }, descr[k] || '') ]);
			});
			var o = Object.assign(this.widgetOptions(section_id), { sort: this.keylist, widget: 'checkbox', multiple: true, optional: true });
			var w = new ui.Select(L.toArray(cfgvalue), labels, o);
			var node = w.render();
			node.setAttribute('id', this.cfbid(section_id));
			return node;
		}
		var node2 = form.ListValue.prototype.renderWidget.call(this, section_id, option_index, cfgvalue);
		var sel = node2.querySelector('select');
		var show = E('div', { 'class': 'cfb-value-description cfb-choice-description' });
		var update = function() { L.dom.content(show, descr[sel.value] || ''); };
		sel.addEventListener('change', update);
		node2.appendChild(show);
		update();
		return node2;
	},

	/* Sets a choice's description (shown at once when it is chosen). */
	setDescription: function(root, section_id, key, text) {
		this.descriptions[key] = text;
		var sel = root && root.querySelector('select[id="%s"]'.format(cssEscape(this.cfbid(section_id))));
		var show = sel && sel.parentNode.querySelector('.cfb-choice-description');
		if (show && sel.value === key) L.dom.content(show, text);
	}
});

/* The master rule: with `master` on, or on an interface that is not
 * static, the `server` modes of RA and DHCPv6 cannot be chosen (a chosen
 * one becomes `hybrid`); the `hybrid` descriptions say what hybrid does.
 * `s` is the editor's section, `root` the drawn form. */
function applyMasterRule(root, s, master, isStatic) {
	if (!root) return;
	var opt = function(name) { return s.children.filter(function(c) { return c.option === '_dhcp_' + name; })[0]; };
	var select = function(o) { return o ? root.querySelector('select[id="%s"]'.format(cssEscape(o.cfbid()))) : null; };
	['ra', 'dhcpv6'].forEach(function(n) {
		var sel = select(opt(n));
		if (!sel) return;
		var blocked = master || !isStatic;
		var srv = sel.querySelector('option[value="server"]');
		if (srv) srv.disabled = blocked;
		if (blocked && sel.value === 'server') {
			sel.value = 'hybrid';
			sel.dispatchEvent(new window.Event('change', { bubbles: true }));
		}
	});
	var relay = master
		? _('Operate in <em>relay mode</em> if an upstream IPv6 prefix is present, otherwise disable service.')
		: _('Operate in <em>relay mode</em> if a designated master interface is configured and active, otherwise fall back to <em>server mode</em>.');
	var ndp = master ? relay
		: mk(_('Operate in <em>relay mode</em> if a designated master interface is configured and active, otherwise disable NDP proxying.'));
	[['ra', relay], ['dhcpv6', relay], ['ndp', ndp]].forEach(function(x) {
		var o = opt(x[0]);
		if (o) o.setDescription(root, null, 'hybrid', x[1]);
	});
}

/* The netmask of an interface's first stored IPv4 subnet, or null. */
function storedNetmask(sid) {
	return subnetMask(L.cfg.get('network', sid, 'netmask'), L.cfg.get('network', sid, 'ipaddr'));
}

/* The netmask of the first subnet given by `netmask` and `ipaddr` (an
 * address or a list of address/prefix), or null. */
function subnetMask(netmask, ipaddr) {
	var mask = L.toArray(netmask)[0];
	if (mask) return mask;
	var addr = L.toArray(ipaddr)[0];
	var m = addr && /\/([0-9]+)$/.exec(addr);
	if (!m || +m[1] > 32) return null;
	var bits = +m[1], v = bits ? (0xffffffff << (32 - bits)) >>> 0 : 0;
	return [24, 16, 8, 0].map(function(sh) { return (v >>> sh) & 255; }).join('.');
}

/* Moves the DHCP tab's options into their sub-tabs. */
function groupSubtabs(body, s, section_id) {
	var tabs = [ ['general', _('General Setup')], ['advanced', _('Advanced Settings')], ['ipv6', _('IPv6 Settings')],
		['ipv6-ra', _('IPv6 RA Settings')] ];
	var opts = s.children.filter(function(c) { return c.subtab; });
	if (!opts.length) return;
	var first = body.querySelector('[data-field="%s"]'.format(cssEscape(opts[0].cfbid(section_id))));
	if (!first) return;
	var group = E('div', { 'class': 'cfb-section-subtabs' });
	first.parentNode.insertBefore(group, first);
	tabs.forEach(function(t) {
		var list = opts.filter(function(o) { return o.subtab === t[0]; });
		if (!list.length) return;
		var pane = E('div', { 'data-tab': 'dhcp-' + t[0], 'data-tab-title': t[1] });
		list.forEach(function(o) {
			var f = body.querySelector('[data-field="%s"]'.format(cssEscape(o.cfbid(section_id))));
			if (f) pane.appendChild(f);
		});
		group.appendChild(pane);
	});
	ui.tabs.initTabGroup(group.children);
}

/* "Version: " of a package control file, or null. */
function controlVersion(text) {
	var m = /^Version: *([^\s]+)/m.exec(text || '');
	return m ? m[1] : null;
}

function hasOpt(s, o) { return s[o] != null && !(Array.isArray(s[o]) && !s[o].length); }

/* What the configuration needs: 'bridge', 'ifname' or null. */
function neededMigration(version) {
	if (version == null || version < '2021-05-26') return null;
	var bridge = false, ifname = false;
	L.cfg.sections('network', 'interface', function(s) {
		if (s.type === 'bridge' && !hasOpt(s, 'ports') && hasOpt(s, 'ifname')) bridge = true;
		if (!hasOpt(s, 'device') && hasOpt(s, 'ifname')) ifname = true;
	});
	L.cfg.sections('network', 'device', function(s) {
		if (s.type === 'bridge' && !hasOpt(s, 'ports') && hasOpt(s, 'ifname')) ifname = true;
	});
	return bridge ? 'bridge' : (ifname ? 'ifname' : null);
}

function migrationCalls(kind) {
	var calls = [];
	L.cfg.sections('network', 'interface', function(s) {
		if (kind === 'bridge' && s.type === 'bridge' && !hasOpt(s, 'ports') && hasOpt(s, 'ifname')) {
			var values = { name: 'br-' + s['.name'], type: 'bridge', ports: L.toArray(s.ifname) };
			['mtu', 'macaddr', 'igmp_snooping'].forEach(function(o) { if (s[o] != null) values[o] = s[o]; });
			calls.push(callAdd('network', 'device', undefined, values));
			calls.push(callSet('network', s['.name'], { type: '', ifname: '', mtu: '', macaddr: '', igmp_snooping: '', device: 'br-' + s['.name'] }));
		}
		else if (kind === 'ifname' && !hasOpt(s, 'device') && hasOpt(s, 'ifname')) {
			calls.push(callSet('network', s['.name'], { ifname: '', device: s.ifname }));
		}
	});
	if (kind === 'ifname')
		L.cfg.sections('network', 'device', function(s) {
			if (s.type === 'bridge' && !hasOpt(s, 'ports') && hasOpt(s, 'ifname'))
				calls.push(callSet('network', s['.name'], { ifname: '', ports: L.toArray(s.ifname) }));
		});
	return calls;
}

function showMigration(kind) {
	var title = kind === 'bridge' ? _('Network bridge configuration migration') : _('Network ifname configuration migration');
	var what = kind === 'bridge'
		? _(', bridges configuration will be updated and the network will be restarted to apply the updated configuration.')
		: _(', ifname options will get renamed and the network will be restarted to apply the updated configuration.');
	var error = E('div', { 'class': 'migration-error' });
	ui.showModal(title, [
		E('p', {}, _('The existing network configuration needs to be changed for RoRE to function properly.')),
		E('p', {}, [ _('Upon pressing '), '"', _('Continue'), '"', what ]),
		error,
		E('div', { 'class': 'right' }, E('button', { 'class': 'btn cfb-button-action important', 'click': ui.createHandlerFn(this, function() {
			return Promise.all(migrationCalls(kind)).then(function() {
				return ui.changes.init();
			}).then(function() {
				return ui.changes.apply(false);
			}).catch(function(e) {
				L.dom.content(error, E('p', { 'class': 'alert-message error' }, [ T(_('The configuration could not be changed: %s').format(e.message)) ]));
			});
		}) }, _('Continue')))
	]);
}

/* The firewall zone that lists an interface. */
function zoneOf(zones, name) {
	for (var i = 0; i < zones.length; i++)
		if (zones[i].getNetworks().indexOf(name) >= 0) return zones[i];
	return null;
}

function devIcon(type, up) {
	var t = { bridge: 'bridge', wifi: 'wifi', alias: 'alias', switch: 'switch', vlan: 'vlan', tunnel: 'tunnel' }[type] || 'ethernet';
	return L.resource('icons/%s%s.png'.format(t, up ? '' : '_disabled'));
}

function renderDevIcon(dev) {
	return E('img', { 'src': devIcon(dev ? dev.getType() : null, dev && dev.isUp()), 'alt': '', 'title': dev ? dev.getName() : '',
		'data-device': dev ? dev.getName() : '' });
}

/* The interface box: zone-coloured head with the name, device icons and name. */
function renderIfaceBox(net, zone) {
	var name = net.getName(), dev = net.getDevice(), alias = net.isAlias();
	var icons = [ renderDevIcon(dev) ];
	var isBridge = !!(dev && dev.isBridge && dev.isBridge());
	var subs = isBridge ? (dev.getPorts && dev.getPorts()) || (net.getDevices && net.getDevices()) : null;
	if (isBridge && subs && subs.length) {
		icons.push(T(' ('));
		subs.forEach(function(d) { icons.push(renderDevIcon(d)); });
		icons.push(T(')'));
	}
	var label, ports = null;
	if (!alias && dev && dev.getName()) {
		var links = (isBridge ? L.toArray(subs) : [ dev ]).filter(function(d) {
			return d && [ 'bridge', 'wifi', 'alias', 'tunnel' ].indexOf(d.getType()) < 0;
		});
		if (links.length)
			ports = E('div', { 'class': 'ifacebox-ports' }, links.map(function(d) {
				return E('div', {}, [ nettools.renderDevBadge(d), ' ', nettools.renderPortStatus(d) ]);
			}));
	}
	if (alias) label = E('span', {}, [ T(_('Alias of') + ' "' + alias + '"') ]);
	else if (dev && dev.getName()) label = E('span', { 'class': 'ifacebox-devname' }, [ T(dev.getName()) ]);
	else label = E('em', {}, _('Not present'));
	return E('div', { 'class': 'ifacebox', 'data-network': name }, [
		E('div', { 'class': 'ifacebox-head', 'style': firewall.getZoneColorStyle(zone),
			'title': zone ? _('Part of zone %q').format(zone.getName()) : _('No zone assigned') }, [ E('strong', {}, [ T(name.toUpperCase()) ]) ]),
		E('div', { 'class': 'ifacebox-body' }, [ E('div', { 'class': 'ifacebox-icons' }, icons), label, ports ])
	]);
}

function pendingChanges(changes, name) {
	var n = 0;
	['network', 'dhcp'].forEach(function(p) {
		L.toArray(changes && changes[p]).forEach(function(ch) { if (ch[1] === name) n++; });
	});
	return n;
}

/* The status list of an interface: label/value pairs, absent values left out. */
function statusFields(net, changes, inEditor) {
	var dyn = net.isDynamic(), alias = net.isAlias(), dev = net.getL3Device() || net.getDevice();
	var proto = net.getI18n();
	var rows = [];
	var add = function(label, value) { if (value != null && value !== '') rows.push([label, value]); };
	if (!dyn && !alias && !L.cfg.get('network', net.getName()))
		return E('em', {}, _('Interface is marked for deletion'));
	if (inEditor) add(_('Device'), dev ? dev.getShortName() : _('Not present'));
	else add(_('Protocol'), dyn ? _('Virtual dynamic interface') + ' (' + proto + ')' : (alias ? _('Alias Interface') + ' (' + proto + ')' : proto));
	var pending = pendingChanges(changes, net.getName());
	if (!pending) {
		if (net.isUp()) add(_('Uptime'), '%t'.format(net.getUptime()));
		if (!dyn && !alias && dev) {
			add(_('MAC'), dev.getMAC());
			add(_('RX'), '%.2mB (%d %s)'.format(dev.getRXBytes(), dev.getRXPackets(), _('Pkts.')));
			add(_('TX'), '%.2mB (%d %s)'.format(dev.getTXBytes(), dev.getTXPackets(), _('Pkts.')));
		}
		net.getIPAddrs().slice(0, 5).forEach(function(a) { add(_('IPv4'), a); });
		net.getIP6Addrs().slice(0, 10).forEach(function(a) { add(_('IPv6'), a); });
		add(_('IPv6-PD'), net.getIP6Prefix());
	}
	if (net.get('auto') === '0') add(_('Information'), _('Not started on boot'));
	L.toArray(net.getErrors()).slice(0, 5).forEach(function(e) { add(_('Error'), e); });
	var node = E('div', { 'class': 'ifacestatus' });
	rows.forEach(function(r) {
		node.appendChild(E('div', {}, [ E('strong', {}, [ T(r[0] + ': ') ]), T(r[1]) ]));
	});
	if (pending)
		node.appendChild(E('a', { 'href': '#', 'click': function(ev) { ev.preventDefault(); ui.changes.displayChanges(); } },
			[ T(_('Interface has %d pending changes').format(pending)) ]));
	return node;
}

var StatusValue = form.DummyValue.extend({
	renderWidget: function(section_id) {
		var v = this.view, net = v.networks[section_id];
		var node = E('div', { 'id': this.cfbid(section_id), 'data-status': section_id });
		if (net) L.dom.append(node, statusFields(net, v.changes, this.inEditor));
		return node;
	}
});

return L.view.extend({
	pending: {},

	load: function() {
		return Promise.all([
			network.getDSLModemType(),
			network.getDevices(),
			fs.lines('/etc/iproute2/rt_tables'),
			L.resolveDefault(fs.read('/usr/lib/vpkg/info/razura.control'), ''),
			L.resolveDefault(L.cfg.changes(), {}),
			Promise.all(['network', 'dhcp', 'firewall', 'wireless'].map(function(p) { return L.resolveDefault(L.cfg.load([p]), null); }))
		]);
	},

	/* Re-reads the live state and redraws the rows in place. */
	refresh: function() {
		var self = this;
		return network.flushCache().then(function() {
			return Promise.all([network.getNetworks(), L.resolveDefault(firewall.getZones(), []), L.resolveDefault(L.cfg.changes(), {}),
				network.getDevices()]);
		}).then(function(r) {
			self.changes = r[2];
			/* the device list's badges; the rows' boxes are drawn anew below */
			var devlist = document.querySelector('#cfb-network-device');
			if (devlist) nettools.updateBadges(devlist, r[3]);
			r[0].forEach(function(n) { self.networks[n.getName()] = n; });
			r[0].forEach(function(net) {
				var name = net.getName();
				var row = document.querySelector('tr[data-sid="%s"]'.format(cssEscape(name)));
				if (!row) return;
				var box = row.querySelector('.ifacebox');
				if (box) box.parentNode.replaceChild(renderIfaceBox(net, zoneOf(r[1], name)), box);
				var st = row.querySelector('[data-status]');
				if (st) {
					var flag = self.pending[name];
					if (flag) L.dom.content(st, E('em', {}, flag.what === 'reconnect' ? _('Interface is starting...') : _('Interface is stopping...')));
					else L.dom.content(st, statusFields(net, self.changes, false));
				}
				self.updateButtons(row, net);
			});
		});
	},

	updateButtons: function(row, net) {
		var ro = !L.hasViewPermission(), name = net.getName(), busy = !!this.pending[name];
		var configured = !!L.cfg.get('network', name);
		var re = row.querySelector('.cfb-button-reconnect'), st = row.querySelector('.cfb-button-disconnect');
		if (re) re.disabled = ro || busy || net.isDynamic() || (!configured);
		if (st) st.disabled = ro || busy || net.isDynamic() || !net.isUp();
		if (!busy) [re, st].forEach(function(b) { if (b) b.classList.remove('spinning'); });
	},

	/* The 5 s poll: sends requested ifup/ifdown, clears sent flags, redraws. */
	poll: function() {
		var self = this, jobs = [];
		Object.keys(this.pending).forEach(function(name) {
			var p = self.pending[name];
			if (p.state === '') {
				p.state = '1';
				jobs.push(fs.exec(p.what === 'reconnect' ? '/sbin/ifup' : '/sbin/ifdown', [name]).then(function(r) {
					if (r.code !== 0 && r.code != null) throw new Error(r.stderr || 'exit status %d'.format(r.code));
				}).catch(function(e) {
					ui.addNotification(null, E('p', {}, [ T(e.message) ]), 'error');
				}));
			}
			else delete self.pending[name];
		});
		return Promise.all(jobs).then(function() { return self.refresh(); });
	},

	handleReconnect: function(name, ev) {
		this.pending[name] = { what: 'reconnect', state: '' };
		this.markBusy(name, ev, _('Interface is reconnecting...'));
	},

	handleDisconnect: function(name, ev) {
		var self = this, btn = ev && ev.currentTarget;
		return fs.exec_direct('/usr/libexec/rore-peeraddr', [], 'json').catch(function() { return null; }).then(function(r) {
			var inbound = r && Array.isArray(r.inbound_interfaces) ? r.inbound_interfaces : [];
			var go = function() {
				self.pending[name] = { what: 'disconnect', state: '' };
				self.markBusy(name, { currentTarget: btn }, _('Interface is shutting down...'));
			};
			if (inbound.indexOf(name) < 0) return go();
			ui.showModal(_('Confirm disconnect'), [
				E('p', {}, [ T(_('You appear to be currently connected to the device via the ') + '"' + name + '"' +
					_(' interface. Do you really want to shut down the interface?')) ]),
				E('div', { 'class': 'right' }, [
					E('button', { 'class': 'cfb-button cfb-button-neutral', 'click': function() { ui.hideModal(); } }, _('Cancel')), ' ',
					E('button', { 'class': 'cfb-button cfb-button-negative important', 'click': function() { ui.hideModal(); go(); } }, _('Disconnect'))
				])
			]);
		});
	},

	markBusy: function(name, ev, text) {
		var row = document.querySelector('tr[data-sid="%s"]'.format(cssEscape(name)));
		if (!row) return;
		row.querySelectorAll('.cfb-button-reconnect, .cfb-button-disconnect').forEach(function(b) { b.disabled = true; });
		var t = ev && ev.currentTarget;
		if (t) {
			t.classList.add('spinning');
			/* createHandlerFn re-enables the button when the handler ends */
			window.setTimeout(function() { t.disabled = true; t.classList.add('spinning'); }, 0);
		}
		var st = row.querySelector('[data-status]');
		if (st) L.dom.content(st, E('em', {}, text));
	},

	render: function(data) {
		var self = this;
		this.dslType = data[0];
		this.devices = data[1];
		this.rtTables = data[2].map(function(l) { return /^([0-9]+)\s+(\S+)/.exec(l); })
			.filter(function(m) { return m && +m[1] > 0; }).map(function(m) { return [+m[1], m[2]]; });
		this.changes = data[4] || {};
		var mig = neededMigration(controlVersion(data[3]));
		if (mig) {
			showMigration(mig);
			return E('div', { 'class': 'migration-pending' });
		}
		return Promise.all([network.getNetworks(), L.resolveDefault(firewall.getZones(), []), network.getProtocols()]).then(function(r) {
			return self.renderForm(r[0], r[1], r[2]);
		});
	},

	renderForm: function(netList, zones, protocols) {
		var self = this, m, s, o;
		this.networks = {};
		netList.forEach(function(n) { self.networks[n.getName()] = n; });
		protocols.sort(function(a, b) { return a.getProtocol() < b.getProtocol() ? -1 : a.getProtocol() > b.getProtocol(); });

		m = new form.Map('network');
		/* the packages that exist on this device */
		['dhcp', 'firewall'].forEach(function(p) { if (L.cfg.isLoaded(p)) m.chain(p); });
		this.map = m;

		var ifs = m.section(form.GridSection, 'interface', _('Interfaces'));
		ifs.addremove = true;
		ifs.anonymous = true;
		ifs.addbtntitle = _('Add new interface...');
		/* the configured interfaces as staged now (added ones too), then
		 * those only the daemon knows */
		ifs.cfgsections = function() {
			var names = L.cfg.sections('network', 'interface').map(function(x) { return x['.name']; });
			netList.forEach(function(n) { if (names.indexOf(n.getName()) < 0) names.push(n.getName()); });
			names.sort();
			names.forEach(function(n) { if (!self.networks[n]) self.networks[n] = network.instantiateNetwork(n); });
			return names.filter(function(n) { return n !== 'loopback'; });
		};
		ifs.modaltitle = function(sid) { return _('Interfaces') + ' » ' + sid.toUpperCase(); };

		o = ifs.option(form.DummyValue, '_ifacebox');
		o.modalonly = false;
		o.textvalue = function(sid) {
			var net = self.networks[sid];
			return net ? renderIfaceBox(net, zoneOf(zones, sid)) : null;
		};

		o = ifs.option(StatusValue, '_ifacestat');
		o.view = this;
		o.modalonly = false;
		o.textvalue = function(sid) {
			var net = self.networks[sid];
			var node = E('div', { 'data-status': sid });
			if (!net) return node;
			if (L.cfg.get('network', sid) && net.getProtocol() == null && L.cfg.get('network', sid, 'proto') != null) {
				L.dom.append(node, [ E('em', {}, _('Unsupported protocol type.')), E('br'),
					E('a', { 'href': L.url('admin/system/software') + '?query=rore-proto' }, _('Install protocol extensions...')) ]);
				return node;
			}
			L.dom.append(node, statusFields(net, self.changes, false));
			return node;
		};

		ifs.renderRowActions = function(sid) {
			var net = self.networks[sid], ro = m.isReadonly();
			var configured = !!L.cfg.get('network', sid), dyn = net && net.isDynamic();
			var unsupported = configured && net && net.getProtocol() == null;
			var td = E('td', { 'class': 'td cfb-section-table-cell nowrap cfb-section-actions' }, E('div', {}, [
				E('button', { 'class': 'cfb-button cfb-button-neutral cfb-button-reconnect', 'title': _('Reconnect this interface'),
					'disabled': (ro || dyn || !configured) ? '' : null, 'click': ui.createHandlerFn(self, 'handleReconnect', sid) }, _('Restart')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-neutral cfb-button-disconnect', 'title': _('Shutdown this interface'),
					'disabled': (ro || dyn || !(net && net.isUp())) ? '' : null, 'click': ui.createHandlerFn(self, 'handleDisconnect', sid) }, _('Stop')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-edit', 'title': _('Edit'),
					'disabled': (!configured || unsupported || !L.cfg.get('network', sid, 'proto')) ? '' : null,
					'click': ui.createHandlerFn(ifs, 'renderMoreOptionsModal', sid) }, _('Edit')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-remove', 'title': _('Delete'), 'disabled': (ro || !configured) ? '' : null,
					'click': ui.createHandlerFn(ifs, 'handleRemove', sid) }, _('Delete'))
			]));
			return td;
		};

		/* deleteNetwork removes the section itself: it is not removed twice */
		ifs.handleRemove = function(sid) {
			return network.deleteNetwork(sid).then(function() { return m.save(null, true); });
		};

		ifs.handleAdd = function() { return self.showAddDialog(m, ifs, protocols); };

		ifs.addModalOptions = function(ms, sid) {
			return self.loadEditorHints(sid).then(function(hints) { return self.addEditorOptions(ms, sid, zones, protocols, hints); });
		};

		var origCancel = ifs.handleModalCancel;
		ifs.handleModalCancel = function(modalMap) {
			if (L.cfg.get('network', modalMap.children[0].section, 'type') === 'bridge') {
				var br = 'br-%s'.format(modalMap.children[0].section);
				L.cfg.sections('network', 'bridge-vlan', function(bv) { if (bv.device === br) L.cfg.remove('network', bv['.name']); });
			}
			return origCancel.call(this, modalMap);
		};

		this.renderDeviceSection(m);

		s = m.section(form.TypedSection, 'globals', _('Global network options'));
		s.anonymous = true;
		o = s.option(form.Value, 'ula_prefix', _('IPv6 ULA-Prefix'),
			_('Unique Local Address - in the range <code>fc00::/7</code>.  Typically only within the &#8216;local&#8217; half <code>fd00::/8</code>. ULA for IPv6 is analogous to IPv4 private network addressing. This prefix is randomly generated at first install.'));
		o.datatype = 'cidr6';
		o = s.option(form.Flag, 'packet_steering', _('Packet Steering'), _('Enable packet steering across all CPUs. May help or hinder network speed.'));
		o.optional = true;

		if (this.dslType) this.renderDSLSection(m, this.dslType);
		if (L.hasSystemFeature('br2684ctl')) this.renderATMSection(m);

		return m.render().then(function(node) {
			L.Poll.add(L.bind(self.poll, self), 5);
			return node;
		});
	},

	/* The DSL modem's settings (boards that describe one). */
	renderDSLSection: function(m, modemType) {
		var s = m.section(form.TypedSection, 'dsl', _('DSL')), o;
		s.anonymous = true;
		o = s.option(form.ListValue, 'annex', _('Annex'));
		[['a', _('Annex A + L + M (all)')], ['b', _('Annex B (all)')], ['j', _('Annex J (all)')], ['m', _('Annex M (all)')],
			['bdmt', _('Annex B G.992.1')], ['b2', _('Annex B G.992.3')], ['b2p', _('Annex B G.992.5')], ['at1', _('ANSI T1.413')],
			['admt', _('Annex A G.992.1')], ['alite', _('Annex A G.992.2')], ['a2', _('Annex A G.992.3')], ['a2p', _('Annex A G.992.5')],
			['l', _('Annex L G.992.3 POTS 1')], ['m2', _('Annex M G.992.3')], ['m2p', _('Annex M G.992.5')]
		].forEach(function(c) { o.value(c[0], c[1]); });
		o = s.option(form.ListValue, 'tone', _('Tone'));
		o.value('', _('auto'));
		o.value('a', _('A43C + J43 + A43'));
		o.value('av', _('A43C + J43 + A43 + V43'));
		o.value('b', _('B43 + B43C'));
		o.value('bv', _('B43 + B43C + V43'));
		if (modemType === 'vdsl') {
			o = s.option(form.ListValue, 'xfer_mode', _('Encapsulation mode'));
			o.value('', _('auto'));
			o.value('atm', _('ATM (Asynchronous Transfer Mode)'));
			o.value('ptm', _('PTM/EFM (Packet Transfer Mode)'));
			o = s.option(form.ListValue, 'line_mode', _('DSL line mode'));
			o.value('', _('auto'));
			o.value('adsl', _('ADSL'));
			o.value('vdsl', _('VDSL'));
			o = s.option(form.ListValue, 'ds_snr_offset', _('Downstream SNR offset'));
			o.default = '0';
			for (var i = -100; i <= 100; i += 5) o.value(String(i), _('%.1f dB').format(i / 10));
		}
		s.option(form.Value, 'firmware', _('Firmware File'));
	},

	/* ATM bridges (with the br2684ctl feature). */
	renderATMSection: function(m) {
		var s = m.section(form.TypedSection, 'atm-bridge', _('ATM Bridges'),
			_('ATM bridges expose encapsulated ethernet in AAL5 connections as virtual Linux network interfaces which can be used in conjunction with DHCP or PPP to dial into the provider network.')), o;
		s.anonymous = true;
		s.addremove = true;
		s.addbtntitle = _('Add ATM Bridge');
		s.tab('general', _('General Setup'));
		s.tab('advanced', _('Advanced Settings'));
		/* a new bridge takes the next unit number */
		s.handleAdd = function() {
			return m.save(function() {
				var unit = -1;
				L.cfg.sections('network', 'atm-bridge', function(b) { if (/^[0-9]+$/.test(b.unit || '')) unit = Math.max(unit, +b.unit); });
				var n = L.cfg.add('network', 'atm-bridge');
				[['unit', String(unit + 1)], ['atmdev', '0'], ['encaps', 'llc'], ['payload', 'bridged'], ['vci', '35'], ['vpi', '8']]
					.forEach(function(kv) { L.cfg.set('network', n, kv[0], kv[1]); });
			});
		};
		s.taboption('general', form.Value, 'vci', _('ATM Virtual Channel Identifier (VCI)'));
		s.taboption('general', form.Value, 'vpi', _('ATM Virtual Path Identifier (VPI)'));
		o = s.taboption('general', form.ListValue, 'encaps', _('Encapsulation mode'));
		o.value('llc', _('LLC'));
		o.value('vc', _('VC-Mux'));
		s.taboption('advanced', form.Value, 'atmdev', _('ATM device number'));
		s.taboption('advanced', form.Value, 'unit', _('Bridge unit number'));
		o = s.taboption('advanced', form.ListValue, 'payload', _('Forwarding mode'));
		o.value('bridged', _('bridged'));
		o.value('routed', _('routed'));
	},

	/* "Add new interface...": name, protocol and device, then the editor. */
	showAddDialog: function(m, s, protocols) {
		var self = this;
		var am = new form.Map('network');
		am.data = L.cfg;
		var as = am.section(form.NamedSection, '_new_');
		as.cfgsections = function() { return ['_new_']; };
		var name = as.option(form.Value, 'name', _('Name'));
		name.placeholder = _('New interface name…');
		name.rmempty = false;
		
		name.validate = function(sid, v) {
			if (v == null || v === '') return true;
			if (!/^[a-zA-Z0-9_]+$/.test(v)) return _('Expecting: %s').format(_('valid configuration name'));
			if (L.cfg.get('network', v)) return _('The interface name is already used');
			if (v.length > 15) return _('The interface name is too long');
			return true;
		};
		var proto = as.option(form.ListValue, 'proto', _('Protocol'));
		protocols.forEach(function(p) { proto.value(p.getProtocol(), p.getI18n()); });
		proto.default = 'static';
		var dev = as.option(widgets.DeviceSelect, 'device', _('Device'));
		dev.noaliases = false;
		dev.optional = true;
		protocols.forEach(function(p) { if (!p.isVirtual()) dev.depends('proto', p.getProtocol()); });
		/* the dialog's values are read from its widgets, never staged */
		as.parse = function() { return Promise.resolve(); };

		return am.render().then(function(nodes) {
			ui.showModal(_('Add new interface...'), [ nodes, E('div', { 'class': 'right' }, [
				E('button', { 'class': 'cfb-button', 'click': function() { ui.hideModal(); } }, _('Cancel')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-positive important', 'click': ui.createHandlerFn(self, function() {
					var n = name.formvalue('_new_'), p = proto.formvalue('_new_'), d = dev.isActive('_new_') ? dev.formvalue('_new_') : null;
					var err = name.isValid('_new_') ? null : name.getValidationError('_new_');
					if (n == null || n === '') err = _('Option "%s" must not be empty.').format(_('Name'));
					else if (!err) err = name.validate('_new_', n);
					if (err !== true && err) {
						ui.addNotification(null, E('p', {}, [ T(err) ]), 'error');
						return;
					}
					var pr = network.getProtocol(p, n);
					return Promise.resolve(pr.isCreateable(n)).then(function(msg) {
						if (msg != null) {
							ui.addNotification(null, E('p', {}, [ T(_('New interface for ') + '"' + pr.getI18n() + '"' + _(' can not be created: ') + msg) ]));
							ui.hideModal();
							return;
						}
						return m.save(function() {
							L.cfg.add('network', 'interface', n);
							L.cfg.set('network', n, 'proto', p);
							var net = network.instantiateNetwork(n, p);
							if (d) L.toArray(d).forEach(function(x) { net.addDevice(x); });
						}, false).then(function() {
							return network.getNetworks();
						}).then(function(list) {
							list.forEach(function(x) { self.networks[x.getName()] = x; });
							ui.hideModal();
							return s.renderMoreOptionsModal(n);
						});
					});
				}) }, _('Create interface'))
			]) ], 'cfb-modal');
		});
	},

	/* The interface editor's options. */
	/* Placeholders of the DHCP tab: the IPv6 MTU and hop limit of the
	 * interface's layer 3 device (its MTU and 64 when unreadable), and the
	 * netmask of its first stored subnet. */
	loadEditorHints: function(sid) {
		var net = this.networks[sid], dev = net && (net.getL3Device() || net.getDevice());
		var name = dev ? dev.getName() : null;
		var hints = { mtu: dev && dev.getMTU() != null ? String(dev.getMTU()) : null, hoplimit: '64', netmask: storedNetmask(sid) };
		/* a device name is one path component */
		if (name == null || !/^[^\/\s]+$/.test(name) || name === '.' || name === '..') return Promise.resolve(hints);
		var read = function(what) {
			return L.resolveDefault(fs.read('/proc/sys/net/ipv6/conf/%s/%s'.format(name, what)), null).then(function(t) {
				t = t != null ? String(t).trim() : '';
				return /^[0-9]+$/.test(t) ? t : null;
			});
		};
		return Promise.all([read('mtu'), read('hop_limit')]).then(function(r) {
			if (r[0] != null) hints.mtu = r[0];
			if (r[1] != null) hints.hoplimit = r[1];
			return hints;
		});
	},

	addEditorOptions: function(s, sid, zones, protocols, hints) {
		var self = this, o, net = this.networks[sid];
		var stored = L.cfg.get('network', sid, 'proto');
		s.tab('general', _('General Settings'));
		s.tab('advanced', _('Advanced Settings'));
		s.tab('physical', _('Physical Settings'));
		s.tab('firewall', _('Firewall Settings'));
		s.tab('dhcp', _('DHCP Server'));
		s.children = [];
		s.tab_names.forEach(function(t) { s.tabs[t].children = []; });

		o = s.taboption('general', StatusValue, '_ifacestat_modal', _('Status'));
		o.view = this;
		o.inEditor = true;

		o = s.taboption('general', form.ListValue, 'proto', _('Protocol'));
		protocols.forEach(function(p) { o.value(p.getProtocol(), p.getI18n()); });
		var protoOpt = o;

		o = s.taboption('general', form.Button, '_switch_proto', _('Really switch protocol?'));
		o.inputtitle = _('Switch protocol');
		o.inputstyle = 'apply';
		o.onclick = function() {
			return s.map.save(null, true).then(function() {
				ui.hideModal();
				return self.map.reset();
			}).then(function() {
				return self.map.children[0].renderMoreOptionsModal(sid);
			});
		};
		protocols.forEach(function(p) { if (p.getProtocol() !== stored) o.depends('proto', p.getProtocol()); });

		o = s.taboption('general', widgets.DeviceSelect, '_net_device', _('Device'));
		o.ucisection = function() { return sid; };
		o.cfgoption = 'device';
		o.rmempty = false;
		o.network = sid;

		o = s.taboption('general', form.Flag, 'auto', _('Bring up on boot'));
		o.default = o.enabled;

		o = s.taboption('advanced', form.Flag, 'force_link', _('Force link'),
			_('Set interface properties regardless of the link carrier (If set, carrier sense events do not invoke hotplug handlers).'));
		o.default = stored === 'static' ? o.enabled : o.disabled;

		if (L.hasSystemFeature('firewall')) {
			o = s.taboption('firewall', widgets.ZoneSelect, '_zone', _('Create / Assign firewall-zone'),
				_('Choose the firewall zone you want to assign to this interface. Select <em>unspecified</em> to remove the interface from the associated zone or fill out the <em>custom</em> field to define a new zone and attach the interface to it.'));
			o.network = sid;
			o.cfgvalue = function() { var z = zoneOf(zones, sid); return z ? z.getName() : null; };
			o.write = o.remove = function(section_id, value) {
				var old = zoneOf(zones, sid);
				if (!old && (value == null || value === '')) return;
				if (old && old.getName() === value) return;
				if (old) old.deleteNetwork(sid);
				if (value == null || value === '') return;
				return firewall.getZone(value).then(function(z) {
					return z || firewall.addZone(value);
				}).then(function(z) { if (z) z.addNetwork(sid); });
			};
		}

		var proto = network.getProtocol(stored, sid);
		if (proto) proto.renderFormOptions(s);

		this.addCommonOptions(s, sid, net);
		this.addDHCPOptions(s, sid, stored, hints || {});

		/* the stored protocol's options only while it is selected */
		var always = ['proto', 'auto', '_dhcp', '_zone', '_switch_proto', '_ifacestat_modal'];
		var l2 = ['igmp_snooping', 'stp', 'type', '_net_device'];
		s.children.forEach(function(c) {
			if (always.indexOf(c.option) >= 0 || c.config === 'dhcp') return;
			if (l2.indexOf(c.option) >= 0) {
				var deps = c.deps.length ? c.deps : [{}];
				c.deps = [];
				protocols.forEach(function(p) {
					if (p.isVirtual()) return;
					deps.forEach(function(d) { var x = Object.assign({}, d); x.proto = p.getProtocol(); c.deps.push(x); });
				});
				return;
			}
			if (!c.deps.length) c.deps = [{ proto: stored }];
			else c.deps = c.deps.map(function(d) { return Object.assign({}, d, { proto: stored }); });
		});
		void protoOpt;
	},

	addCommonOptions: function(s, sid, net) {
		var o, self = this;
		var replace = function(name) {
			s.children = s.children.filter(function(c) { return c.option !== name; });
			s.tab_names.forEach(function(t) { s.tabs[t].children = s.tabs[t].children.filter(function(c) { return c.option !== name; }); });
		};
		var opt = function(cls, name, title, descr) { replace(name); return s.taboption('advanced', cls, name, title, descr); };

		o = opt(form.Flag, 'defaultroute', _('Use default gateway'), _('If unchecked, no default route is configured'));
		o.default = o.enabled;
		o = opt(form.Flag, 'peerdns', _('Use DNS servers advertised by peer'), _('If unchecked, the advertised DNS server addresses are ignored'));
		o.default = o.enabled;
		o.depends({ proto: 'static', '!reverse': true });
		o = opt(form.DynamicList, 'dns', _('Use custom DNS servers'));
		o.datatype = 'ipaddr';
		o.depends('proto', 'static');
		o.depends({ proto: 'static', peerdns: '0', '!reverse': false });
		o.deps = [{ proto: 'static' }, { peerdns: '0' }];
		o = opt(form.DynamicList, 'dns_search', _('DNS search domains'));
		o.datatype = 'hostname';
		o.deps = [{ proto: 'static' }, { peerdns: '0' }];
		o = opt(form.Value, 'dns_metric', _('DNS weight'), _('The DNS server entries in the local resolv.conf are primarily sorted by the weight specified here'));
		o.placeholder = '0';
		o.datatype = 'uinteger';
		o = opt(form.Value, 'metric', _('Use gateway metric'));
		o.placeholder = '0';
		o.datatype = 'uinteger';
		['ip4table', 'ip6table'].forEach(function(n) {
			o = opt(form.Value, n, n === 'ip4table' ? _('Override IPv4 routing table') : _('Override IPv6 routing table'));
			o.datatype = 'or(uinteger, string)';
			self.rtTables.forEach(function(t) { o.value(t[1], '%s (%d)'.format(t[1], t[0])); });
		});
		o = opt(form.Flag, 'sourcefilter', _('IPv6 source routing'), _('Automatically handle multiple uplink interfaces using source-based policy routing.'));
		o.default = o.enabled;
		o.depends('proto', 'dhcpv6');
		o = opt(form.Flag, 'delegate', _('Delegate IPv6 prefixes'), _('Enable downstream delegation of IPv6 prefixes available on this interface'));
		o.default = o.enabled;
		o = opt(form.Value, 'ip6assign', _('IPv6 assignment length'), _('Assign a part of given length of every public IPv6-prefix to this interface'));
		o.value('', _('disabled'));
		o.value('64');
		o.datatype = 'max(128)';
		o = opt(form.Value, 'ip6hint', _('IPv6 assignment hint'), _('Assign prefix parts using this hexadecimal subprefix ID for this interface.'));
		o.placeholder = '0';
		o.validate = function(section_id, v) {
			if (v == null || v === '') return true;
			var m = /^(0x)?([0-9a-fA-F]+)$/.exec(v);
			if (!m || parseInt(m[2], 16) >= 4294967295) return _('Expecting a hexadecimal assignment hint');
			return true;
		};
		for (var i = 33; i <= 64; i++) o.depends('ip6assign', String(i));
		o = opt(form.Value, 'ip6ifaceid', _('IPv6 suffix'),
			_("Optional. Allowed values: 'eui64', 'random', fixed value like '::1' or '::1:2'. When IPv6 prefix (like 'a:b:c:d::') is received from a delegating server, use the suffix (like '::1') to form the IPv6 address ('a:b:c:d::1') for the interface."));
		o.placeholder = '::1';
		o.datatype = 'ip6hostid';
		o = opt(form.Value, 'ip6weight', _('IPv6 preference'),
			_('When delegating prefixes to multiple downstreams, interfaces with a higher preference value are considered first when allocating subnets.'));
		o.placeholder = '0';
		o.datatype = 'uinteger';
		void net;
	},

	/* The DHCP server tab: the `dhcp` section of this interface, or a button
	 * that sets one up. Its options are grouped into the sub-tabs of
	 * DHCP_SUBTABS. */
	addDHCPOptions: function(s, sid, proto, hints) {
		var dsid = null, o;
		L.cfg.sections('dhcp', 'dhcp', function(d) { if (d.interface === sid && dsid == null) dsid = d['.name']; });
		if (dsid == null) {
			o = s.taboption('dhcp', form.Button, '_dhcp', _('No DHCP Server configured for this interface'));
			o.inputtitle = _('Set up DHCP Server');
			o.inputstyle = 'apply';
			o.onclick = L.bind(function() {
				var self = this;
				return s.map.save(function() {
					var values = proto === 'static' ? { interface: sid, start: '100', limit: '150', leasetime: '12h' } : { interface: sid, ignore: '1' };
					var name = L.cfg.get('dhcp', sid) ? null : sid;
					var n = L.cfg.add('dhcp', 'dhcp', name);
					Object.keys(values).forEach(function(k) { L.cfg.set('dhcp', n, k, values[k]); });
				}, false).then(function() {
					ui.hideModal();
					return self.map.children[0].renderMoreOptionsModal(sid);
				});
			}, this);
			return;
		}
		var dopt = function(subtab, cls, name, title, descr) {
			var x = s.taboption('dhcp', cls, '_dhcp_' + name, title, descr);
			x.config = 'dhcp';
			x.cfgoption = name;
			x.subtab = subtab;
			x.ucisection = function() { return dsid; };
			x.cfbid = function() { return 'cfbid.dhcp.' + dsid + '.' + name; };
			return x;
		};
		var isStatic = proto === 'static';

		o = dopt('general', form.Flag, 'ignore', _('Ignore interface'), mk(_('Disable DHCP for this interface.')));
		if (isStatic) {
			o = dopt('general', form.Value, 'start', _('Start'), _('Lowest leased address as offset from the network address.'));
			o.optional = true; o.default = '100'; o.datatype = 'or(uinteger,ip4addr("nomask"))';
			o = dopt('general', form.Value, 'limit', _('Limit'), _('Maximum number of leased addresses.'));
			o.optional = true; o.default = '150'; o.datatype = 'uinteger';
			o = dopt('general', form.Value, 'leasetime', _('Lease time'), _('Expiry time of leased addresses, minimum is 2 minutes (<code>2m</code>).'));
			o.optional = true; o.default = '12h';
			o = dopt('advanced', form.Flag, 'dynamicdhcp', mk(_('Dynamic DHCP')),
				mk(_('Dynamically allocate DHCP addresses for clients. If disabled, only clients having static leases will be served.')));
			o.default = o.enabled;
			o = dopt('advanced', form.Flag, 'force', _('Force'), mk(_('Force DHCP on this network even if another server is detected.')));
			o = dopt('advanced', form.Value, 'netmask', mk(_('IPv4-Netmask')),
				_('Override the netmask sent to clients. Normally it is calculated from the subnet that is served.'));
			o.optional = true; o.datatype = 'ip4addr';
			o.placeholder = hints.netmask;
			o = dopt('advanced', form.DynamicList, 'dhcp_option', mk(_('DHCP-Options')),
				mk(_('Define additional DHCP options,  for example ')) + '"<code>6,192.168.2.1,192.168.2.2</code>"' + _(' which advertises different DNS servers to clients.'));
		}

		/* the designated master: one interface only */
		var other = null;
		L.cfg.sections('dhcp', 'dhcp', function(d) { if (d['.name'] !== dsid && d.master === '1' && other == null) other = d.interface || d['.name']; });
		o = dopt('ipv6', form.Flag, 'master', _('Designated master'),
			other != null ? _('Interface ') + '"' + L.htmlEscape(other) + '"' + _(' is already marked as designated master.')
				: mk(_('Set this interface as master for RA and DHCPv6 relaying as well as NDP proxying.')));
		o.readonly = other != null;
		o.validate = function(section_id, value) {
			applyMasterRule(this.map.root, s, value === '1', isStatic);
			return true;
		};

		o = dopt('ipv6', RichListValue, 'ra', mk(_('RA-Service')), mk(_('Configures the operation mode of the RA service on this interface.')));
		o.value('', _('disabled'), mk(_('Do not send any RA messages on this interface.'), true));
		o.value('server', _('server mode'), mk(_('Send RA messages advertising this device as IPv6 router.'), true));
		o.value('relay', _('relay mode'), mk(_('Forward RA messages received on the designated master interface to downstream interfaces.'), true));
		o.value('hybrid', _('hybrid mode'), ' ');

		var raCond = [{ _dhcp_ra: 'server' }, { _dhcp_ra: 'hybrid', _dhcp_master: '0' }];
		var svcCond = raCond.concat([{ _dhcp_dhcpv6: 'server' }, { _dhcp_dhcpv6: 'hybrid', _dhcp_master: '0' }]);
		var raopt = function(cls, name, title, descr) {
			var x = dopt('ipv6-ra', cls, name, title, descr);
			raCond.forEach(function(d) { x.depends(d); });
			return x;
		};

		o = raopt(RichListValue, 'ra_default', _('Default router'), mk(_('Configures the default router advertisement in RA messages.')));
		o.value('', _('automatic'), _('Announce this device as default router if a local IPv6 default route is present.'));
		o.value('1', _('on available prefix'), _('Announce this device as default router if a public IPv6 prefix is available, regardless of local default route availability.'));
		o.value('2', _('forced'), _('Announce this device as default router regardless of whether a prefix or default route is present.'));

		o = raopt(form.Flag, 'ra_slaac', mk(_('Enable SLAAC')),
			mk(_('Set the autonomous address-configuration flag in the prefix information options of sent RA messages. When enabled, clients will perform stateless IPv6 address autoconfiguration.')));
		o.default = o.enabled;

		o = raopt(RichListValue, 'ra_flags', mk(_('RA Flags')),
			mk(_('Specifies the flags sent in RA messages, for example to instruct clients to request further information via stateful DHCPv6.')));
		o.multiple = true;
		o.placeholder = _('none');
		o.value('managed-config', _('managed config (M)'), _('The <em>Managed address configuration</em> (M) flag indicates that IPv6 addresses are available via DHCPv6.'));
		o.value('other-config', _('other config (O)'), _('The <em>Other configuration</em> (O) flag indicates that other information, such as DNS servers, is available via DHCPv6.'));
		o.value('home-agent', _('mobile home agent (H)'), _('The <em>Mobile IPv6 Home Agent</em> (H) flag indicates that the device is also acting as Mobile IPv6 home agent on this link.'));
		o.default = ['other-config'];
		/* nothing chosen is stored as the list holding only `none` */
		o.parse = function(section_id) {
			if (this.map.isReadonly() || !this.isActive(section_id) || !this.isRendered(section_id))
				return form.ListValue.prototype.parse.call(this, section_id);
			var v = L.toArray(this.formvalue(section_id)), c = this.cfgvalue(section_id);
			if (!v.length) v = ['none'];
			if (c == null && v.join(' ') === 'other-config') return Promise.resolve();
			if (L.toArray(c).join(' ') === v.join(' ')) return Promise.resolve();
			return Promise.resolve(this.write(section_id, v));
		};

		var num = function(name, title, descr, ph, dt) {
			var x = raopt(form.Value, name, title, descr);
			x.optional = true;
			x.placeholder = ph;
			x.datatype = dt;
			return x;
		};
		num('ra_maxinterval', mk(_('Max RA interval')), mk(_('Maximum time allowed  between sending unsolicited RA. Default is 600 seconds.'), true), '600', 'uinteger');
		num('ra_mininterval', mk(_('Min RA interval')), mk(_('Minimum time allowed  between sending unsolicited RA. Default is 200 seconds.'), true), '200', 'uinteger');
		num('ra_lifetime', mk(_('RA Lifetime')), mk(_('Router Lifetime published  in RA messages.  Maximum is 9000 seconds.'), true), '1800', 'range(0, 9000)');
		num('ra_mtu', mk(_('RA MTU')), mk(_('The MTU  to be published in RA messages. Minimum is 1280 bytes.'), true),
			hints.mtu, 'range(1280, 65535)');
		num('ra_hoplimit', mk(_('RA Hop Limit')), mk(_('The maximum hops  to be published in RA messages. Maximum is 255 hops.')),
			hints.hoplimit, 'range(0, 255)');

		o = dopt('ipv6', RichListValue, 'dhcpv6', _('DHCPv6-Service'), _('Configures the operation mode of the DHCPv6 service on this interface.'));
		o.value('', _('disabled'), _('Do not offer DHCPv6 service on this interface.'));
		o.value('server', _('server mode'), _('Provide a DHCPv6 server on this interface and reply to DHCPv6 solicitations and requests.'));
		o.value('relay', _('relay mode'), _('Forward DHCPv6 messages between the designated master interface and downstream interfaces.'));
		o.value('hybrid', _('hybrid mode'), ' ');

		o = dopt('ipv6', form.DynamicList, 'dns', _('Announced IPv6 DNS servers'),
			_('Specifies a fixed list of IPv6 DNS server addresses to announce via DHCPv6. If left unspecified, the device will announce itself as IPv6 DNS server unless the <em>Local IPv6 DNS server</em> option is disabled.'));
		o.datatype = 'ip6addr("nomask")';
		svcCond.forEach(function(d) { o.depends(d); });

		o = dopt('ipv6', form.Flag, 'dns_service', _('Local IPv6 DNS server'), _('Announce this device as IPv6 DNS server.'));
		o.default = o.enabled;
		svcCond.forEach(function(d) { o.depends(Object.assign({ _dhcp_dns: '' }, d)); });

		o = dopt('ipv6', form.DynamicList, 'domain', _('Announced DNS domains'),
			_('Specifies a fixed list of DNS search domains to announce via DHCPv6. If left unspecified, the local device DNS search domain will be announced.'));
		o.datatype = 'hostname';
		svcCond.forEach(function(d) { o.depends(d); });

		o = dopt('ipv6', RichListValue, 'ndp', mk(_('NDP-Proxy')), mk(_('Configures the operation mode of the NDP proxy service on this interface.')));
		o.value('', _('disabled'), mk(_('Do not proxy any NDP packets.')));
		o.value('relay', _('relay mode'), mk(_('Forward NDP NS and NA messages between the designated master interface and downstream interfaces.')));
		o.value('hybrid', _('hybrid mode'), ' ');

		o = dopt('ipv6', form.Flag, 'ndproxy_routing', _('Learn routes'), _('Setup routes for proxied IPv6 neighbours.'));
		o.default = o.enabled;
		o.depends('_dhcp_ndp', 'relay');
		o.depends('_dhcp_ndp', 'hybrid');

		o = dopt('ipv6', form.Flag, 'ndproxy_slave', mk(_('NDP-Proxy slave')), mk(_('Set interface as NDP-Proxy external slave. Default is off.')));
		o.depends({ _dhcp_ndp: 'relay', _dhcp_master: '0' });
		o.depends({ _dhcp_ndp: 'hybrid', _dhcp_master: '0' });

		/* the sub-tabs, and the master rule on the drawn form */
		var origBody = s.renderSectionBody;
		s.renderSectionBody = function(section_id) {
			return origBody.call(this, section_id).then(function(body) {
				groupSubtabs(body, s, section_id);
				var m = s.children.filter(function(c) { return c.option === '_dhcp_master'; })[0];
				var cur = m.cfgvalue(section_id);
				applyMasterRule(body, s, (cur != null ? cur : m.getDefault(section_id)) === '1', isStatic);
				/* the netmask placeholder follows the addresses being edited */
				body.addEventListener('widget-change', function() {
					var opt = function(n) { return s.children.filter(function(c) { return c.option === n; })[0]; };
					var nm = opt('_dhcp_netmask'), ip = opt('ipaddr'), mask = opt('netmask');
					var el = nm && nm.getUIElement(section_id);
					if (!el || !ip) return;
					var v = subnetMask(mask && mask.isActive(section_id) ? mask.formvalue(section_id) : null, ip.formvalue(section_id));
					el.setPlaceholder(v);
				});
				return body;
			});
		};
	},

	/* The device list: `device` sections and the devices without one. */
	renderDeviceSection: function(m) {
		var self = this, s, o;
		var bridgeIfaces = {};
		L.cfg.sections('network', 'interface', function(x) { if (x.type === 'bridge') bridgeIfaces['br-' + x['.name']] = true; });
		var liveOf = {};
		this.devices.forEach(function(d) { liveOf[d.getName()] = d; });

		s = m.section(form.GridSection, 'device', _('Devices'));
		s.addremove = true;
		s.anonymous = true;
		s.addbtntitle = _('Add device configuration…');
		s.cfgsections = function() {
			var named = {}, rows = L.cfg.sections('network', 'device').slice().sort(function(a, b) {
				return (a.name || '') < (b.name || '') ? -1 : (a.name || '') > (b.name || '');
			}).map(function(x) { named[x.name] = true; return x['.name']; });
			self.devices.forEach(function(d) {
				var n = d.getName();
				if (named[n] || bridgeIfaces[n]) return;
				if (d.getType() === 'wifi' && !d.isUp()) return;
				rows.push('dev:' + n);
			});
			return rows;
		};
		var devName = function(sid) { return sid.indexOf('dev:') === 0 ? sid.substr(4) : L.cfg.get('network', sid, 'name'); };
		var typeOf = function(sid) {
			var t;
			if (sid.indexOf('dev:') === 0) { var d = liveOf[sid.substr(4)]; if (!d) return null; t = d.getType(); }
			else t = L.cfg.get('network', sid, 'type') || 'ethernet';
			if (t === 'vlan' || t === '8021q') return '8021q';
			if (['8021ad', 'bridge', 'tunnel', 'macvlan', 'veth'].indexOf(t) >= 0) return t;
			return 'ethernet';
		};
		var typeText = function(t) {
			return { '8021q': _('VLAN (802.1q)'), '8021ad': _('VLAN (802.1ad)'), bridge: _('Bridge device'), tunnel: _('Tunnel device'),
				macvlan: _('MAC VLAN'), veth: _('Virtual Ethernet'), ethernet: _('Network device') }[t];
		};

		o = s.option(form.DummyValue, 'name', _('Device'));
		o.textvalue = function(sid) {
			var n = devName(sid), d = liveOf[n];
			var style = sid.indexOf('dev:') === 0 ? 'opacity:.5' : null;
			if (!d) return E('span', { 'style': style }, [ renderDevIcon(null), T(' ' + (n || '')) ]);
			var badge = nettools.renderDevBadge(d);
			var link = [ 'bridge', 'wifi', 'alias', 'tunnel' ].indexOf(d.getType()) < 0 ? nettools.renderPortStatus(d) : null;
			return E('span', { 'style': style }, [ badge, link ? ' ' : null, link ]);
		};
		o = s.option(form.DummyValue, 'type', _('Type'));
		o.textvalue = function(sid) { var t = typeOf(sid); return t ? E('span', {}, typeText(t)) : E('em', {}, _('Device not present')); };
		['macaddr', 'mtu'].forEach(function(opt) {
			o = s.option(form.DummyValue, opt, opt === 'mtu' ? _('MTU') : _('MAC Address'));
			o.textvalue = function(sid) {
				var d = liveOf[devName(sid)];
				var live = d ? (opt === 'mtu' ? d.getMTU() : d.getMAC()) : null;
				var conf = sid.indexOf('dev:') === 0 ? null : L.cfg.get('network', sid, opt);
				if (conf != null)
					return E('strong', { 'title': _('The value is overridden by configuration. Original: %s').format(live != null ? live : _('unknown')) },
						[ T(opt === 'macaddr' ? String(conf).toUpperCase() : conf) ]);
				return T(live != null ? live : '-');
			};
		});
		s.renderRowActions = function(sid) {
			var ro = m.isReadonly(), pseudo = sid.indexOf('dev:') === 0;
			return E('td', { 'class': 'td cfb-section-table-cell nowrap cfb-section-actions' }, E('div', {}, [
				E('button', { 'class': 'cfb-button cfb-button-edit', 'title': _('Configure…'), 'disabled': ro ? '' : null,
					'click': ui.createHandlerFn(s, 'handleConfigure', sid) }, _('Configure…')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-remove', 'title': _('Remove related device settings from the configuration'),
					'disabled': (ro || pseudo) ? '' : null, 'click': ui.createHandlerFn(s, 'handleRemove', sid) }, _('Reset'))
			]));
		};
		s.handleConfigure = function(sid) {
			if (sid.indexOf('dev:') === 0) {
				var t = typeOf(sid);
				var n = L.cfg.add('network', 'device');
				L.cfg.set('network', n, 'name', sid.substr(4));
				if (t && t !== 'ethernet') L.cfg.set('network', n, 'type', t);
				s.addedSection = n;
				sid = n;
			}
			return s.renderMoreOptionsModal(sid);
		};
		s.modaltitle = function(sid) {
			var n = L.cfg.get('network', sid, 'name');
			if (!n) return _('Add device configuration');
			return _('%s: %q').format(typeText(typeOf(sid)) || _('Network device'), n);
		};
		s.handleRemove = function(sid) {
			var sec = L.cfg.get('network', sid);
			if (sec && sec.type === 'bridge')
				L.cfg.sections('network', 'bridge-vlan', function(bv) { if (bv.device === sec.name) L.cfg.remove('network', bv['.name']); });
			L.cfg.remove('network', sid);
			return m.save(null, true);
		};
		var origCancel = s.handleModalCancel;
		s.handleModalCancel = function(modalMap) {
			L.toArray(modalMap.children[0].added_vlans).forEach(function(v) { L.cfg.remove('network', v); });
			var sid = s.addedSection;
			if (sid) {
				var n = L.cfg.get('network', sid, 'name');
				L.cfg.sections('network', 'bridge-vlan', function(bv) { if (n && bv.device === n) L.cfg.remove('network', bv['.name']); });
			}
			return origCancel.call(this, modalMap);
		};
		s.addModalOptions = function(ms, sid) {
			ms.children = [];
			var n = L.cfg.get('network', sid, 'name');
			nettools.liveNames = Object.keys(liveOf);
			return nettools.addDeviceOptions(ms, n ? liveOf[n] || null : null, !n);
		};
	}
});
