'use strict';
'require rpc';
'require cfg';
'require validation';
/*
 * The network model: the network daemon's interface dump, the devices,
 * radios, host hints and board description of `rore-rpc`, the wireless
 * daemon's per-BSS objects, and the `network`, `wireless` and `rore`
 * packages of the configuration cache, joined into interfaces (Protocol),
 * devices, radios and wireless networks. The live state is one snapshot,
 * loaded on first use and replaced only by flushCache(); every edit is
 * staged in the cache.
 */

var callDump = rpc.declare({ object: 'network.interface', method: 'dump', expect: { 'interface': [] } });
var callBoard = rpc.declare({ object: 'rore-rpc', method: 'getBoardJSON', expect: { '': {} } });
var callNetdevs = rpc.declare({ object: 'rore-rpc', method: 'getNetworkDevices', expect: { '': {} } });
var callRadios = rpc.declare({ object: 'rore-rpc', method: 'getWirelessDevices', expect: { '': {} } });
var callHosts = rpc.declare({ object: 'rore-rpc', method: 'getHostHints', expect: { '': {} } });
var callProtoHandlers = rpc.declare({ object: 'network', method: 'get_proto_handlers', expect: { '': {} } });
var callScan = rpc.declare({ object: 'wlinfo', method: 'scan', params: ['device'], nobatch: true, expect: { results: [] } });
var callAssoc = rpc.declare({ object: 'wlinfo', method: 'assoclist', params: ['device', 'mac'], expect: { results: [] } });

var nameRe = /^[a-zA-Z0-9_]+$/;
var ignorePatterns = [/^wmaster[0-9]+/, /^wifi[0-9]+/, /^hwsim[0-9]+/, /^imq[0-9]+/, /^ifb[0-9]+/, /^mon\.wlan[0-9]+/,
	/^sit[0-9]+/, /^gre[0-9]+/, /^gretap[0-9]+/, /^ip6gre[0-9]+/, /^ip6tnl[0-9]+/, /^tunl[0-9]+/, /^lo$/];
var wirelessPatterns = [/^wlan[0-9]+/, /^wl[0-9]+/, /^ath[0-9]+/, /^\w+\.network[0-9]+/];
var virtualPatterns = [];

var errorCodes = {
	CONNECT_FAILED: _('Connection attempt failed'),
	INVALID_ADDRESS: _('IP address is invalid'),
	INVALID_GATEWAY: _('Gateway address is invalid'),
	INVALID_LOCAL_ADDRESS: _('Local IP address is invalid'),
	MISSING_ADDRESS: _('IP address is missing'),
	MISSING_PEER_ADDRESS: _('Peer address is missing'),
	NO_DEVICE: _('Network device is not present'),
	NO_IFACE: _('Unable to determine device name'),
	NO_IFNAME: _('Unable to determine device name'),
	NO_WAN_ADDRESS: _('Unable to determine external IP address'),
	NO_WAN_LINK: _('Unable to determine upstream interface'),
	PEER_RESOLVE_FAIL: _('Unable to resolve peer host name'),
	PIN_FAILED: _('PIN code rejected')
};

var protocols = {};
var protoSpecs = {};
var state = null;
var loading = null;

function matchesAny(name, list) {
	return list.some(function(re) { return re.test(name); });
}

function isIgnored(name) { return matchesAny(name, ignorePatterns); }
function isWirelessName(name) { return matchesAny(name, wirelessPatterns); }
function isVirtualName(name) { return matchesAny(name, virtualPatterns); }

