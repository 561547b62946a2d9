'use strict';
'require form';
'require network';
'require rpc';
'require ui';
/*
 * Switch VLANs: per `switch` section its feature options and a table of
 * its `switch_vlan` sections with one column per port; changing how the
 * CPU port carries a VLAN renames the interface devices that followed it.
 */

var callFeatures = rpc.declare({ object: 'rore', method: 'getSwctlFeatures', params: ['switch'], expect: { '': {} } });
var callPortState = rpc.declare({ object: 'rore', method: 'getSwctlPortState', params: ['switch'], expect: { result: [] } });

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

var fallbackTopology = {
	ports: [0, 1, 2, 3, 4].map(function(n) { return { num: n, label: 'Port %d'.format(n + 1) }; })
		.concat([{ num: 5, label: 'CPU (eth0)', device: 'eth0', need_tag: false }]),
	netdevs: { 5: 'eth0' }
};

function portStatus(st) {
	if (!st || !st.link)
		return E('small', {}, [ E('img', { 'src': L.resource('icons/port_down.png'), 'alt': '' }), E('br'), T(_('no link')) ]);
	return E('small', {}, [ E('img', { 'src': L.resource('icons/port_up.png'), 'alt': '' }), E('br'),
		T('%d%s'.format(st.speed || 0, 'baseT')), E('br'), T(st.duplex ? _('full-duplex') : _('half-duplex')) ]);
}

/* Redraws the link states of the ports from a fresh reading of each switch
 * (the drawn cells and the nodes later cells are copied from). */
function refreshPorts(names, statusNodes) {
	return Promise.all(names.map(function(n) { return L.resolveDefault(callPortState(n), null); })).then(function(r) {
		names.forEach(function(n, i) {
			if (!Array.isArray(r[i])) return;
			var byPort = {};
			r[i].forEach(function(st) { byPort[st.port] = st; });
			var nodes = Array.prototype.slice.call(document.querySelectorAll('.port-status[data-switch]')).concat(statusNodes);
			nodes.forEach(function(node) {
				if (node.getAttribute('data-switch') !== n) return;
				L.dom.content(node, portStatus(byPort[+node.getAttribute('data-port')]));
			});
		});
	});
}

