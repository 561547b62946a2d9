'use strict';
'require form';
'require network';
'require tools.widgets as widgets';
/*
 * The network device editor (`device` sections and their bridge VLANs)
 * and the device and port badges the interfaces page draws and refreshes.
 * Device names come from the system: they are put into the page as text.
 */

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

function icon(type, up) {
	var t = { bridge: 'bridge', wifi: 'wifi', alias: 'alias', switch: 'switch', vlan: 'vlan', tunnel: 'tunnel' }[type] || 'ethernet';
	return L.resource('icons/%s%s.png'.format(t, up ? '' : '_disabled'));
}

/* eth2 before eth10: by name stem, then by the trailing number. */
function portCmp(a, b) {
	var x = /^(.*?)([0-9]*)$/.exec(a), y = /^(.*?)([0-9]*)$/.exec(b);
	if (x[1] !== y[1]) return x[1] < y[1] ? -1 : 1;
	return (+x[2] || 0) - (+y[2] || 0);
}

/* The states of a port in a `ports` list entry: {u|t, '*'}. */
function parsePort(entry) {
	var m = /^([^:]+)(?::([ut*]*))?$/.exec(entry);
	if (!m) return null;
	var st = m[2] || '';
	return { port: m[1], tagged: st.indexOf('t') >= 0, primary: st.indexOf('*') >= 0 };
}

function formatPort(port, states) {
	if (!states.length || states.indexOf('-') >= 0) return null;
	var tagged = states.indexOf('t') >= 0, primary = states.indexOf('*') >= 0;
	if (!tagged && !primary) return port;
	return '%s:%s%s'.format(port, tagged ? 't' : 'u', primary ? '*' : '');
}

function isBridgePort(dev) {
	if (!dev) return false;
	if (dev.isBridgePort && dev.isBridgePort()) return true;
	var name = dev.getName(), found = false;
	L.cfg.sections('network', null, function(s) {
		if ((s['.type'] === 'interface' || s['.type'] === 'device') && s.type === 'bridge' && L.toArray(s.ifname).indexOf(name) >= 0) found = true;
	});
	return found;
}

