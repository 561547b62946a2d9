'use strict';
'require cfg';
'require tools.prng as prng';
/*
 * The firewall model: the `firewall` package's defaults, zones with their
 * interfaces, and the forwardings, rules and redirects that name zones, as
 * views on the configuration cache (every change is staged there).
 *
 * A zone without a `network` option covers the interface of its own name,
 * as the firewall configurator reads it; so a zone that is to cover no
 * interface stores `network` " " (a new zone, a zone whose last interface
 * was removed). Zone names are at most 11 characters: the longest that fits
 * the configurator's chain names.
 */

var nameRe = /^[a-zA-Z0-9_]+$/;
var maxZoneName = 11;
var policies = ['DROP', 'REJECT', 'ACCEPT'];

function load() {
	return L.resolveDefault(cfg.load('firewall'), null);
}

function policy(val, def) {
	val = String(val == null ? '' : val).toUpperCase();
	if (val !== '')
		for (var i = 0; i < policies.length; i++)
			if (policies[i].indexOf(val) === 0) return policies[i];
	return def !== undefined ? def : null;
}

function isZoneName(name) {
	return typeof name === 'string' && nameRe.test(name) && name.length <= maxZoneName;
}

function zoneSections() {
	return cfg.sections('firewall', 'zone');
}

function findZone(nameOrSid) {
	var s = cfg.get('firewall', nameOrSid);
	if (s && s['.type'] === 'zone') return s;
	return zoneSections().filter(function(z) { return z.name === nameOrSid; })[0] || null;
}

function nameTaken(name) {
	return zoneSections().some(function(z) { return z.name === name || z['.name'] === name; });
}

/* the policy of the first defaults section, without creating one */
function defaultPolicy(option) {
	var d = cfg.sections('firewall', 'defaults')[0];
	return policy(d ? d[option] : null, 'DROP');
}

function isInterface(name) {
	var s = cfg.get('network', name);
	return !!(s && s['.type'] === 'interface');
}

var AbstractFirewallItem = L.Class.extend({
	get: function(option) { return cfg.get('firewall', this.sid, option); },
	set: function(option, value) { return cfg.set('firewall', this.sid, option, value); }
});

var Defaults = AbstractFirewallItem.extend({
	__init__: function() {
		var s = cfg.sections('firewall', 'defaults')[0];
		this.sid = s ? s['.name'] : cfg.add('firewall', 'defaults');
	},
	isSynFlood: function() { return this.get('syn_flood') === '1'; },
	isDropInvalid: function() { return this.get('drop_invalid') === '1'; },
	getInput: function() { return policy(this.get('input'), 'DROP'); },
	getOutput: function() { return policy(this.get('output'), 'DROP'); },
	getForward: function() { return policy(this.get('forward'), 'DROP'); }
});