function cmp(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

function deviceWeight(type) { return type === 'wifi' ? 2 : type === 'alias' ? 3 : 1; }

/* Loads the module of every handler the daemon reports (and `none`); a
 * module that cannot be fetched is skipped. */
function loadProtocolHandlers() {
	return callProtoHandlers().then(function(specs) {
		specs = L.isObject(specs) ? Object.assign({}, specs) : {};
		if (!specs.none) specs.none = { no_device: false };
		if (!specs.relay && L.hasSystemFeature('relayd')) specs.relay = { no_device: true };
		Object.keys(specs).forEach(function(name) { protoSpecs[name] = specs[name]; });
		return Promise.all(Object.keys(specs).map(function(name) {
			return L.require('protocol.' + name).catch(function(err) {
				if (err && err.name !== 'NetworkError') L.error(err);
			}).catch(function() {});
		}));
	}).catch(function() {});
}

function buildState(res) {
	var dump = Array.isArray(res[0]) ? res[0] : [];
	var board = L.isObject(res[1]) ? res[1] : {};
	var netdevs = L.isObject(res[2]) ? res[2] : {};
	var radios = L.isObject(res[3]) ? res[3] : {};
	var hosts = L.isObject(res[4]) ? res[4] : {};
	var s = {
		ifaces: dump, radios: radios, hosts: hosts, netdevs: {}, bridges: {}, switches: {}, hostapd: {},
		isTunnel: {}, isBridge: {}, isSwitch: {}, hasDSLModem: null
	};

	Object.keys(netdevs).forEach(function(name) {
		var d = netdevs[name] || {};
		if (isVirtualName(name)) s.isTunnel[name] = true;
		if (!s.isTunnel[name] && isIgnored(name)) return;
		s.netdevs[name] = {
			idx: d.ifindex, name: name, rawname: name, flags: d.flags || {}, link: d.link || {}, stats: d.stats || {},
			macaddr: d.mac, type: d.type, devtype: d.devtype, mtu: d.mtu, qlen: d.qlen, wireless: d.wireless, parent: d.parent,
			ipaddrs: L.toArray(d.ipaddrs).map(function(a) { return a.address + '/' + a.netmask; }),
			ip6addrs: L.toArray(d.ip6addrs).map(function(a) { return a.address + '/' + a.netmask; })
		};
	});

	Object.keys(netdevs).forEach(function(name) {
		var d = netdevs[name] || {};
		if (d.bridge) {
			var b = { name: name, id: d.id, stp: d.stp, ifnames: [] };
			L.toArray(d.ports).forEach(function(p) {
				var rec = s.netdevs[p];
				if (!rec) return;
				b.ifnames.push(rec);
				rec.bridge = b;
			});
			s.bridges[name] = b;
			s.isBridge[name] = true;
		}
		if (d.parent && d.devtype === 'dsa') {
			s.isSwitch[d.parent] = true;
			s.isSwitch[name] = true;
		}
	});

	if (L.isObject(board.switch)) {
		Object.keys(board.switch).forEach(function(sw) {
			var def = board.switch[sw];
			if (!L.isObject(def) || !Array.isArray(def.ports)) return;
			var ports = [], netdevsOf = {}, count = {};
			def.ports.forEach(function(p) {
				if (!L.isObject(p) || typeof p.num !== 'number' || (typeof p.role !== 'string' && typeof p.device !== 'string')) return;
				var rec = { num: p.num, role: typeof p.role === 'string' ? p.role : 'cpu', index: p.index != null ? p.index : p.num };
				if (typeof p.device === 'string') {
					rec.device = p.device;
					rec.need_tag = p.need_tag;
					netdevsOf[p.num] = p.device;
				}
				if (typeof p.role === 'string') count[p.role] = (count[p.role] || 0) + 1;
				ports.push(rec);
			});
			ports.sort(function(a, b) { return cmp(a.role, b.role) || (a.index - b.index); });
			var counter = {};
			ports.forEach(function(p) {
				if (p.role === 'cpu') p.label = 'CPU (%s)'.format(p.device);
				else if (count[p.role] > 1) { counter[p.role] = (counter[p.role] || 0) + 1; p.label = '%s %d'.format(p.role.toUpperCase(), counter[p.role]); }
				else p.label = p.role.toUpperCase();
				delete p.role;
				delete p.index;
			});
			s.switches[sw] = { ports: ports, netdevs: netdevsOf };
		});
	}

	if (L.isObject(board.dsl) && L.isObject(board.dsl.modem)) s.hasDSLModem = board.dsl.modem;

	var objs = [];
	Object.keys(radios).forEach(function(r) {
		L.toArray((radios[r] || {}).interfaces).forEach(function(i) { if (i && i.ifname) objs.push('hostapd.' + i.ifname); });
	});
	if (!objs.length) return Promise.resolve(s);
	return L.resolveDefault(rpc.list.apply(rpc, objs), {}).then(function(sigs) {
		Object.keys(sigs || {}).forEach(function(o) {
			if (o.indexOf('hostapd.') === 0) s.hostapd[o.substr(8)] = sigs[o];
		});
		return s;
	});
}

/* The snapshot: loaded once; `refresh` starts a new load while callers
 * still see the previous one. */
function getState(refresh) {
	if (state && !refresh) return Promise.resolve(state);
	if (!loading) {
		loading = Promise.all([
			L.resolveDefault(callDump(), []), L.resolveDefault(callBoard(), {}), L.resolveDefault(callNetdevs(), {}),
			L.resolveDefault(callRadios(), {}), L.resolveDefault(callHosts(), {}), loadProtocolHandlers(),
			L.resolveDefault(cfg.load(['network', 'wireless', 'rore']), null)
		]).then(buildState).then(function(s) {
			state = s;
			loading = null;
			return s;
		}, function(e) {
			loading = null;
			throw e;
		});
	}
	return state && !refresh ? Promise.resolve(state) : loading;
}

function dumpOf(name) {
	if (!state) return null;
	return state.ifaces.filter(function(i) { return i.interface === name; })[0] || null;
}

/* wifi-iface sections of a radio in configuration order */
function wifiIfacesOf(radio) {
	return cfg.sections('wireless', 'wifi-iface').filter(function(s) { return s.device === radio; });
}

function netidOf(sid) {
	var s = cfg.get('wireless', sid);
	if (!s || s['.type'] !== 'wifi-iface' || !s.device) return null;
	var list = wifiIfacesOf(s.device);
	for (var i = 0; i < list.length; i++)
		if (list[i]['.name'] === s['.name']) return '%s.network%d'.format(s.device, i + 1);
	return null;
}

/* netid or live kernel name to a wifi-iface section id */
function wifiSidOf(name) {
	var m = /^(\w+)\.network([0-9]+)$/.exec(name || '');
	if (m) {
		var s = wifiIfacesOf(m[1])[+m[2] - 1];
		return s ? s['.name'] : null;
	}
	if (state) {
		var radios = Object.keys(state.radios);
		for (var i = 0; i < radios.length; i++) {
			var ifs = L.toArray(state.radios[radios[i]].interfaces);
			for (var j = 0; j < ifs.length; j++)
				if (ifs[j] && ifs[j].ifname === name) return cfg.resolveSID('wireless', ifs[j].section);
		}
	}
	return null;
}

function splitDevice(v) { return String(v).split(/[:\/]/)[0]; }

function prefixToMask(bits, v6) {
	var w = v6 ? 128 : 32;
	bits = +bits;
	if (!(bits >= 0 && bits <= w)) return null;
	var groups = [];
	for (var i = 0; i < w / 16; i++) {
		var b = Math.min(16, Math.max(bits - i * 16, 0));
		groups.push(b ? (0xffff << (16 - b)) & 0xffff : 0);
	}
	if (!v6) return [groups[0] >> 8, groups[0] & 255, groups[1] >> 8, groups[1] & 255].join('.');
	var hex = groups.map(function(g) { return g.toString(16); });
	var end = hex.length;
	/* the first group stays: a zero mask is "0::" */
	while (end > 1 && hex[end - 1] === '0') end--;
	if (hex.length - end >= 2) return hex.slice(0, end).join(':') + '::';
	return hex.join(':');
}

function maskToPrefix(mask, v6) {
	var groups = v6 ? validation.parseIPv6(mask) : validation.parseIPv4(mask);
	if (!groups) return null;
	var width = v6 ? 16 : 8, bits = 0, zero = false;
	for (var i = 0; i < groups.length; i++)
		for (var b = width - 1; b >= 0; b--) {
			if (groups[i] & (1 << b)) { if (zero) return null; bits++; }
			else zero = true;
		}
	return bits;
}

var Hosts = L.Class.extend({
	__init__: function(hosts) { this.hosts = hosts || {}; },
	getHostnameByMACAddr: function(mac) { var h = this.hosts[mac]; return h && h.name ? h.name : null; },
	first: function(h, a, b) { var l = L.toArray(h ? (h[a] != null ? h[a] : h[b]) : null); return l.length ? l[0] : null; },
	getIPAddrByMACAddr: function(mac) { return this.first(this.hosts[mac], 'ipaddrs', 'ipv4'); },
	getIP6AddrByMACAddr: function(mac) { return this.first(this.hosts[mac], 'ip6addrs', 'ipv6'); },
	find: function(addr, a, b, key) {
		var macs = Object.keys(this.hosts);
		for (var i = 0; i < macs.length; i++) {
			var h = this.hosts[macs[i]];
			if (key === 'name' && !h.name) continue;
			if (L.toArray(h[a] != null ? h[a] : h[b]).indexOf(addr) >= 0) return key === 'name' ? h.name : macs[i];
		}
		return null;
	},
	getHostnameByIPAddr: function(a) { return this.find(a, 'ipaddrs', 'ipv4', 'name'); },
	getHostnameByIP6Addr: function(a) { return this.find(a, 'ip6addrs', 'ipv6', 'name'); },
	getMACAddrByIPAddr: function(a) { return this.find(a, 'ipaddrs', 'ipv4', 'mac'); },
	getMACAddrByIP6Addr: function(a) { return this.find(a, 'ip6addrs', 'ipv6', 'mac'); },
	getMACHints: function(v6) {
		var self = this;
		return Object.keys(this.hosts).sort().map(function(mac) {
			var h = self.hosts[mac];
			var hint = h.name || (v6 ? self.getIP6AddrByMACAddr(mac) || self.getIPAddrByMACAddr(mac)
				: self.getIPAddrByMACAddr(mac) || self.getIP6AddrByMACAddr(mac));
			return [mac, hint];
		});
	}
});

var Protocol = L.Class.extend({
	__init__: function(name) { this.sid = name; },

	_get: function(opt) {
		var v = cfg.get('network', this.sid, opt);
		return Array.isArray(v) ? v.join(' ') : (v != null ? v : '');
	},
	_dump: function() { return dumpOf(this.sid) || {}; },

	get: function(opt) { return cfg.get('network', this.sid, opt); },
	set: function(opt, val) { return cfg.set('network', this.sid, opt, val); },
	getName: function() { return this.sid; },
	getProtocol: function() { return null; },
	getI18n: function() { return _('Unknown'); },
	getType: function() { return this._get('type'); },

	getIfname: function() {
		var d = this._dump();
		var ifname = this.isFloating() ? d.l3_device : (d.device || d.l3_device);
		if (ifname != null) return ifname;
		var w = this._firstWifi();
		return w ? netidOf(w) : null;
	},

	_wifis: function() {
		var name = this.sid;
		return cfg.sections('wireless', 'wifi-iface').filter(function(s) {
			return L.toArray(s.network).indexOf(name) >= 0;
		}).map(function(s) { return s['.name']; });
	},
	_firstWifi: function() { return this._wifis()[0] || null; },

	getUptime: function() { var u = this._dump().uptime; return typeof u === 'number' ? u : 0; },
	getExpiry: function() {
		var d = this._dump(), u = d.uptime, lt = d.data ? d.data.leasetime : null;
		if (typeof u !== 'number' || typeof lt !== 'number' || !lt) return -1;
		var r = lt - (u % lt);
		return r > 0 ? r : 0;
	},
	getMetric: function() { var m = this._dump().metric; return typeof m === 'number' ? m : 0; },
	getZoneName: function() { var d = this._dump().data; return d && typeof d.zone === 'string' ? d.zone : null; },
	getIPAddr: function() { var a = L.toArray(this._dump()['ipv4-address'])[0]; return a ? a.address : null; },
	getIPAddrs: function() { return L.toArray(this._dump()['ipv4-address']).map(function(a) { return '%s/%d'.format(a.address, a.mask); }); },
	getNetmask: function() { var a = L.toArray(this._dump()['ipv4-address'])[0]; return a ? prefixToMask(a.mask, false) : null; },
	getGatewayAddr: function() {
		var r = L.toArray(this._dump().route).filter(function(r) { return r.target === '0.0.0.0' && r.mask === 0; })[0];
		return r ? r.nexthop : null;
	},
	getDNSAddrs: function() { return L.toArray(this._dump()['dns-server']).filter(function(a) { return a.indexOf(':') < 0; }); },
	getIP6Addr: function() {
		var a = L.toArray(this._dump()['ipv6-address'])[0];
		if (a) return '%s/%d'.format(a.address, a.mask);
		var p = L.toArray(this._dump()['ipv6-prefix-assignment'])[0];
		return p && p['local-address'] ? '%s/%d'.format(p['local-address'].address, p['local-address'].mask) : null;
	},
	getIP6Addrs: function() {
		var d = this._dump();
		return L.toArray(d['ipv6-address']).map(function(a) { return '%s/%d'.format(a.address, a.mask); }).concat(
			L.toArray(d['ipv6-prefix-assignment']).filter(function(p) { return p['local-address']; }).map(function(p) {
				return '%s/%d'.format(p['local-address'].address, p['local-address'].mask);
			}));
	},
	getGateway6Addr: function() {
		var r = L.toArray(this._dump().route).filter(function(r) { return r.target === '::' && r.mask === 0; })[0];
		return r ? r.nexthop : null;
	},
	getDNS6Addrs: function() { return L.toArray(this._dump()['dns-server']).filter(function(a) { return a.indexOf(':') >= 0; }); },
	getIP6Prefix: function() { var p = L.toArray(this._dump()['ipv6-prefix'])[0]; return p ? '%s/%d'.format(p.address, p.mask) : null; },
	getErrors: function() {
		var errs = L.toArray(this._dump().errors).filter(function(e) { return e && typeof e.code === 'string'; });
		if (!errs.length) return null;
		return errs.map(function(e) { return errorCodes[e.code] || _('Unknown error (%s)').format(e.code); });
	},
	isBridge: function() { return !this.isVirtual() && this.getType() === 'bridge'; },
	getVpkgPackage: function() { return null; },
	isCreateable: function() { return Promise.resolve(null); },
	isInstalled: function() { return true; },
	isVirtual: function() { return false; },
	isFloating: function() { return false; },
	isDynamic: function() { return this._dump().dynamic === true; },
	isAlias: function() {
		var list = L.toArray(this.get('device')), alias = null;
		for (var i = 0; i < list.length; i++) {
			if (list[i].charAt(0) === '@') alias = list[i].substr(1);
			else return null;
		}
		return alias;
	},
	isEmpty: function() {
		if (this.isFloating()) return false;
		if (this._get('device').trim() !== '') return false;
		return this._firstWifi() == null;
	},
	isUp: function() { return this._dump().up === true; },

	/* Appends the device to the interface (or the interface to a wireless
	 * network's `network` list); true when something was added. */
	addDevice: function(dev) {
		var name = Network.prototype.getIfnameOf(dev);
		if (name == null || this.isFloating()) return false;
		var wsid = wifiSidOf(name) || (cfg.get('wireless', name) && cfg.get('wireless', name)['.type'] === 'wifi-iface' ? name : null);
		if (wsid) return appendValue('wireless', wsid, 'network', this.sid);
		return appendValue('network', this.sid, 'device', name);
	},

	deleteDevice: function(dev) {
		var name = Network.prototype.getIfnameOf(dev);
		if (name == null || this.isFloating()) return false;
		var changed = false;
		var wsid = wifiSidOf(name) || (cfg.get('wireless', name) && cfg.get('wireless', name)['.type'] === 'wifi-iface' ? name : null);
		if (wsid && removeValue('wireless', wsid, 'network', this.sid)) changed = true;
		if (removeValue('network', this.sid, 'device', name)) changed = true;
		return changed;
	},

	getDevice: function() {
		if (this.isVirtual()) {
			var v = '%s-%s'.format(this.getProtocol(), this.sid);
			if (state) state.isTunnel[v] = true;
			return Network.prototype.instantiateDevice(v, this);
		}
		if (this.isBridge()) {
			var b = 'br-%s'.format(this.sid);
			if (state) state.isBridge[b] = true;
			return Network.prototype.instantiateDevice(b, this);
		}
		var dev = L.toArray(this.get('device'))[0];
		if (dev) return Network.prototype.instantiateDevice(splitDevice(dev), this);
		var w = this._firstWifi();
		return w ? Network.prototype.instantiateDevice(netidOf(w), this) : null;
	},

	getL2Device: function() { var d = this._dump().device; return d ? Network.prototype.instantiateDevice(d, this) : null; },
	getL3Device: function() { var d = this._dump().l3_device; return d ? Network.prototype.instantiateDevice(d, this) : null; },

	getDevices: function() {
		if (!this.isBridge() && !(this.isVirtual() && !this.isFloating())) return null;
		var self = this, list = [];
		var dev = L.toArray(this.get('device'))[0];
		if (dev && dev.charAt(0) !== '@') list.push(Network.prototype.instantiateDevice(splitDevice(dev), this));
		this._wifis().forEach(function(w) { list.push(Network.prototype.instantiateDevice(netidOf(w), self)); });
		return list.sort(function(a, b) { return deviceWeight(a.getType()) - deviceWeight(b.getType()) || cmp(a.getName(), b.getName()); });
	},

	containsDevice: function(dev) {
		var name = Network.prototype.getIfnameOf(dev);
		if (name == null) return false;
		if (this.isVirtual() && name === '%s-%s'.format(this.getProtocol(), this.sid)) return true;
		if (this.isBridge() && name === 'br-%s'.format(this.sid)) return true;
		var d = L.toArray(this.get('device'))[0];
		if (d && splitDevice(d) === name) return true;
		var wsid = wifiSidOf(name);
		return !!(wsid && L.toArray(cfg.get('wireless', wsid, 'network')).indexOf(this.sid) >= 0);
	},

	deleteConfiguration: function() {}
});

/* list helpers keeping the option's form (list or one text) */
function appendValue(conf, sid, opt, value) {
	var v = cfg.get(conf, sid, opt), list = L.toArray(v);
	if (list.indexOf(value) >= 0) return false;
	list = list.concat(value);
	cfg.set(conf, sid, opt, Array.isArray(v) ? list : list.join(' '));
	return true;
}

function removeValue(conf, sid, opt, value) {
	var v = cfg.get(conf, sid, opt), list = L.toArray(v);
	var rest = list.filter(function(x) { return x !== value; });
	if (rest.length === list.length) return false;
	if (!rest.length) cfg.unset(conf, sid, opt);
	else cfg.set(conf, sid, opt, Array.isArray(v) ? rest : rest.join(' '));
	return true;
}

var Device = L.Class.extend({
	__init__: function(name, network) {
		var wsid = wifiSidOf(name);
		if (wsid) {
			this.wif = Network.prototype.lookupWifiNetwork(wsid);
			name = this.wif.getIfname();
		}
		this.device = name;
		this.dev = Object.assign({}, (state && state.netdevs[name]) || {});
		this.network = network;
		var cfgdev = cfg.sections('network', 'device').filter(function(s) { return s.name === name; });
		this.config = cfgdev.length ? cfgdev[cfgdev.length - 1] : {};
	},

	getName: function() { return this.wif ? this.wif.getIfname() : this.device; },
	getMAC: function() { return this.dev.macaddr ? String(this.dev.macaddr).toUpperCase() : null; },
	getMTU: function() { return this.dev.mtu; },
	getIPAddrs: function() { return L.toArray(this.dev.ipaddrs).slice(); },
	getIP6Addrs: function() { return L.toArray(this.dev.ip6addrs).slice(); },

	getType: function() {
		var n = this.device || '', s = state || { isBridge: {}, isTunnel: {}, isSwitch: {} };
		if (n.charAt(0) === '@') return 'alias';
		if (this.dev.devtype === 'wlan' || this.wif || isWirelessName(n)) return 'wifi';
		if (this.dev.devtype === 'bridge' || s.isBridge[n]) return 'bridge';
		if (s.isTunnel[n]) return 'tunnel';
		if (this.dev.devtype === 'vlan' || n.indexOf('.') >= 0) return 'vlan';
		if (this.dev.devtype === 'dsa' || s.isSwitch[n]) return 'switch';
		if (this.config.type === '8021q' || this.config.type === '8021ad') return 'vlan';
		if (this.config.type === 'bridge') return 'bridge';
		return 'ethernet';
	},

	getShortName: function() { return this.wif ? this.wif.getShortName() : this.device; },

	getI18n: function() {
		if (this.wif) {
			return '%s: %s "%s"'.format(_('Wireless Network'), this.wif.getActiveMode(),
				this.wif.getActiveSSID() || this.wif.getActiveBSSID() || this.wif.getID() || '?');
		}
		return '%s: "%s"'.format(this.getTypeI18n(), this.getName());
	},

	getTypeI18n: function() {
		switch (this.getType()) {
		case 'alias': return _('Alias Interface');
		case 'wifi': return _('Wireless Adapter');
		case 'bridge': return _('Bridge');
		case 'switch': return this.dev.devtype === 'dsa' ? _('Switch port') : _('Ethernet Switch');
		case 'vlan': return (state && state.isSwitch[this.device]) ? _('Switch VLAN') : _('Software VLAN');
		case 'tunnel': return _('Tunnel Interface');
		default: return _('Ethernet Adapter');
		}
	},

	getPorts: function() {
		var b = state && state.bridges[this.device];
		if (!b) return null;
		return b.ifnames.map(function(r) { return Network.prototype.instantiateDevice(r.name); }).sort(function(a, c) {
			return deviceWeight(a.getType()) - deviceWeight(c.getType()) || cmp(a.getName(), c.getName());
		});
	},

	getBridgeID: function() { var b = state && state.bridges[this.device]; return b ? b.id : null; },
	getBridgeSTP: function() { var b = state && state.bridges[this.device]; return b ? !!b.stp : false; },
	isUp: function() {
		if (this.dev.flags && this.dev.flags.up != null) return !!this.dev.flags.up;
		return this.getType() === 'alias';
	},
	isBridge: function() { return this.getType() === 'bridge'; },
	isBridgePort: function() { return this.dev.bridge != null; },
	stat: function(k) { return (this.dev.stats && this.dev.stats[k]) || 0; },
	getTXBytes: function() { return this.stat('tx_bytes'); },
	getRXBytes: function() { return this.stat('rx_bytes'); },
	getTXPackets: function() { return this.stat('tx_packets'); },
	getRXPackets: function() { return this.stat('rx_packets'); },
	getCarrier: function() { return !!(this.dev.link && this.dev.link.carrier); },
	getSpeed: function() { return this.dev.link && this.dev.link.speed != null ? this.dev.link.speed : null; },
	getDuplex: function() { var d = this.dev.link && this.dev.link.duplex; return d && d !== 'unknown' ? d : null; },

	getNetworks: function() {
		if (this.networks) return Promise.resolve(this.networks);
		var self = this;
		return Network.prototype.getNetworks().then(function(list) {
			self.networks = list.filter(function(n) { return n.containsDevice(self.device) || n.getIfname() === self.device; });
			return self.networks;
		});
	},
	getNetwork: function() { return this.getNetworks().then(function(l) { return l[0] || null; }); },
	getWifiNetwork: function() { return this.wif || null; },
	getParent: function() {
		if (this.dev.parent) return Network.prototype.instantiateDevice(this.dev.parent);
		if ((this.config.type === '8021q' || this.config.type === '8021ad') && typeof this.config.ifname === 'string')
			return Network.prototype.instantiateDevice(this.config.ifname);
		return null;
	}
});

var WifiDevice = L.Class.extend({
	__init__: function(name, radiostate) {
		this.sid = name;
		this.radio = name;
		this.state = radiostate || {};
	},
	get: function(opt) { return cfg.get('wireless', this.sid, opt); },
	set: function(opt, val) { return cfg.set('wireless', this.sid, opt, val); },
	isDisabled: function() { return this.state.disabled === true || this.get('disabled') === '1'; },
	getName: function() { return this.sid; },
	getHWModes: function() { var m = this.state.wlinfo && this.state.wlinfo.hwmodes; return Array.isArray(m) ? m : ['b', 'g']; },
	getHTModes: function() { var m = this.state.wlinfo && this.state.wlinfo.htmodes; return Array.isArray(m) && m.length ? m : null; },
	getI18n: function() {
		var hw = (this.state.wlinfo && this.state.wlinfo.hardware) || {};
		var name = hw.type === 'wl' ? 'Broadcom' : (hw.name || 'Generic');
		var modes = this.getHWModes().slice().sort(function(a, b) { return (a.length - b.length) || cmp(a, b); }).join('');
		return '%s 802.11%s Wireless Controller (%s)'.format(name, modes, this.getName());
	},
	getScanList: function() { return callScan(this.sid); },
	isUp: function() { return this.state.up === true; },
	getWifiNetwork: function(name) {
		var self = this;
		return Network.prototype.getWifiNetwork(name).then(function(w) {
			var s = cfg.get('wireless', w.sid);
			if (!s || s['.type'] !== 'wifi-iface' || s.device !== self.sid) throw L.makeError('LookupError', 'Not a network of this radio');
			return w;
		});
	},
	getWifiNetworks: function() {
		var self = this;
		return Network.prototype.getWifiNetworks().then(function(l) { return l.filter(function(w) { return w.getWifiDeviceName() === self.sid; }); });
	},
	addWifiNetwork: function(options) {
		return Network.prototype.addWifiNetwork(Object.assign({}, options, { device: this.sid }));
	},
	deleteWifiNetwork: function(netw) {
		var self = this;
		return getState().then(function() {
			var sid = netw instanceof WifiNetwork ? netw.sid : (wifiSidOf(netw) || netw);
			var s = cfg.get('wireless', sid);
			if (!s || s['.type'] !== 'wifi-iface' || s.device !== self.sid) return false;
			cfg.remove('wireless', sid);
			return true;
		});
	}
});

var WifiNetwork = L.Class.extend({
	__init__: function(sid, radioname, radiostate, netid, netstate, hostapd) {
		this.sid = sid;
		this.netid = netid;
		this.radioname = radioname;
		this.radiostate = radiostate || {};
		this.netstate = netstate || {};
		this.hostapd = hostapd;
	},
	get: function(opt) { return cfg.get('wireless', this.sid, opt); },
	set: function(opt, val) { return cfg.set('wireless', this.sid, opt, val); },
	conf: function(k) { var c = this.netstate.config; return c && c[k] != null ? c[k] : this.get(k); },
	info: function(k) { var w = this.netstate.wlinfo; return w ? w[k] : undefined; },
	isDisabled: function() { return this.radiostate.disabled === true || this.get('disabled') === '1'; },
	getMode: function() { return this.conf('mode') || 'ap'; },
	getSSID: function() { return this.getMode() === 'mesh' ? null : this.conf('ssid'); },
	getMeshID: function() { return this.getMode() === 'mesh' ? this.conf('mesh_id') : null; },
	getBSSID: function() { return this.conf('bssid'); },
	getNetworkNames: function() { return L.toArray(this.conf('network')).slice(); },
	getID: function() { return this.netid; },
	getName: function() { return this.sid; },
	getIfname: function() {
		var n = this.netstate.ifname || this.info('ifname');
		if (!n || /^(wifi|radio)[0-9]/.test(n)) return this.netid;
		return n;
	},
	getVlanIfnames: function() { return L.toArray(this.netstate.vlans).map(function(v) { return v.ifname; }); },
	getWifiDeviceName: function() { return this.radioname || this.get('device'); },
	getWifiDevice: function() {
		var r = this.getWifiDeviceName();
		if (!r) return Promise.reject(L.makeError('LookupError', 'No radio'));
		return Network.prototype.getWifiDevice(r);
	},
	isUp: function() { var d = state && state.netdevs[this.getIfname()]; return !!(d && d.flags && d.flags.up); },
	getActiveMode: function() {
		var m = this.info('mode') || this.conf('mode') || 'ap';
		return { ap: 'Master', sta: 'Client', adhoc: 'Ad-Hoc', mesh: 'Mesh', monitor: 'Monitor' }[m] || m;
	},
	getActiveModeI18n: function() {
		var m = this.getActiveMode();
		return { Master: _('Master'), Client: _('Client'), 'Ad-Hoc': _('Ad-Hoc'), Mesh: _('Mesh'), Monitor: _('Monitor') }[m] || m;
	},
	getActiveSSID: function() { return this.info('ssid') || this.conf('ssid'); },
	getActiveBSSID: function() { return this.info('bssid') || this.conf('bssid'); },
	getActiveEncryption: function() { return Network.prototype.formatWifiEncryption(this.info('encryption')) || '-'; },
	getAssocList: function() {
		var names = [this.getIfname()].concat(this.getVlanIfnames());
		return Promise.all(names.map(function(n) { return callAssoc(n); })).then(function(lists) {
			return [].concat.apply([], lists);
		});
	},
	getFrequency: function() { var f = this.info('frequency'); return f > 0 ? '%.03f'.format(f / 1000) : null; },
	getBitRate: function() { var b = this.info('bitrate'); return b > 0 ? b / 1000 : null; },
	getChannel: function() {
		var c = this.info('channel');
		if (c != null) return c;
		c = this.radiostate.config && this.radiostate.config.channel;
		return c != null ? c : this.get('channel');
	},
	getSignal: function() { return this.info('signal') || 0; },
	getNoise: function() { return this.info('noise') || 0; },
	getCountryCode: function() { return this.info('country') || (this.radiostate.config && this.radiostate.config.country) || '00'; },
	getTXPower: function() { return this.info('txpower'); },
	getTXPowerOffset: function() { return this.info('txpower_offset') || 0; },
	getSignalLevel: function(signal, noise) {
		if (this.getActiveBSSID() === '00:00:00:00:00:00') return -1;
		signal = signal || this.getSignal();
		noise = noise || this.getNoise();
		if (signal < 0 && noise < 0) return Math.floor((signal - noise) / 5);
		return 0;
	},
	getSignalPercent: function() {
		var q = this.info('quality'), m = this.info('quality_max');
		return q > 0 && m > 0 ? Math.floor((100 / m) * q) : 0;
	},
	getShortName: function() {
		return '%s "%s"'.format(this.getActiveModeI18n(), this.getActiveSSID() || this.getActiveBSSID() || this.getID());
	},
	getI18n: function() {
		return '%s: %s "%s" (%s)'.format(_('Wireless Network'), this.getActiveModeI18n(),
			this.getActiveSSID() || this.getActiveBSSID() || this.getID(), this.getIfname());
	},
	getNetworks: function() {
		return this.getNetworkNames().filter(function(n) {
			var s = cfg.get('network', n);
			return s && s['.type'] === 'interface';
		}).sort().map(function(n) { return Network.prototype.instantiateNetwork(n); });
	},
	getNetwork: function() { return this.getNetworks()[0] || null; },
	getDevice: function() { return Network.prototype.instantiateDevice(this.getIfname()); },
	isClientDisconnectSupported: function() { return L.isObject(this.hostapd) && L.isObject(this.hostapd.del_client); },
	disconnectClient: function(mac, deauth, reason, ban_time) {
		var args = { addr: mac, deauth: !!deauth, reason: reason || 1 };
		if (ban_time) args.ban_time = ban_time;
		return rpc.declare({ object: 'hostapd.%s'.format(this.getIfname()), method: 'del_client',
			params: ['addr', 'deauth', 'reason', 'ban_time'] })(args.addr, args.deauth, args.reason, args.ban_time);
	}
});

var Network = L.Class.extend({
	prefixToMask: prefixToMask,
	maskToPrefix: maskToPrefix,

	formatWifiEncryption: function(enc) {
		if (!L.isObject(enc)) return null;
		if (!enc.enabled) return _('None');
		var ciphers = Array.isArray(enc.ciphers) && enc.ciphers.length ? enc.ciphers.map(function(c) { return c.toUpperCase(); }).join(', ') : 'NONE';
		if (Array.isArray(enc.wep)) {
			var o = enc.wep.indexOf('open') >= 0, s = enc.wep.indexOf('shared') >= 0;
			if (o && s) return _('WEP Open/Shared (%s)').format(ciphers);
			if (o) return _('WEP Open System (%s)').format(ciphers);
			if (s) return _('WEP Shared Auth (%s)').format(ciphers);
			return _('WEP');
		}
		if (Array.isArray(enc.wpa)) {
			var versions = enc.wpa.map(function(v) { return v === 1 ? 'WPA' : 'WPA%d'.format(v); });
			var suites = Array.isArray(enc.authentication) && enc.authentication.length ?
				enc.authentication.map(function(a) { return a.toUpperCase(); }).join(', ') : 'NONE';
			if (versions.length > 1) return _('mixed %s %s (%s)').format(versions.join('/'), suites, ciphers);
			return '%s %s (%s)'.format(versions[0], suites, ciphers);
		}
		return _('Unknown');
	},

	flushCache: function() { return getState(true); },

	registerProtocol: function(name, methods) {
		var spec = protoSpecs[name] || {};
		var cls = Protocol.extend(Object.assign({
			getI18n: function() { return name; },
			isFloating: function() { return false; },
			isVirtual: function() { return spec.no_device === true; },
			renderFormOptions: function() {}
		}, methods, {
			__init__: function(sid) { this.sid = sid; },
			getProtocol: function() { return name; }
		}));
		protocols[name] = cls;
		return cls;
	},

	registerPatternVirtual: function(re) { virtualPatterns.push(re); },

	registerErrorCode: function(code, message) {
		if (typeof code !== 'string' || typeof message !== 'string' || errorCodes[code]) return false;
		errorCodes[code] = message;
		return true;
	},

	getProtocol: function(name, iface) {
		var cls = protocols[name];
		return cls ? new cls(iface || '__dummy__') : null;
	},

	getProtocols: function() {
		return Object.keys(protocols).map(function(n) { return new protocols[n]('__dummy__'); });
	},

	instantiateNetwork: function(name, proto) {
		if (name == null) return null;
		proto = proto != null ? proto : cfg.get('network', name, 'proto');
		var cls = protocols[proto] || Protocol;
		return new cls(name);
	},

	addNetwork: function(name, options) {
		var self = this;
		return this.getNetwork(name).then(function(existing) {
			if (!existing && typeof name === 'string' && nameRe.test(name)) {
				cfg.add('network', 'interface', name);
				Object.keys(options || {}).forEach(function(k) { cfg.set('network', name, k, options[k]); });
				return self.instantiateNetwork(name);
			}
			if (existing && existing.isEmpty()) {
				Object.keys(options || {}).forEach(function(k) { existing.set(k, options[k]); });
				return self.instantiateNetwork(name);
			}
			return undefined;
		});
	},

	getNetwork: function(name) {
		var self = this;
		return getState().then(function() {
			var s = cfg.get('network', name);
			if (s && s['.type'] === 'interface') return self.instantiateNetwork(name);
			var d = dumpOf(name);
			return d ? self.instantiateNetwork(name, d.proto) : null;
		});
	},

	getNetworks: function() {
		var self = this;
		return getState().then(function(st) {
			var seen = {}, list = [];
			cfg.sections('network', 'interface', function(s) {
				seen[s['.name']] = true;
				list.push(self.instantiateNetwork(s['.name']));
			});
			st.ifaces.forEach(function(i) {
				if (!i.interface || seen[i.interface]) return;
				seen[i.interface] = true;
				list.push(self.instantiateNetwork(i.interface, i.proto));
			});
			return list.sort(function(a, b) { return cmp(a.getName(), b.getName()); });
		});
	},

	deleteNetwork: function(name) {
		var self = this;
		return Promise.all([
			L.require('firewall').catch(function() { return null; }),
			L.resolveDefault(cfg.load('dhcp'), null),
			getState()
		]).then(function(res) {
			var fw = res[0];
			var s = cfg.get('network', name);
			if (!s || s['.type'] !== 'interface') return false;
			try {
				self.instantiateNetwork(name).deleteConfiguration();
				cfg.remove('network', name);
				cfg.sections('rore', 'ifstate', function(x) { if (x.interface === name) cfg.remove('rore', x['.name']); });
				cfg.sections('network', null, function(x) {
					var t = x['.type'];
					if ((t === 'alias' || t === 'route' || t === 'route6') && x.interface === name) cfg.remove('network', x['.name']);
					else if ((t === 'rule' || t === 'rule6') && (x.in === name || x.out === name)) cfg.remove('network', x['.name']);
				});
				cfg.sections('wireless', 'wifi-iface', function(x) { removeValue('wireless', x['.name'], 'network', name); });
				cfg.sections('dhcp', 'dhcp', function(x) { if (x.interface === name) cfg.remove('dhcp', x['.name']); });
			} catch (e) {
				return false;
			}
			if (!fw) return true;
			return fw.deleteNetwork(name).then(function() { return true; }, function() { return false; });
		});
	},

	renameNetwork: function(oldName, newName) {
		return getState().then(function() {
			if (typeof newName !== 'string' || !nameRe.test(newName) || cfg.get('network', newName)) return false;
			var s = cfg.get('network', oldName);
			if (!s || s['.type'] !== 'interface') return false;
			cfg.add('network', 'interface', newName);
			Object.keys(s).forEach(function(k) { if (k.charAt(0) !== '.') cfg.set('network', newName, k, s[k]); });
			cfg.sections('rore', 'ifstate', function(x) { if (x.interface === oldName) cfg.set('rore', x['.name'], 'interface', newName); });
			cfg.sections('network', null, function(x) {
				var t = x['.type'];
				if ((t === 'alias' || t === 'route' || t === 'route6') && x.interface === oldName) cfg.set('network', x['.name'], 'interface', newName);
			});
			cfg.sections('wireless', 'wifi-iface', function(x) {
				var v = x.network, list = L.toArray(v);
				if (list.indexOf(oldName) < 0) return;
				list = list.map(function(n) { return n === oldName ? newName : n; });
				cfg.set('wireless', x['.name'], 'network', Array.isArray(v) ? list : list.join(' '));
			});
			cfg.remove('network', oldName);
			return true;
		});
	},

	getDevice: function(name) {
		var self = this;
		return getState().then(function(st) {
			if (name == null) return null;
			if (st.netdevs[name] || st.isBridge[name] || st.isTunnel[name]) return self.instantiateDevice(name);
			var w = cfg.get('wireless', name);
			if (w && w['.type'] === 'wifi-iface') { var n = netidOf(name); return n ? self.instantiateDevice(n) : null; }
			if (wifiSidOf(name)) return self.instantiateDevice(name);
			return null;
		});
	},

	getDevices: function() {
		var self = this;
		return getState().then(function(st) {
			var names = [], seen = {};
			var add = function(n, force) { if (!seen[n]) { seen[n] = true; names.push(n); } else if (force && names.indexOf(n) < 0) names.push(n); };
			cfg.sections('network', 'interface', function(s) {
				L.toArray(s.ifname).forEach(function(n) {
					if (n.charAt(0) !== '@' && !isIgnored(n) && !isVirtualName(n) && !isWirelessName(n)) add(n);
				});
			});
			Object.keys(st.netdevs).forEach(function(n) {
				if (!isIgnored(n) && !isWirelessName(n) && !st.netdevs[n].wireless) add(n);
			});
			cfg.sections('network', 'switch_vlan', function(s) {
				if (typeof s.ports !== 'string' || !st.switches[s.device]) return;
				var topo = st.switches[s.device];
				s.ports.split(/\s+/).forEach(function(p) {
					var m = /^([0-9]+)([tu]?)$/.exec(p);
					if (!m) return;
					var dev = topo.netdevs[m[1]];
					if (!dev) return;
					add(dev);
					st.isSwitch[dev] = true;
					if (m[2] === 't') {
						var vid = +(s.vid != null ? s.vid : s.vlan);
						if (vid >= 0 && vid <= 4095) {
							var v = '%s.%d'.format(dev, vid);
							add(v);
							st.isSwitch[v] = true;
						}
					}
				});
			});
			cfg.sections('network', 'bridge-vlan', function(s) {
				var vid = +s.vlan;
				if (s.local === '0' || !(s.vlan != null && vid >= 0 && vid <= 4095)) return;
				add('%s.%s'.format(s.device, s.alias != null ? s.alias : s.vlan));
				st.isBridge[s.device] = true;
				var b = st.bridges[s.device] = st.bridges[s.device] || { name: s.device, ifnames: [] };
				L.toArray(s.ports).forEach(function(p) {
					var pn = p.split(':')[0];
					if (b.ifnames.some(function(r) { return r.name === pn; })) return;
					var rec = st.netdevs[pn] = st.netdevs[pn] || { name: pn, rawname: pn, type: 1, devtype: 'ethernet', ipaddrs: [], ip6addrs: [], stats: {}, flags: {} };
					b.ifnames.push(rec);
				});
			});
			cfg.sections('wireless', 'wifi-iface', function(s) {
				if (!s.device) return;
				var n = netidOf(s['.name']);
				if (n) add(n, true);
			});
			cfg.sections('network', 'device', function(s) {
				if (!s.type || !s.name) return;
				add(s.name);
				if (s.type === 'bridge') st.isBridge[s.name] = true;
			});
			return names.map(function(n) { return self.instantiateDevice(n); }).sort(function(a, b) {
				return deviceWeight(a.getType()) - deviceWeight(b.getType()) || cmp(a.getName(), b.getName());
			});
		});
	},

	isIgnoredDevice: function(name) { return isIgnored(name); },

	getWifiDevice: function(radio) {
		var self = this;
		return getState().then(function(st) {
			var s = cfg.get('wireless', radio);
			if (!s || s['.type'] !== 'wifi-device') return null;
			return self.instantiateWifiDevice(radio, st.radios[radio]);
		});
	},

	getWifiDevices: function() {
		var self = this;
		return getState().then(function(st) {
			return cfg.sections('wireless', 'wifi-device').map(function(s) { return self.instantiateWifiDevice(s['.name'], st.radios[s['.name']]); });
		});
	},

	lookupWifiNetwork: function(name) {
		var st = state || { radios: {}, hostapd: {} };
		var sid = null, radio = null, rstate = null, nstate = null, netid = null;
		var liveBySection = function(section) {
			var found = null;
			Object.keys(st.radios).forEach(function(r) {
				L.toArray(st.radios[r].interfaces).forEach(function(i) {
					if (!found && i && cfg.resolveSID('wireless', i.section) === section) found = [r, i];
				});
			});
			return found;
		};
		var m = /^(\w+)\.network([0-9]+)$/.exec(name || '');
		if (m) {
			var s = wifiIfacesOf(m[1])[+m[2] - 1];
			if (s) {
				sid = s['.name']; radio = m[1]; netid = name;
				var live = liveBySection(sid);
				if (live) { rstate = st.radios[live[0]]; nstate = live[1]; }
			}
		}
		if (!sid) {
			Object.keys(st.radios).forEach(function(r) {
				L.toArray(st.radios[r].interfaces).forEach(function(i) {
					if (!sid && i && i.ifname === name) {
						sid = cfg.resolveSID('wireless', i.section); radio = r; rstate = st.radios[r]; nstate = i;
					}
				});
			});
			if (sid) netid = netidOf(sid);
		}
		if (!sid) {
			var l = liveBySection(name);
			if (l) { sid = name; radio = l[0]; rstate = st.radios[l[0]]; nstate = l[1]; netid = netidOf(name); }
		}
		if (!sid) {
			var c = cfg.get('wireless', name);
			if (c && c['.type'] === 'wifi-iface') { sid = name; radio = c.device; netid = netidOf(name); }
		}
		if (!sid) sid = name;
		var ifname = nstate && nstate.ifname;
		return this.instantiateWifiNetwork(sid, radio, rstate, netid, nstate, ifname ? st.hostapd[ifname] : null);
	},

	getWifiNetwork: function(name) {
		var self = this;
		return getState().then(function() { return self.lookupWifiNetwork(name); });
	},

	getWifiNetworks: function() {
		var self = this;
		return getState().then(function() {
			return cfg.sections('wireless', 'wifi-iface').map(function(s) { return self.lookupWifiNetwork(s['.name']); })
				.sort(function(a, b) { return cmp(a.getID() || '', b.getID() || ''); });
		});
	},

	addWifiNetwork: function(options) {
		var self = this;
		return getState().then(function() {
			var radio = options && options.device;
			var r = radio ? cfg.get('wireless', radio) : null;
			if (!r || r['.type'] !== 'wifi-device') return null;
			var sid = cfg.add('wireless', 'wifi-iface');
			Object.keys(options).forEach(function(k) { cfg.set('wireless', sid, k, options[k]); });
			return self.lookupWifiNetwork(sid);
		});
	},

	deleteWifiNetwork: function(name) {
		return getState().then(function() {
			var sid = wifiSidOf(name);
			if (!sid) return false;
			cfg.remove('wireless', sid);
			return true;
		});
	},

	getStatusByRoute: function(addr, mask) {
		return getState().then(function(st) {
			var out = [];
			st.ifaces.forEach(function(i) {
				L.toArray(i.route).forEach(function(r) {
					if (typeof r.target === 'string' && r.target === addr && typeof r.mask === 'number' && r.mask === mask && r.table == null)
						out.push(i);
				});
			});
			return out.sort(function(a, b) { return ((a.metric || 0) - (b.metric || 0)) || cmp(a.interface, b.interface); });
		});
	},

	getStatusByAddress: function(addr) {
		return getState().then(function(st) {
			for (var n = 0; n < st.ifaces.length; n++) {
				var i = st.ifaces[n];
				var hit = L.toArray(i['ipv4-address']).concat(L.toArray(i['ipv6-address'])).some(function(a) { return a.address === addr; }) ||
					L.toArray(i['ipv6-prefix-assignment']).some(function(p) { return p['local-address'] && p['local-address'].address === addr; });
				if (hit) return i;
			}
			return null;
		});
	},

	wanOf: function(addr) {
		var self = this;
		return this.getStatusByRoute(addr, 0).then(function(list) {
			var seen = {};
			return list.filter(function(i) { if (seen[i.interface]) return false; seen[i.interface] = true; return true; })
				.map(function(i) { return self.instantiateNetwork(i.interface, i.proto); });
		});
	},
	getWANNetworks: function() { return this.wanOf('0.0.0.0'); },
	getWAN6Networks: function() { return this.wanOf('::'); },

	getSwitchTopologies: function() { return getState().then(function(st) { return st.switches; }); },

	instantiateDevice: function(name, network, methods) {
		if (methods) return new (Device.extend(methods))(name, network);
		return new Device(name, network);
	},

	instantiateWifiDevice: function(radio, radiostate) { return new WifiDevice(radio, radiostate); },

	instantiateWifiNetwork: function(sid, radio, radiostate, netid, netstate, hostapd) {
		return new WifiNetwork(sid, radio, radiostate, netid, netstate, hostapd);
	},

	getIfnameOf: function(obj) {
		if (obj instanceof Protocol) return obj.getIfname();
		if (obj instanceof Device || obj instanceof WifiDevice) return obj.getName();
		if (obj instanceof WifiNetwork) return obj.getIfname();
		if (typeof obj === 'string') return obj.split(':')[0];
		return null;
	},

	getDSLModemType: function() {
		return getState().then(function(st) { return st.hasDSLModem ? st.hasDSLModem.type : null; });
	},

	getHostHints: function() { return getState().then(function(st) { return new Hosts(st.hosts); }); }
});

Network.prototype.Protocol = Protocol;
Network.prototype.Device = Device;
Network.prototype.WifiDevice = WifiDevice;
Network.prototype.WifiNetwork = WifiNetwork;
Network.prototype.Hosts = Hosts;

return Network;