var Tools = L.Class.extend({
	parsePort: parsePort,
	formatPort: formatPort,
	portCmp: portCmp,

	replaceOption: function(s, tabName, cls, name, title, description) {
		s.children = s.children.filter(function(o) { return o.option !== name; });
		if (s.tabs) Object.keys(s.tabs).forEach(function(t) {
			s.tabs[t].children = s.tabs[t].children.filter(function(o) { return o.option !== name; });
		});
		return s.taboption(tabName, cls, name, title, description);
	},

	/* Fills a badge with the device's icon and name. */
	updateDevBadge: function(node, dev) {
		var type = dev ? dev.getType() : null, up = !!(dev && dev.getCarrier());
		L.dom.content(node, [ E('img', { 'src': icon(type, up), 'alt': '' }), T(' ' + (dev ? dev.getShortName() || dev.getName() : '')) ]);
		return node;
	},

	/* Fills a badge with the link state of a port. */
	updatePortStatus: function(node, dev) {
		var carrier = dev && dev.getCarrier(), speed = dev && dev.getSpeed(), duplex = dev && dev.getDuplex();
		var img = E('img', { 'src': L.resource(carrier ? 'icons/port_up.png' : 'icons/port_down.png'), 'alt': '' });
		if (carrier && speed > 0 && duplex) {
			node.setAttribute('title', '%s, %d MBit/s, %s'.format(_('Connected'), speed, duplex === 'full' ? _('full-duplex') : _('half-duplex')));
			L.dom.content(node, [ img, T(' %d%s'.format(speed, duplex === 'full' ? 'FD' : 'HD')) ]);
		}
		else {
			node.setAttribute('title', carrier ? _('Connected') : _('no link'));
			L.dom.content(node, [ img, T(' ' + (carrier ? _('Connected') : _('no link'))) ]);
		}
		return node;
	},

	renderDevBadge: function(dev) {
		return this.updateDevBadge(E('span', { 'class': 'ifacebadge port-status-device', 'data-device': dev ? dev.getName() : '' }), dev);
	},

	renderPortStatus: function(dev) {
		return this.updatePortStatus(E('span', { 'class': 'ifacebadge port-status-link', 'data-device': dev ? dev.getName() : '' }), dev);
	},

	/* Refreshes every badge under `root` from the devices of `devices`
	 * (by the name in its data-device attribute). */
	updateBadges: function(root, devices) {
		var self = this, byName = {};
		L.toArray(devices).forEach(function(d) { byName[d.getName()] = d; });
		Array.prototype.forEach.call(root.querySelectorAll('.port-status-device[data-device], .port-status-link[data-device]'), function(node) {
			var d = byName[node.getAttribute('data-device')];
			if (!d) return;
			if (node.classList.contains('port-status-device')) self.updateDevBadge(node, d);
			else self.updatePortStatus(node, d);
		});
	},

	/* The device editor's tabs and options on form section `s`. */
	addDeviceOptions: function(s, dev, isNew) {
		var self = this, o, sid = s.section;
		var ro = function(x) { x.readonly = !isNew; return x; };
		var add = function(tab, cls, name, title, descr) { return self.replaceOption(s, tab, cls, name, title, descr); };
		var liveName = dev ? dev.getName() : null;
		s.added_vlans = s.added_vlans || [];
		['devgeneral', 'devadvanced', 'brport', 'bridgevlan'].forEach(function(t) {
			if (s.tabs && s.tabs[t]) return;
			s.tab(t, { devgeneral: _('General device options'), devadvanced: _('Advanced device options'),
				brport: _('Bridge port specific options'), bridgevlan: _('Bridge VLAN filtering') }[t]);
		});

		o = ro(add('devgeneral', form.ListValue, 'type', _('Device type')));
		o.value('', _('Network device'));
		o.value('bridge', _('Bridge device'));
		o.value('8021q', _('VLAN (802.1q)'));
		o.value('8021ad', _('VLAN (802.1ad)'));
		o.value('macvlan', _('MAC VLAN'));
		o.value('veth', _('Virtual Ethernet'));

		o = ro(add('devgeneral', widgets.DeviceSelect, 'name_simple', _('Existing device')));
		o.cfgoption = 'name';
		o.default = liveName;
		o.rmempty = false;
		o.noaliases = true;
		o.depends('type', '');
		o.filter = function(section_id, name) {
			var other = L.cfg.sections('network', 'device').some(function(x) { return x['.name'] !== sid && x.name === name; });
			return !other;
		};
		o.validate = function(section_id, v) {
			var dup = L.cfg.sections('network', 'device').some(function(x) { return x['.name'] !== sid && x.name === v; });
			return dup ? _('A configuration for the device "%s" already exists').format(v) : true;
		};

		o = ro(add('devgeneral', widgets.DeviceSelect, 'ifname_single', _('Base device')));
		o.cfgoption = 'ifname';
		o.default = liveName && /\.[0-9]+$/.test(liveName) ? liveName.replace(/\.[0-9]+$/, '') : null;
		o.rmempty = false;
		o.noaliases = true;
		['8021q', '8021ad', 'macvlan'].forEach(function(t) { o.depends('type', t); });
		var baseOpt = o;

		o = ro(add('devgeneral', form.Value, 'vid', _('VLAN ID')));
		o.default = liveName && /\.([0-9]+)$/.test(liveName) ? /\.([0-9]+)$/.exec(liveName)[1] : null;
		o.rmempty = false;
		o.datatype = 'range(1, 4094)';
		o.depends('type', '8021q');
		o.depends('type', '8021ad');
		var vidOpt = o;

		o = add('devgeneral', form.ListValue, 'mode', _('Mode'));
		o.value('vepa', _('VEPA (Virtual Ethernet Port Aggregator)', 'MACVLAN mode'));
		o.value('private', _('Private (Prevent communication between MAC VLANs)', 'MACVLAN mode'));
		o.value('bridge', _('Bridge (Support direct communication between MAC VLANs)', 'MACVLAN mode'));
		o.value('passthru', _('Pass-through (Mirror physical device to single MAC VLAN)', 'MACVLAN mode'));
		o.depends('type', 'macvlan');

		o = ro(add('devgeneral', form.Value, 'name_complex', _('Device name')));
		o.cfgoption = 'name';
		o.rmempty = false;
		o.datatype = 'maxlength(15)';
		['bridge', '8021q', '8021ad', 'macvlan', 'veth'].forEach(function(t) { o.depends('type', t); });
		var nameOpt = o;
		o.validate = function(section_id, v) {
			var taken = L.cfg.sections('network', 'device').some(function(x) { return x['.name'] !== sid && x.name === v; });
			if (!taken && isNew && self.liveNames && self.liveNames.indexOf(v) >= 0) taken = true;
			return taken ? _('The device name "%s" is already taken').format(v) : true;
		};

		/* proposed names for new MAC VLANs and VLANs while the name is untouched */
		var propose = function(section_id) {
			if (!isNew) return;
			var el = nameOpt.getUIElement(section_id);
			if (!el || el.isChanged()) return;
			var t = s.children.filter(function(c) { return c.option === 'type'; })[0].formvalue(section_id);
			var base = baseOpt.formvalue(section_id), vid = vidOpt.formvalue(section_id);
			if (t === 'macvlan' && base) el.setValue(self.macvlanName(base, sid));
			else if ((t === '8021q' || t === '8021ad') && base && vid) el.setValue('%s.%d'.format(base, +vid));
		};
		baseOpt.onchange = vidOpt.onchange = propose;
		var baseValidate = function(section_id, v) { propose(section_id); return true; };
		baseOpt.validate = baseValidate;
		vidOpt.validate = function(section_id, v) { propose(section_id); return true; };

		o = add('devgeneral', widgets.DeviceSelect, 'ifname_multi', _('Bridge ports'),
			_('Specifies the wired ports to attach to this bridge. In order to attach wireless networks, choose the associated interface as network in the wireless settings.'));
		o.cfgoption = 'ports';
		o.multiple = true;
		o.size = 10;
		o.noaliases = true;
		o.nobridges = true;
		o.default = dev && dev.getPorts ? L.toArray(dev.getPorts()).filter(function(p) { return p.getType() !== 'wifi'; }).map(function(p) { return p.getName(); }) : null;
		o.depends('type', 'bridge');

		o = add('devgeneral', form.Flag, 'bridge_empty', _('Bring up empty bridge'), _('Bring up the bridge interface even if no ports are attached'));
		o.depends('type', 'bridge');

		o = add('devgeneral', form.Value, 'mtu', _('MTU'));
		o.placeholder = dev ? dev.getMTU() : null;
		o.datatype = 'range(576, 9200)';
		o.validate = function(section_id, v) {
			var t = L.cfg.get('network', sid, 'type');
			var parent = dev && dev.getParent ? dev.getParent() : null;
			if (v && (t === '8021q' || t === '8021ad') && parent && parent.getMTU() && +v > parent.getMTU())
				return _('The MTU must not exceed the parent device MTU of %d bytes').format(parent.getMTU());
			return true;
		};

		o = add('devgeneral', form.Value, 'macaddr', _('MAC address'));
		o.placeholder = dev ? dev.getMAC() : null;
		o.datatype = 'macaddr';

		o = add('devgeneral', form.Value, 'peer_name', _('Peer device name'));
		var nveth = 0, seen = false;
		L.cfg.sections('network', 'device', function(x) { if (x['.name'] === sid) seen = true; else if (!seen && x.type === 'veth') nveth++; });
		o.placeholder = 'veth%d'.format(nveth);
		o.datatype = 'maxlength(15)';
		o.depends('type', 'veth');

		o = add('devgeneral', form.Value, 'peer_macaddr', _('Peer MAC address'));
		o.datatype = 'macaddr';
		o.depends('type', 'veth');

		o = add('devgeneral', form.Value, 'txqueuelen', _('TX queue length'));
		o.placeholder = dev && dev.dev ? dev.dev.qlen : null;
		o.datatype = 'uinteger';

		o = add('devgeneral', form.Flag, 'ipv6', _('Enable IPv6'));
		o.default = o.enabled;
		o = add('devgeneral', form.Value, 'mtu6', _('IPv6 MTU'));
		o.placeholder = dev ? dev.getMTU() : null;
		o.datatype = 'max(9200)';
		o.depends('ipv6', '1');
		o = add('devgeneral', form.Value, 'dadtransmits', _('DAD transmits'), _('Amount of Duplicate Address Detection probes to send'));
		o.placeholder = '1';
		o.datatype = 'uinteger';
		o.depends('ipv6', '1');

		var qos = function(v) {
			if (v == null || v === '') return true;
			var m = /^([0-9]+):([0-9]+)$/.exec(v);
			return m && +m[1] <= 4294967295 && +m[2] <= 4294967295 ? true : _('Expecting two priority values separated by a colon');
		};
		o = add('devadvanced', form.DynamicList, 'ingress_qos_mapping', _('Ingress QoS mapping'),
			_('Defines a mapping of VLAN header priority to the Linux internal packet priority on incoming frames'));
		o.validate = function(sid2, v) { return qos(v); };
		o.depends('type', '8021q'); o.depends('type', '8021ad');
		o = add('devadvanced', form.DynamicList, 'egress_qos_mapping', _('Egress QoS mapping'),
			_('Defines a mapping of Linux internal packet priority to VLAN header priority but for outgoing frames'));
		o.validate = function(sid2, v) { return qos(v); };
		o.depends('type', '8021q'); o.depends('type', '8021ad');

		var bval = function(name, title, descr, ph, dt, deps) {
			var x = add('devadvanced', form.Value, name, title, descr);
			x.placeholder = ph;
			x.datatype = dt;
			x.depends(Object.assign({ type: 'bridge' }, deps || {}));
			return x;
		};
		bval('priority', _('Priority'), null, '32767', 'range(0, 65535)');
		bval('ageing_time', _('Ageing time'), _('Timeout in seconds for learned MAC addresses in the forwarding database'), '30', 'uinteger');
		o = add('devadvanced', form.Flag, 'stp', _('Enable <abbr title="Spanning Tree Protocol">STP</abbr>'), _('Enables the Spanning Tree Protocol on this bridge'));
		o.depends('type', 'bridge');
		bval('hello_time', _('Hello interval'), _('Interval in seconds for STP hello packets'), '2', 'range(1, 10)', { stp: '1' });
		bval('forward_delay', _('Forward delay'), _('Time in seconds to spend in listening and learning states'), '15', 'range(2, 30)', { stp: '1' });
		bval('max_age', _('Maximum age'), _('Timeout in seconds until topology updates on link loss'), '20', 'range(6, 40)', { stp: '1' });
		o = add('devadvanced', form.Flag, 'igmp_snooping', _('Enable <abbr title="Internet Group Management Protocol">IGMP</abbr> snooping'), _('Enables IGMP snooping on this bridge'));
		o.depends('type', 'bridge');
		bval('hash_max', _('Maximum snooping table size'), null, '512', 'uinteger', { igmp_snooping: '1' });
		o = add('devadvanced', form.Flag, 'multicast_querier', _('Enable multicast querier'));
		o.default = function() { return L.cfg.get('network', sid, 'igmp_snooping') === '1' ? '1' : '0'; };
		o.depends('type', 'bridge');
		bval('robustness', _('Robustness'), _('The robustness value allows tuning for the expected packet loss on the network. If a network is expected to be lossy, the robustness value may be increased. IGMP is robust to (Robustness-1) packet losses'), '2', 'min(1)', { multicast_querier: '1' });
		var qi = bval('query_interval', _('Query interval'), _('Interval in centiseconds between multicast general queries. By varying the value, an administrator may tune the number of IGMP messages on the subnet; larger values cause IGMP Queries to be sent less often'), '12500', 'uinteger', { multicast_querier: '1' });
		o = bval('query_response_interval', _('Query response interval'), _('The max response time in centiseconds inserted into the periodic general queries. By varying the value, an administrator may tune the burstiness of IGMP messages on the subnet; larger values make the traffic less bursty, as host responses are spread out over a larger interval'), '1000', 'uinteger', { multicast_querier: '1' });
		o.validate = function(section_id, v) {
			var q = qi.formvalue(section_id) || qi.placeholder;
			return v == null || v === '' || +v < +q ? true : _('The query response interval must be lower than the query interval value');
		};
		bval('last_member_interval', _('Last member interval'), _('The max response time in centiseconds inserted into group-specific queries sent in response to leave group messages. It is also the amount of time between group-specific query messages. This value may be tuned to modify the ') + '"' + _('leave latency') + '"' + _(' of the network. A reduced value results in reduced time to detect the loss of the last member of a group'), '100', 'uinteger', { multicast_querier: '1' });

		add('devadvanced', form.Flag, 'promisc', _('Enable promiscuous mode'));
		o = add('devadvanced', form.ListValue, 'rpfilter', _('Reverse path filter'));
		o.value('', _('disabled'));
		o.value('loose', _('Loose filtering'));
		o.value('strict', _('Strict filtering'));
		o.cfgvalue = function(section_id) {
			var v = L.cfg.get('network', sid, 'rpfilter');
			return v === '1' ? 'loose' : (v === '2' ? 'strict' : v);
		};
		add('devadvanced', form.Flag, 'acceptlocal', _('Accept local'), _('Accept packets with local source addresses'));
		o = add('devadvanced', form.Flag, 'sendredirects', _('Send ICMP redirects'));
		o.default = o.enabled;
		o = add('devadvanced', form.Value, 'neighreachabletime', _('Neighbour cache validity'), _('Time in milliseconds'));
		o.placeholder = '30000'; o.datatype = 'uinteger';
		o = add('devadvanced', form.Value, 'neighgcstaletime', _('Stale neighbour cache timeout'), _('Timeout in seconds'));
		o.placeholder = '60'; o.datatype = 'uinteger';
		o = add('devadvanced', form.Value, 'neighlocktime', _('Minimum ARP validity time'), _('Minimum required time in seconds before an ARP entry may be replaced. Prevents ARP cache thrashing.'));
		o.placeholder = '0'; o.datatype = 'uinteger';
		o = add('devadvanced', form.Flag, 'multicast', _('Enable multicast support'));
		o.default = o.enabled;
		o = add('devadvanced', form.ListValue, 'igmpversion', _('Force IGMP version'));
		o.value('', _('No enforcement')); o.value('1', _('Enforce IGMPv1')); o.value('2', _('Enforce IGMPv2')); o.value('3', _('Enforce IGMPv3'));
		o.depends('multicast', '1');
		o = add('devadvanced', form.ListValue, 'mldversion', _('Force MLD version'));
		o.value('', _('No enforcement')); o.value('1', _('Enforce MLD version 1')); o.value('2', _('Enforce MLD version 2'));
		o.depends('multicast', '1');

		if (isBridgePort(dev)) {
			o = add('brport', form.Flag, 'learning', _('Enable MAC address learning'));
			o.default = o.enabled;
			o = add('brport', form.Flag, 'unicast_flood', _('Enable unicast flooding'));
			o.default = o.enabled;
			add('brport', form.Flag, 'isolate', _('Port isolation'), _('Only allow communication with non-isolated bridge ports when enabled'));
			o = add('brport', form.ListValue, 'multicast_router', _('Multicast routing'));
			o.value('', _('Never')); o.value('1', _('Learn')); o.value('2', _('Always'));
			o.depends('multicast', '1');
			o = add('brport', form.Flag, 'multicast_to_unicast', _('Multicast to unicast'), _('Forward multicast packets as unicast packets on this device.'));
			o.depends('multicast', '1');
			o = add('brport', form.Flag, 'multicast_fast_leave', _('Enable multicast fast leave'));
			o.depends('multicast', '1');
		}

		o = add('bridgevlan', form.Flag, 'vlan_filtering', _('Enable VLAN filtering'));
		o.depends('type', 'bridge');
		o.default = function() {
			var n = L.cfg.get('network', sid, 'name');
			return L.cfg.sections('network', 'bridge-vlan').some(function(v) { return n && v.device === n; }) ? '1' : '0';
		};

		o = add('bridgevlan', form.SectionValue, 'bridge-vlan', form.TableSection, 'bridge-vlan');
		o.depends('type', 'bridge');
		this.addBridgeVlanTable(o.subsection, sid, s);
	},

	/* The smallest "<base>mac<n>" that no other device section uses. */
	macvlanName: function(base, sid) {
		var used = {};
		L.cfg.sections('network', 'device', function(x) { if (x['.name'] !== sid && x.name) used[x.name] = true; });
		for (var i = 0; ; i++) if (!used['%smac%d'.format(base, i)]) return '%smac%d'.format(base, i);
	},

	/* The ports of a bridge's VLAN table: its ports and those its VLANs name. */
	bridgePorts: function(sid) {
		var name = L.cfg.get('network', sid, 'name'), ports = {};
		L.toArray(L.cfg.get('network', sid, 'ports')).forEach(function(p) { ports[p] = true; });
		L.cfg.sections('network', 'bridge-vlan', function(v) {
			if (v.device !== name) return;
			L.toArray(v.ports).forEach(function(e) { var p = parsePort(e); if (p) ports[p.port] = true; });
		});
		return Object.keys(ports).sort(portCmp);
	},

	addBridgeVlanTable: function(ss, sid, parent) {
		var self = this, o;
		ss.addremove = true;
		ss.anonymous = true;
		var brname = function() { return L.cfg.get('network', sid, 'name'); };
		ss.filter = function(vsid) { return L.cfg.get('network', vsid, 'device') === brname(); };
		ss.handleAdd = function() {
			var max = 0;
			L.cfg.sections('network', 'bridge-vlan', function(v) { if (v.device === brname() && +v.vlan > max) max = +v.vlan; });
			var n = L.cfg.add('network', 'bridge-vlan');
			L.cfg.set('network', n, 'device', brname());
			L.cfg.set('network', n, 'vlan', String(max + 1));
			parent.added_vlans = (parent.added_vlans || []).concat(n);
			return this.map.save(null, true);
		};
		o = ss.option(form.Value, 'vlan', _('VLAN ID'));
		o.datatype = 'range(1, 4094)';
		o.rmempty = false;
		o.validate = function(vsid, v) {
			var dup = L.cfg.sections('network', 'bridge-vlan').some(function(x) { return x['.name'] !== vsid && x.device === brname() && x.vlan === v; });
			return dup ? _('The VLAN ID must be unique') : true;
		};
		o = ss.option(form.Flag, 'local', _('Local'));
		o.default = o.enabled;
		this.bridgePorts(sid).forEach(function(port) {
			var p = ss.option(form.ListValue, port, port);
			p.cfgoption = 'ports';
			p.multiple = true;
			p.widget = 'checkbox';
			p.orientation = 'horizontal';
			p.value('-', '-');
			p.value('u', _('Egress untagged', 'VLAN port state'));
			p.value('t', _('Egress tagged', 'VLAN port state'));
			p.value('*', _('Primary VLAN ID', 'VLAN port state'));
			p.cfgvalue = function(vsid) {
				var e = L.toArray(L.cfg.get('network', vsid, 'ports')).map(parsePort).filter(function(x) { return x && x.port === port; })[0];
				if (!e) return ['-'];
				return [e.tagged ? 't' : 'u'].concat(e.primary ? ['*'] : []);
			};
			p.write = p.remove = function(vsid, value) { self.writePort(vsid, port, L.toArray(value), brname()); };
		});
	},

	/* One port's states into a VLAN's `ports`; a primary VLAN is unique per port. */
	writePort: function(vsid, port, states, brname) {
		var list = L.toArray(L.cfg.get('network', vsid, 'ports')).filter(function(e) { var p = parsePort(e); return !p || p.port !== port; });
		var entry = formatPort(port, states);
		if (entry != null) list.push(entry);
		list.sort(function(a, b) { return portCmp(a.split(':')[0], b.split(':')[0]); });
		if (list.length) L.cfg.set('network', vsid, 'ports', list); else L.cfg.unset('network', vsid, 'ports');
		if (entry != null && states.indexOf('*') >= 0) {
			var other = L.cfg.sections('network', 'bridge-vlan').filter(function(v) {
				return v['.name'] !== vsid && v.device === brname && L.toArray(v.ports).some(function(e) { var p = parsePort(e); return p && p.port === port && p.primary; });
			})[0];
			if (other) L.cfg.set('network', other['.name'], 'ports', L.toArray(other.ports).map(function(e) {
				var p = parsePort(e);
				return p && p.port === port ? formatPort(port, [p.tagged ? 't' : 'u']) : e;
			}));
		}
	}
});

return Tools;