return L.view.extend({
	load: function() {
		return network.getSwitchTopologies().then(function(topologies) {
			var names = [];
			L.cfg.sections('network', 'switch', function(s) { names.push(s.name || s['.name']); });
			return Promise.all(names.map(function(n) {
				return Promise.all([L.resolveDefault(callFeatures(n), {}), L.resolveDefault(callPortState(n), [])]);
			})).then(function(r) {
				var info = {};
				names.forEach(function(n, i) { info[n] = { features: r[i][0] || {}, states: r[i][1] || [] }; });
				return [topologies || {}, info];
			});
		});
	},

	render: function(data) {
		var topologies = data[0], info = data[1], m, s, o;
		m = new form.Map('network', _('Switch'),
			_('The network ports on this device can be combined to several <abbr title="Virtual Local Area Network">VLAN</abbr>s in which computers can communicate directly with each other. <abbr title="Virtual Local Area Network">VLAN</abbr>s are often used to separate different network segments. Often there is by default one Uplink port for a connection to the next greater network like the internet and other ports for a local network.'));
		var statusNodes = [];

		L.cfg.sections('network', 'switch', function(sw) {
			var name = sw.name || sw['.name'], feat = (info[name] || {}).features || {}, topo = topologies[name];
			if (!topo) {
				ui.addNotification(null, E('p', {}, [ T(_('Switch %q has an unknown topology - the VLAN settings might not be accurate.').format(name)) ]));
				topo = fallbackTopology;
			}
			var title = feat.switch_title ? ' (%s)'.format(feat.switch_title) : '';
			var minVid = feat.min_vid != null ? +feat.min_vid : 0, numVlans = feat.num_vlans != null ? +feat.num_vlans : 16;
			var maxVid = feat.vid_option ? 4094 : numVlans - 1;
			var vidOpt = feat.vid_option || 'vlan';

			s = m.section(form.NamedSection, sw['.name'], 'switch', _('Switch %q').format(name) + title);
			s.addremove = false;
			if (feat.vlan_option) { o = s.option(form.Flag, feat.vlan_option, _('Enable VLAN functionality')); o.rmempty = false; }
			if (feat.learning_option) { o = s.option(form.Flag, feat.learning_option, _('Enable learning and aging')); o.default = o.enabled; }
			if (feat.jumbo_option) { o = s.option(form.Flag, feat.jumbo_option, _('Enable Jumbo Frame passthrough')); o.enabled = '3'; o.optional = true; }
			if (feat.mirror_option) {
				s.option(form.Flag, 'enable_mirror_rx', _('Enable mirroring of incoming packets'));
				s.option(form.Flag, 'enable_mirror_tx', _('Enable mirroring of outgoing packets'));
				['mirror_source_port', 'mirror_monitor_port'].forEach(function(mo) {
					o = s.option(form.ListValue, mo, mo === 'mirror_source_port' ? _('Mirror source port') : _('Mirror monitor port'));
					topo.ports.forEach(function(p) { o.value(p.num, p.label); });
					o.depends('enable_mirror_rx', '1');
					o.depends('enable_mirror_tx', '1');
				});
			}

			var vs = m.section(form.TableSection, 'switch_vlan', _('VLANs on %q').format(name) + title);
			vs.anonymous = true;
			vs.addremove = true;
			vs.addbtntitle = _('Add VLAN');
			var mine = function() { return L.cfg.sections('network', 'switch_vlan').filter(function(x) { return x.device === name; }); };
			var vidOf = function(x) { var v = x[vidOpt] != null ? x[vidOpt] : x.vlan; return v != null ? +v : 9999; };
			vs.cfgsections = function() {
				return mine().sort(function(a, b) { return vidOf(a) - vidOf(b); }).map(function(x) { return x['.name']; });
			};
			vs.handleAdd = function() {
				var maxVlan = 0, maxVid = 0;
				mine().forEach(function(x) { maxVlan = Math.max(maxVlan, +x.vlan || 0); if (feat.vid_option) maxVid = Math.max(maxVid, +x[feat.vid_option] || 0); });
				var n = L.cfg.add('network', 'switch_vlan');
				L.cfg.set('network', n, 'device', name);
				L.cfg.set('network', n, 'vlan', String(maxVlan + 1));
				if (feat.vid_option) L.cfg.set('network', n, feat.vid_option, String(maxVid + 1));
				return this.map.save(null, true);
			};

			var portOpts = [];
			o = vs.option(form.Value, vidOpt, _('VLAN ID'), E('div', { 'class': 'left' }, _('Port status:')).outerHTML);
			o.rmempty = false;
			o.forcewrite = true;
			o.validate = function(sid, v) {
				var n = +v;
				if (!/^[0-9]+$/.test(String(v)) || n < minVid || n > maxVid)
					return _('Invalid VLAN ID given! Only IDs between %d and %d are allowed.').format(minVid, maxVid);
				var dup = mine().some(function(x) {
					if (x['.name'] === sid) return false;
					var el = o.getUIElement(x['.name']);
					return +(el ? el.getValue() : vidOf(x)) === n;
				});
				return dup ? _('Invalid VLAN ID given! Only unique IDs are allowed') : true;
			};
			o.write = function(sid, value) {
				var oldVid = L.cfg.get('network', sid, vidOpt) != null ? L.cfg.get('network', sid, vidOpt) : L.cfg.get('network', sid, 'vlan');
				var entries = portOpts.slice().sort(function(a, b) { return String(a.num) < String(b.num) ? -1 : String(a.num) > String(b.num); })
					.map(function(po) { var st = po.opt.formvalue(sid); return st === 't' ? po.num + 't' : (st === 'u' ? String(po.num) : null); })
					.filter(function(x) { return x != null; });
				portOpts.forEach(function(po) {
					var p = po.port;
					if (!p.device) return;
					var oldSt = po.opt.cfgvalue(sid), newSt = po.opt.formvalue(sid);
					if (oldSt === newSt && String(oldVid) === String(value)) return;
					var before = oldSt === 'u' ? p.device : '%s.%s'.format(p.device, oldVid);
					var after = newSt === 'u' ? p.device : '%s.%s'.format(p.device, value);
					if (!oldSt || !newSt || before === after) return;
					L.cfg.sections('network', 'interface', function(ifc) {
						var list = L.toArray(ifc.ifname);
						var i = list.indexOf(before);
						if (i < 0) return;
						list[i] = after;
						L.cfg.set('network', ifc['.name'], 'ifname', Array.isArray(ifc.ifname) ? list : list.join(' '));
						ui.addNotification(null, E('p', {}, [ T(_('Interface %q device auto-migrated from %q to %q.').format(ifc['.name'], before, after)) ]));
					});
				});
				L.cfg.set('network', sid, 'ports', entries.join(' '));
				if (feat.vlan4k_option) L.cfg.set('network', sw['.name'], feat.vlan4k_option, '1');
				L.cfg.set('network', sid, vidOpt, value);
			};

			vs.option(form.Value, 'description', _('Description'));

			var states = (info[name] || {}).states || [];
			topo.ports.forEach(function(p) {
				var st = states.filter(function(x) { return x.port === p.num; })[0];
				var po = vs.option(form.ListValue, String(p.num), p.label);
				po.cfgoption = 'ports';
				po.value('', _('off'));
				if (!p.need_tag) po.value('u', _('untagged'));
				po.value('t', _('tagged'));
				var status = E('div', { 'class': 'port-status', 'data-switch': name, 'data-port': p.num }, portStatus(st));
				statusNodes.push(status);
				po.description = function() { return status.cloneNode(true).outerHTML; };
				po.cfgvalue = function(sid) {
					var list = String(L.cfg.get('network', sid, 'ports') || '').split(/\s+/);
					for (var i = 0; i < list.length; i++) {
						var mm = /^([0-9]+)([tu]?)/.exec(list[i]);
						if (mm && +mm[1] === p.num) return mm[2] || 'u';
					}
					return '';
				};
				po.write = po.remove = function() {};
				po.validate = function(sid, v) {
					if (v !== 'u') return true;
					var other = vs.cfgsections().some(function(x) { return x !== sid && (po.formvalue(x) != null ? po.formvalue(x) : po.cfgvalue(x)) === 'u'; });
					return other ? _('%s is untagged in multiple VLANs!').format(p.label) : true;
				};
				portOpts.push({ num: p.num, port: p, opt: po });
			});
		});

		var names = Object.keys(info);
		return m.render().then(function(node) {
			if (names.length) L.Poll.add(function() { return refreshPorts(names, statusNodes); });
			return node;
		});
	}
});