var Zone = AbstractFirewallItem.extend({
	__init__: function(name) {
		var s = findZone(name);
		this.sid = s ? s['.name'] : name;
		this.data = s;
	},

	isMasquerade: function() { return this.get('masq') === '1'; },
	getName: function() { return this.get('name'); },
	getNetwork: function() { return this.get('network'); },

	/* the interfaces covered: the `network` list, or the zone's own name
	 * when the option is absent */
	getNetworks: function() {
		var n = this.get('network');
		if (n == null) return this.getName() ? [this.getName()] : [];
		return L.toArray(n).slice();
	},

	getDevices: function() { return L.toArray(this.get('device')).slice(); },
	getSubnets: function() { return L.toArray(this.get('subnet')).slice(); },

	getInput: function() { return policy(this.get('input'), defaultPolicy('input')); },
	getOutput: function() { return policy(this.get('output'), defaultPolicy('output')); },
	getForward: function() { return policy(this.get('forward'), defaultPolicy('forward')); },

	storeNetworks: function(list) {
		this.set('network', list.length ? list : ' ');
	},

	addNetwork: function(network) {
		if (!isInterface(network)) return false;
		var list = this.getNetworks();
		if (list.indexOf(network) >= 0) return false;
		list.push(network);
		this.set('network', list);
		return true;
	},

	deleteNetwork: function(network) {
		var list = this.getNetworks();
		var rest = list.filter(function(n) { return n !== network; });
		if (rest.length === list.length) return false;
		this.storeNetworks(rest);
		return true;
	},

	clearNetworks: function() { this.set('network', ' '); },

	getForwardingsBy: function(what) {
		var name = this.getName(), out = [];
		cfg.sections('firewall', 'forwarding', function(s) {
			if (!s.src || !s.dest) return;
			if ((what === 'src' && s.src === name) || (what === 'dest' && s.dest === name))
				out.push(new Forwarding(s['.name']));
		});
		return out;
	},

	addForwardingTo: function(dest) {
		var other = findZone(dest), name = this.getName();
		if (!other || other.name === name || other['.name'] === this.sid) return null;
		if (this.getForwardingsBy('src').some(function(f) { return f.getDestination() === other.name; })) return null;
		var sid = cfg.add('firewall', 'forwarding');
		cfg.set('firewall', sid, 'src', name);
		cfg.set('firewall', sid, 'dest', other.name);
		return new Forwarding(sid);
	},

	addForwardingFrom: function(src) {
		var other = findZone(src), name = this.getName();
		if (!other || other.name === name || other['.name'] === this.sid) return null;
		if (this.getForwardingsBy('dest').some(function(f) { return f.getSource() === other.name; })) return null;
		var sid = cfg.add('firewall', 'forwarding');
		cfg.set('firewall', sid, 'src', other.name);
		cfg.set('firewall', sid, 'dest', name);
		return new Forwarding(sid);
	},

	deleteForwardingsBy: function(what) {
		var list = this.getForwardingsBy(what);
		list.forEach(function(f) { cfg.remove('firewall', f.sid); });
		return list.length > 0;
	},

	deleteForwarding: function(fwd) {
		if (!(fwd instanceof Forwarding)) return false;
		var s = cfg.get('firewall', fwd.sid);
		if (!s || s['.type'] !== 'forwarding') return false;
		cfg.remove('firewall', fwd.sid);
		return true;
	},

	addItem: function(type, Cls, options) {
		var sid = cfg.add('firewall', type);
		Object.keys(options || {}).forEach(function(k) { cfg.set('firewall', sid, k, options[k]); });
		cfg.set('firewall', sid, 'src', this.getName());
		return new Cls(sid);
	},

	addRedirect: function(options) { return this.addItem('redirect', Redirect, options); },
	addRule: function(options) { return this.addItem('rule', Rule, options); },

	getColor: function(forName) {
		var name = forName != null ? forName : this.getName();
		return Firewall.prototype.getColorForName(name);
	}
});

var Reference = AbstractFirewallItem.extend({
	__init__: function(sid) { this.sid = sid; },
	getSource: function() { return this.get('src'); },
	getDestination: function() { return this.get('dest'); },
	getSourceZone: function() { var s = findZone(this.getSource()); return s ? new Zone(s['.name']) : null; },
	getDestinationZone: function() { var s = findZone(this.getDestination()); return s ? new Zone(s['.name']) : null; }
});

var Forwarding = Reference.extend({});
var Rule = Reference.extend({});
var Redirect = Reference.extend({});

