'use strict';
/*
 * Validation expressions ("ip4addr(\"nomask\")", "or(cidr4,ipmask4)",
 * "range(1,255)", ...): compiled once into a tree of checks, run against
 * a field's value. A failure names what was expected.
 */

function parseDec(s) {
	if (!/^-?[0-9]+(\.[0-9]+)?$/.test(s)) return NaN;
	return +s;
}

/* Four numbers 0-255 (no leading zeros), or null. */
function parseIPv4(s) {
	if (typeof s !== 'string') return null;
	var p = s.split('.');
	if (p.length !== 4) return null;
	var out = [];
	for (var i = 0; i < 4; i++) {
		if (!/^(0|[1-9][0-9]{0,2})$/.test(p[i]) || +p[i] > 255) return null;
		out.push(+p[i]);
	}
	return out;
}

/* Eight 16-bit numbers, or null ("::" compression and an IPv4 tail
 * allowed). */
function parseIPv6(s) {
	if (typeof s !== 'string' || !/^[0-9a-fA-F:.]+$/.test(s)) return null;
	var tail = [];
	var m = /^(.*:)([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)$/.exec(s);
	if (m) {
		var v4 = parseIPv4(m[2]);
		if (!v4) return null;
		tail = [v4[0] * 256 + v4[1], v4[2] * 256 + v4[3]];
		s = /::$/.test(m[1]) ? m[1] : m[1].replace(/:$/, '');
	}
	var halves = s.split('::');
	if (halves.length > 2) return null;
	var parseGroups = function(t) {
		if (t === '') return [];
		var g = t.split(':'), out = [];
		for (var i = 0; i < g.length; i++) {
			if (!/^[0-9a-fA-F]{1,4}$/.test(g[i])) return null;
			out.push(parseInt(g[i], 16));
		}
		return out;
	};
	var head = parseGroups(halves[0]);
	var rest = halves.length === 2 ? parseGroups(halves[1]) : [];
	if (!head || !rest) return null;
	var total = head.length + rest.length + tail.length;
	if (halves.length === 2) {
		if (total > 7) return null;
		return head.concat(new Array(8 - total).fill(0), rest, tail);
	}
	if (total !== 8) return null;
	return head.concat(tail);
}

function maskBits(bytes, width) {
	/* prefix length of a contiguous mask, or -1 */
	var bits = 0, seenZero = false;
	for (var i = 0; i < bytes.length; i++) {
		for (var b = width - 1; b >= 0; b--) {
			if (bytes[i] & (1 << b)) {
				if (seenZero) return -1;
				bits++;
			}
			else seenZero = true;
		}
	}
	return bits;
}

function splitMask(v) {
	var i = v.indexOf('/');
	return i < 0 ? [v, null] : [v.substr(0, i), v.substr(i + 1)];
}

function isPrefix(s, max) {
	return /^[0-9]+$/.test(s) && +s <= max;
}

var Validator = L.Class.extend({
	__init__: function(field, type, optional, vfunc, factory) {
		this.field = field;
		this.optional = optional;
		this.vfunc = vfunc;
		this.factory = factory;
		this.tree = typeof type === 'string' ? factory.compile(type) : (type || null);
		this.error = null;
		this.value = null;
	},

	assert: function(cond, desc) {
		if (!cond) this.error = _('Expecting: %s').format(desc);
		return !!cond;
	},

	/* Runs one compiled node against `value`. */
	apply: function(node, value) {
		if (typeof node === 'function') return node.call(this, value);
		var fn = this.factory.types[node[0]];
		if (typeof fn !== 'function') throw new TypeError('Unknown datatype "%s"'.format(node[0]));
		return fn.apply(this, [value].concat(node[1]));
	},

	/* true when `value` satisfies the expression; sets `error` otherwise. */
	test: function(value) {
		this.error = null;
		value = value == null ? '' : value;
		if (Array.isArray(value)) {
			for (var i = 0; i < value.length; i++)
				if (!this.test(value[i])) return false;
			return true;
		}
		value = String(value);
		if (value === '') {
			if (this.optional) return true;
			this.error = _('Non-empty value required');
			return false;
		}
		if (this.tree && !this.apply(this.tree, value)) return false;
		if (typeof this.vfunc === 'function') {
			var r = this.vfunc(value);
			if (r !== true) {
				this.error = (typeof r === 'string') ? r : _('Invalid input value');
				return false;
			}
		}
		return true;
	},

	/* Validates the field's current value and marks the field. */
	validate: function() {
		var f = this.field;
		var value = (f && typeof f.getValue === 'function') ? f.getValue() : (f ? f.value : '');
		var ok = this.test(value);
		if (f && f.classList) {
			f.classList.toggle('cfb-input-invalid', !ok);
			f.dispatchEvent(new window.CustomEvent(ok ? 'validation-success' : 'validation-failure',
				{ bubbles: true, detail: { message: this.error } }));
		}
		return ok;
	}
});

var descriptions = {};

var types = {
	string: function() { return true; },
	integer: function(v) { return this.assert(/^-?[0-9]+$/.test(v), _('integer')); },
	uinteger: function(v) { return this.assert(/^[0-9]+$/.test(v), _('positive integer value')); },
	float: function(v) { return this.assert(!isNaN(parseDec(v)), _('decimal value')); },
	ufloat: function(v) { return this.assert(!isNaN(parseDec(v)) && +v >= 0, _('positive decimal value')); },
	bool: function(v) { return this.assert(/^(0|1|yes|no|on|off|true|false)$/.test(v), _('boolean value')); },

	ipaddr: function(v, nomask) {
		return this.assert(types.ip4addr.call(this, v, nomask) || types.ip6addr.call(this, v, nomask),
			nomask ? _('valid IP address') : _('valid IP address or prefix'));
	},
	ip4addr: function(v, nomask) {
		var p = splitMask(v);
		var ok = parseIPv4(p[0]) != null && (p[1] == null || (!nomask &&
			(isPrefix(p[1], 32) || (parseIPv4(p[1]) != null && maskBits(parseIPv4(p[1]), 8) >= 0))));
		return this.assert(ok, nomask ? _('valid IPv4 address') : _('valid IPv4 address or network'));
	},
	ip6addr: function(v, nomask) {
		var p = splitMask(v);
		var ok = parseIPv6(p[0]) != null && (p[1] == null || (!nomask && isPrefix(p[1], 128)));
		return this.assert(ok, nomask ? _('valid IPv6 address') : _('valid IPv6 address or prefix'));
	},
	ip4prefix: function(v) { return this.assert(isPrefix(v, 32), _('valid IPv4 prefix value (0-32)')); },
	ip6prefix: function(v) { return this.assert(isPrefix(v, 128), _('valid IPv6 prefix value (0-128)')); },
	cidr: function(v) { return this.assert(types.cidr4.call(this, v) || types.cidr6.call(this, v), _('valid IPv4 or IPv6 CIDR')); },
	cidr4: function(v) {
		var p = splitMask(v);
		return this.assert(p[1] != null && parseIPv4(p[0]) != null && isPrefix(p[1], 32), _('valid IPv4 CIDR'));
	},
	cidr6: function(v) {
		var p = splitMask(v);
		return this.assert(p[1] != null && parseIPv6(p[0]) != null && isPrefix(p[1], 128), _('valid IPv6 CIDR'));
	},
	ipnet4: function(v) {
		var p = splitMask(v);
		return this.assert(p[1] != null && parseIPv4(p[0]) != null && parseIPv4(p[1]) != null, _('IPv4 network in address/netmask notation'));
	},
	ipnet6: function(v) {
		var p = splitMask(v);
		return this.assert(p[1] != null && parseIPv6(p[0]) != null && parseIPv6(p[1]) != null, _('IPv6 network in address/netmask notation'));
	},
	ipmask: function(v) { return this.assert(types.ipmask4.call(this, v) || types.ipmask6.call(this, v), _('valid network in address/netmask notation')); },
	ipmask4: function(v) {
		var p = splitMask(v), m = p[1] != null ? parseIPv4(p[1]) : null;
		return this.assert(parseIPv4(p[0]) != null && (p[1] == null || (m != null && maskBits(m, 8) >= 0)),
			_('valid IPv4 network in address/netmask notation'));
	},
	ipmask6: function(v) {
		var p = splitMask(v), m = p[1] != null ? parseIPv6(p[1]) : null;
		return this.assert(parseIPv6(p[0]) != null && (p[1] == null || (m != null && maskBits(m, 16) >= 0)),
			_('valid IPv6 network in address/netmask notation'));
	},
	ip6hostid: function(v) {
		if (v === 'eui64' || v === 'random') return true;
		var a = parseIPv6(v);
		return this.assert(a != null && a[0] === 0 && a[1] === 0 && a[2] === 0 && a[3] === 0, _('valid IPv6 host id'));
	},

	port: function(v) { return this.assert(/^[0-9]+$/.test(v) && +v <= 65535, _('valid port value')); },
	portrange: function(v) {
		var m = /^([0-9]+)-([0-9]+)$/.exec(v);
		if (m) return this.assert(+m[1] <= 65535 && +m[2] <= 65535 && +m[1] <= +m[2], _('valid port or port range (port1-port2)'));
		return this.assert(/^[0-9]+$/.test(v) && +v <= 65535, _('valid port or port range (port1-port2)'));
	},
	macaddr: function(v, multicast) {
		var m = /^([0-9a-fA-F]{2}):[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){4}$/.exec(v);
		var ok = m && (multicast || !(parseInt(m[1], 16) & 1));
		return this.assert(ok, multicast ? _('valid multicast MAC address') : _('valid MAC address'));
	},

	hostname: function(v, strict) {
		var t = v.replace(/\.$/, '');
		var ok = t !== '' && v.length <= 253 && !/^[0-9.]+$/.test(t) && t.split('.').every(function(l) {
			return /^[a-zA-Z0-9_]([a-zA-Z0-9_-]{0,61}[a-zA-Z0-9_])?$/.test(l) && !(strict && l.charAt(0) === '_');
		});
		return this.assert(ok, _('valid hostname'));
	},
	host: function(v, ipv4only) {
		var self = Object.create(this);
		var ok = types.hostname.call(self, v) || (+ipv4only === 1 ? types.ip4addr.call(self, v, 'nomask') : types.ipaddr.call(self, v, 'nomask'));
		return this.assert(ok, _('valid hostname or IP address'));
	},
	network: function(v) {
		var self = Object.create(this);
		return this.assert(types.cfgname.call(self, v) || types.host.call(self, v), _('valid network'));
	},
	hostport: function(v, ipv4only) {
		var i = v.lastIndexOf(':');
		var self = Object.create(this);
		var ok = i > 0 && types.host.call(self, v.substr(0, i), ipv4only) && types.port.call(self, v.substr(i + 1));
		return this.assert(ok, _('valid host:port'));
	},
	ipaddrport: function(v, bracket) {
		var m = /^\[(.+)\]:([0-9]+)$/.exec(v) || (!bracket && /^([^:]+):([0-9]+)$/.exec(v));
		var self = Object.create(this);
		var ok = m && types.ipaddr.call(self, m[1], 'nomask') && types.port.call(self, m[2]);
		return this.assert(ok, _('valid address:port'));
	},

	wpakey: function(v) {
		var ok = (v.length === 64) ? /^[0-9a-fA-F]{64}$/.test(v) : (v.length >= 8 && v.length <= 63 && /^[\x20-\x7e]+$/.test(v));
		return this.assert(ok, _('key between 8 and 63 characters'));
	},
	wepkey: function(v) {
		var ok;
		if (v.substr(0, 2) === 's:') ok = v.length === 7 || v.length === 15;
		else ok = /^([0-9a-fA-F]{10}|[0-9a-fA-F]{26})$/.test(v) || v.length === 5 || v.length === 13;
		return this.assert(ok, _('key with either 5 or 13 characters'));
	},
	hexstring: function(v) { return this.assert(/^([0-9a-fA-F]{2})+$/.test(v), _('hexadecimal encoded value')); },
	hex: function(v, maxbytes) {
		var ok = /^(0x)?[0-9a-fA-F]+$/.test(v) && (!maxbytes || v.replace(/^0x/, '').length <= 2 * maxbytes);
		return this.assert(ok, _('hexadecimal value'));
	},
	cfgname: function(v) { return this.assert(/^[a-zA-Z0-9_]+$/.test(v), _('valid configuration name')); },
	directory: function() { return true; },
	file: function() { return true; },
	device: function() { return true; },

	range: function(v, min, max) {
		var n = parseDec(v);
		return this.assert(!isNaN(n) && n >= +min && n <= +max, _('value between %s and %s').format(min, max));
	},
	min: function(v, min) {
		var n = parseDec(v);
		return this.assert(!isNaN(n) && n >= +min, _('value greater or equal to %s').format(min));
	},
	max: function(v, max) {
		var n = parseDec(v);
		return this.assert(!isNaN(n) && n <= +max, _('value smaller or equal to %s').format(max));
	},
	length: function(v, len) { return this.assert(Array.from(v).length === +len, _('value with %d characters').format(len)); },
	minlength: function(v, min) { return this.assert(Array.from(v).length >= +min, _('value with at least %d characters').format(min)); },
	maxlength: function(v, max) { return this.assert(Array.from(v).length <= +max, _('value with at most %d characters').format(max)); },
	rangelength: function(v, min, max) {
		var n = Array.from(v).length;
		return this.assert(n >= +min && n <= +max, _('value between %d and %d characters').format(min, max));
	},

	or: function(v) {
		var errors = [];
		for (var i = 1; i < arguments.length; i++) {
			var a = arguments[i];
			if (typeof a === 'string' || typeof a === 'number') {
				if (String(a) === v) { this.error = null; return true; }
				errors.push('"%s"'.format(a));
				continue;
			}
			if (this.apply(a, v)) { this.error = null; return true; }
			errors.push(String(this.error || '').replace(/^Expecting: /, ''));
		}
		this.error = _('Expecting: %s').format(errors.join(' ' + _('or') + ' '));
		return false;
	},
	and: function(v) {
		for (var i = 1; i < arguments.length; i++) {
			var a = arguments[i];
			if (typeof a === 'string' || typeof a === 'number') {
				if (!this.assert(String(a) === v, '"%s"'.format(a))) return false;
				continue;
			}
			if (!this.apply(a, v)) return false;
		}
		return true;
	},
	neg: function(v, expr) { return this.apply(expr, String(v).replace(/^[ \t]*![ \t]*/, '')); },
	list: function(v, expr) {
		var items = L.toArray(v);
		for (var i = 0; i < items.length; i++)
			if (!this.apply(expr, items[i])) return false;
		return true;
	}
};

return L.Class.extend({
	__init__: function() {
		this.types = types;
		this.cache = {};
		this.Validator = Validator;
	},

	parseIPv4: parseIPv4,
	parseIPv6: parseIPv6,
	descriptions: descriptions,

	/* Compiles an expression into [name, [args]] nodes; string and number
	 * literals stay as they are. Throws on a syntax error. */
	compile: function(code) {
		if (this.cache[code]) return this.cache[code];
		var pos = 0, s = String(code);
		var ws = function() { while (pos < s.length && /\s/.test(s.charAt(pos))) pos++; };
		var fail = function(msg) { throw new SyntaxError('Syntax error in expression "%s" at %d: %s'.format(s, pos, msg)); };
		var expr = function() {
			ws();
			var c = s.charAt(pos), m;
			if (c === '"' || c === "'") {
				var end = s.indexOf(c, pos + 1);
				if (end < 0) fail('unterminated string');
				var str = s.substring(pos + 1, end);
				pos = end + 1;
				return str;
			}
			m = /^-?[0-9]+(\.[0-9]+)?/.exec(s.substr(pos));
			if (m) { pos += m[0].length; return +m[0]; }
			m = /^[a-zA-Z_][a-zA-Z0-9_]*/.exec(s.substr(pos));
			if (!m) fail('unexpected character');
			pos += m[0].length;
			var name = m[0], args = [];
			if (!Object.prototype.hasOwnProperty.call(types, name)) fail('unknown datatype "' + name + '"');
			ws();
			if (s.charAt(pos) === '(') {
				pos++;
				ws();
				if (s.charAt(pos) === ')') pos++;
				else for (;;) {
					args.push(expr());
					ws();
					if (s.charAt(pos) === ',') { pos++; continue; }
					if (s.charAt(pos) === ')') { pos++; break; }
					fail('"," or ")" expected');
				}
			}
			return [name, args];
		};
		var tree = expr();
		ws();
		if (pos < s.length) fail('trailing characters');
		if (typeof tree !== 'object') fail('a datatype is expected');
		this.cache[code] = tree;
		return tree;
	},

	create: function(field, type, optional, vfunc) {
		return new Validator(field, type, optional, vfunc, this);
	},

	/* true when `value` satisfies the expression `type`. */
	check: function(type, value) {
		return this.create(null, type, false).test(value);
	}
});