var Firewall = L.Class.extend({
	getDefaults: function() { return load().then(function() { return new Defaults(); }); },

	newZone: function() {
		var self = this;
		return load().then(function() {
			var name = 'newzone';
			for (var n = 2; nameTaken(name); n++) name = 'newzone' + n;
			return self.addZone(name);
		});
	},

	/* null for an invalid or taken name; the new zone covers no interface
	 * until one is added. */
	addZone: function(name) {
		return load().then(function() {
			if (!isZoneName(name) || nameTaken(name)) return null;
			var sid = cfg.add('firewall', 'zone');
			cfg.set('firewall', sid, 'name', name);
			cfg.set('firewall', sid, 'network', ' ');
			cfg.set('firewall', sid, 'input', defaultPolicy('input'));
			cfg.set('firewall', sid, 'output', defaultPolicy('output'));
			cfg.set('firewall', sid, 'forward', defaultPolicy('forward'));
			return new Zone(sid);
		});
	},

	getZone: function(name) {
		return load().then(function() {
			var s = findZone(name);
			return s ? new Zone(s['.name']) : null;
		});
	},

	getZones: function() {
		return load().then(function() {
			return zoneSections().map(function(s) { return new Zone(s['.name']); }).sort(function(a, b) {
				var x = a.getName() || '', y = b.getName() || '';
				return x < y ? -1 : x > y ? 1 : 0;
			});
		});
	},

	getZoneByNetwork: function(network) {
		return load().then(function() {
			var s = zoneSections().filter(function(z) { return new Zone(z['.name']).getNetworks().indexOf(network) >= 0; })[0];
			return s ? new Zone(s['.name']) : null;
		});
	},

	deleteZone: function(name) {
		return load().then(function() {
			var removed = false, zname = name;
			var s = cfg.get('firewall', name);
			if (s && s['.type'] === 'zone') {
				zname = s.name;
				cfg.remove('firewall', name);
				removed = true;
			}
			else {
				zoneSections().forEach(function(z) {
					if (z.name === name) { cfg.remove('firewall', z['.name']); removed = true; }
				});
			}
			if (removed && zname != null) {
				['rule', 'redirect', 'forwarding'].forEach(function(type) {
					cfg.sections('firewall', type, function(x) {
						if (x.src === zname || x.dest === zname) cfg.remove('firewall', x['.name']);
					});
				});
			}
			return removed;
		});
	},

	renameZone: function(oldName, newName) {
		return load().then(function() {
			if (!oldName || !isZoneName(newName) || nameTaken(newName)) return false;
			var found = false;
			zoneSections().forEach(function(z) {
				if (z.name !== oldName) return;
				/* the zone covered its old name implicitly: keep that */
				if (z.network == null) cfg.set('firewall', z['.name'], 'network', [oldName]);
				cfg.set('firewall', z['.name'], 'name', newName);
				found = true;
			});
			if (found) {
				['rule', 'redirect', 'forwarding'].forEach(function(type) {
					cfg.sections('firewall', type, function(x) {
						if (x.src === oldName) cfg.set('firewall', x['.name'], 'src', newName);
						if (x.dest === oldName) cfg.set('firewall', x['.name'], 'dest', newName);
					});
				});
			}
			return found;
		});
	},

	deleteNetwork: function(network) {
		return load().then(function() {
			var changed = false;
			zoneSections().forEach(function(z) {
				if (new Zone(z['.name']).deleteNetwork(network)) changed = true;
			});
			return changed;
		});
	},

	getColorForName: function(name) {
		if (name == null || name === '') return '#eeeeee';
		if (name === 'lan') return '#90f090';
		if (name === 'wan') return '#f09090';
		return prng.derive_color(name);
	},

	getZoneColorStyle: function(zone) {
		var color;
		if (zone instanceof Zone) color = zone.getColor();
		else color = this.getColorForName(zone === '*' ? null : zone);
		var m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color) || [null, 'ee', 'ee', 'ee'];
		return '--zone-color-rgb:%d, %d, %d; background-color:rgb(var(--zone-color-rgb))'.format(
			parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16));
	}
});

Firewall.prototype.Zone = Zone;
Firewall.prototype.Defaults = Defaults;
Firewall.prototype.Forwarding = Forwarding;
Firewall.prototype.Rule = Rule;
Firewall.prototype.Redirect = Redirect;

return Firewall;
