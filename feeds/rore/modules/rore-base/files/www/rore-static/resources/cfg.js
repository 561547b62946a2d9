'use strict';
'require rpc';
/*
 * The client configuration cache. Packages are read once through the bus
 * object `cfg`; every edit is staged here and reaches the session's change
 * set only on save(), which sends the deletions, then the new sections,
 * then the option changes, then the new orders, and reloads the packages it
 * touched.
 */

var callGet = rpc.declare({ object: 'cfg', method: 'get', params: ['config'], expect: { values: {} }, reject: true });
var callAdd = rpc.declare({ object: 'cfg', method: 'add', params: ['config', 'type', 'name', 'values'], expect: { section: '' }, reject: true });
var callSet = rpc.declare({ object: 'cfg', method: 'set', params: ['config', 'section', 'values'], reject: true });
var callDelete = rpc.declare({ object: 'cfg', method: 'delete', params: ['config', 'section', 'options'], reject: true });
var callOrder = rpc.declare({ object: 'cfg', method: 'order', params: ['config', 'sections'], reject: true });
var callChanges = rpc.declare({ object: 'cfg', method: 'changes', expect: { changes: {} } });

var positional = /^@([a-zA-Z0-9_-]+)\[(-?[0-9]+)\]$/;

function isEmptyValue(v) {
	return v == null || v === '' || (Array.isArray(v) && v.length === 0);
}

function sameValue(a, b) {
	if (Array.isArray(a) || Array.isArray(b))
		return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every(function(x, i) { return x === b[i]; });
	return a === b;
}

function copyValue(v) {
	return Array.isArray(v) ? v.slice() : v;
}

return L.Class.extend({
	__init__: function() {
		this.state = { values: {}, creates: {}, changes: {}, deletes: {}, reorder: {}, loading: {} };
		this.newIndex = 0;
	},

	/* A new anonymous section id: "new" and six hex digits. */
	createSID: function(conf) {
		var v = this.state.values[conf] || {}, c = this.state.creates[conf] || {}, sid;
		do {
			sid = 'new' + ('000000' + Math.floor(Math.random() * 0x1000000).toString(16)).substr(-6);
		} while (v[sid] || c[sid]);
		return sid;
	},

	/* `@type[index]` to a section name (a negative index counts from the
	 * end); other ids are returned as they are. */
	resolveSID: function(conf, sid) {
		if (typeof sid !== 'string') return sid;
		var m = positional.exec(sid);
		if (!m) return sid;
		var list = this.sections(conf, m[1]);
		var i = +m[2];
		var s = list[i >= 0 ? i : list.length + i];
		return s ? s['.name'] : null;
	},

	load: function(packages) {
		var self = this, st = this.state;
		var list = L.toArray(packages);
		return Promise.all(list.map(function(conf) {
			if (st.values[conf]) return conf;
			if (!st.loading[conf]) {
				st.loading[conf] = callGet(conf).then(function(values) {
					st.values[conf] = values || {};
					delete st.loading[conf];
					return conf;
				}, function(err) {
					delete st.loading[conf];
					throw err;
				});
			}
			return st.loading[conf];
		})).then(function() { return list; });
	},

	unload: function(packages) {
		var st = this.state;
		L.toArray(packages).forEach(function(conf) {
			['values', 'creates', 'changes', 'deletes', 'reorder'].forEach(function(k) { delete st[k][conf]; });
		});
	},

	isLoaded: function(conf) { return !!this.state.values[conf]; },

	add: function(conf, type, name) {
		var st = this.state;
		var sid = name || this.createSID(conf);
		st.creates[conf] = st.creates[conf] || {};
		st.creates[conf][sid] = {
			'.type': type, '.name': sid, '.create': name || null,
			'.anonymous': !name, '.index': 100000 + this.newIndex++
		};
		if (st.deletes[conf]) delete st.deletes[conf][sid];
		return sid;
	},

	remove: function(conf, sid) {
		var st = this.state;
		sid = this.resolveSID(conf, sid);
		if (sid == null) return;
		if (st.creates[conf] && st.creates[conf][sid]) {
			delete st.creates[conf][sid];
		}
		else if (st.values[conf] && st.values[conf][sid]) {
			st.deletes[conf] = st.deletes[conf] || {};
			st.deletes[conf][sid] = true;
		}
		if (st.changes[conf]) delete st.changes[conf][sid];
	},

	/* The sections of `conf` (of `type` when given) in configuration order,
	 * staged changes applied, new sections last. */
	sections: function(conf, type, cb) {
		var st = this.state, out = [];
		var v = st.values[conf] || {}, c = st.creates[conf] || {}, d = st.deletes[conf] || {};
		Object.keys(v).forEach(function(sid) { if (!d[sid]) out.push(this._merged(conf, sid)); }, this);
		Object.keys(c).forEach(function(sid) { out.push(Object.assign({}, c[sid])); });
		if (type != null) out = out.filter(function(s) { return s['.type'] === type; });
		out.sort(function(a, b) { return a['.index'] - b['.index']; });
		if (typeof cb === 'function')
			out.forEach(function(s) { cb.call(this, s, s['.name']); }, this);
		return out;
	},

	_merged: function(conf, sid) {
		var st = this.state;
		var base = (st.values[conf] || {})[sid];
		if (!base) return null;
		var s = {};
		Object.keys(base).forEach(function(k) { s[k] = copyValue(base[k]); });
		var ch = (st.changes[conf] || {})[sid] || {};
		Object.keys(ch).forEach(function(k) {
			if (ch[k] === null) delete s[k];
			else s[k] = copyValue(ch[k]);
		});
		return s;
	},

	get: function(conf, sid, opt) {
		var st = this.state;
		sid = this.resolveSID(conf, sid);
		if (sid == null) return null;
		if (st.deletes[conf] && st.deletes[conf][sid]) return null;
		var created = st.creates[conf] && st.creates[conf][sid];
		if (opt == null) {
			if (created) return Object.assign({}, created);
			return this._merged(conf, sid);
		}
		if (created) return created[opt] !== undefined ? copyValue(created[opt]) : null;
		var base = (st.values[conf] || {})[sid];
		if (!base) return null;
		var ch = (st.changes[conf] || {})[sid];
		if (ch && Object.prototype.hasOwnProperty.call(ch, opt))
			return ch[opt] === null ? null : copyValue(ch[opt]);
		return base[opt] !== undefined ? copyValue(base[opt]) : null;
	},

	/* Stages an option value; null, empty text or an empty list unsets. */
	set: function(conf, sid, opt, val) {
		var st = this.state;
		sid = this.resolveSID(conf, sid);
		if (sid == null || opt == null || String(opt).charAt(0) === '.') return;
		if (st.deletes[conf] && st.deletes[conf][sid]) return;
		var unset = isEmptyValue(val);
		if (val != null && !Array.isArray(val)) val = String(val);
		var created = st.creates[conf] && st.creates[conf][sid];
		if (created) {
			if (unset) delete created[opt];
			else created[opt] = copyValue(val);
			return;
		}
		var base = (st.values[conf] || {})[sid];
		if (!base) return;
		st.changes[conf] = st.changes[conf] || {};
		var ch = st.changes[conf][sid] = st.changes[conf][sid] || {};
		if (unset ? base[opt] === undefined : sameValue(base[opt], val))
			delete ch[opt];
		else
			ch[opt] = unset ? null : copyValue(val);
		if (!Object.keys(ch).length) delete st.changes[conf][sid];
	},

	unset: function(conf, sid, opt) { return this.set(conf, sid, opt, null); },

	get_first: function(conf, type, opt) {
		var s = this.sections(conf, type)[0];
		if (!s) return null;
		return opt == null ? s : this.get(conf, s['.name'], opt);
	},

	set_first: function(conf, type, opt, val) {
		var s = this.sections(conf, type)[0];
		if (s) this.set(conf, s['.name'], opt, val);
	},

	unset_first: function(conf, type, opt) { return this.set_first(conf, type, opt, null); },

	/* Moves section `sid1` before `sid2` (after it when `after`; to the end
	 * when `sid2` is null). */
	move: function(conf, sid1, sid2, after) {
		var st = this.state;
		sid1 = this.resolveSID(conf, sid1);
		sid2 = this.resolveSID(conf, sid2);
		var list = this.sections(conf).map(function(s) { return s['.name']; });
		var from = list.indexOf(sid1);
		if (from < 0 || sid1 === sid2) return false;
		list.splice(from, 1);
		var to = sid2 == null ? list.length : list.indexOf(sid2);
		if (to < 0) return false;
		list.splice(after ? to + 1 : to, 0, sid1);
		list.forEach(function(sid, i) {
			var s = (st.creates[conf] && st.creates[conf][sid]) || (st.values[conf] || {})[sid];
			if (s) s['.index'] = i;
		});
		/* new sections keep their place after a save */
		Object.keys(st.creates[conf] || {}).forEach(function(sid) {
			st.creates[conf][sid]['.index'] = list.indexOf(sid);
		});
		st.reorder[conf] = true;
		return true;
	},

	/* Whether anything of `conf` (of any package without) is staged. */
	hasChanges: function(conf) {
		var st = this.state;
		var confs = conf != null ? [conf] : Object.keys(st.values).concat(Object.keys(st.creates));
		return confs.some(function(c) {
			return ['creates', 'changes', 'deletes', 'reorder'].some(function(k) {
				var o = st[k][c];
				return o === true || (o && Object.keys(o).length > 0);
			});
		});
	},

	save: function() {
		var self = this, st = this.state;
		var touched = {};
		var created = {};

		var deletes = [];
		Object.keys(st.deletes).forEach(function(conf) {
			Object.keys(st.deletes[conf]).forEach(function(sid) {
				touched[conf] = true;
				deletes.push(callDelete(conf, sid));
			});
		});

		return Promise.all(deletes).then(function() {
			var adds = [];
			Object.keys(st.creates).forEach(function(conf) {
				var list = Object.keys(st.creates[conf]).map(function(sid) { return st.creates[conf][sid]; });
				list.sort(function(a, b) { return a['.index'] - b['.index']; });
				list.forEach(function(s) {
					var values = {};
					Object.keys(s).forEach(function(k) { if (k.charAt(0) !== '.') values[k] = copyValue(s[k]); });
					touched[conf] = true;
					adds.push(callAdd(conf, s['.type'], s['.create'] || undefined, values).then(function(name) {
						created[conf] = created[conf] || {};
						created[conf][s['.name']] = name || s['.name'];
					}));
				});
			});
			return Promise.all(adds);
		}).then(function() {
			var sets = [];
			Object.keys(st.changes).forEach(function(conf) {
				Object.keys(st.changes[conf]).forEach(function(sid) {
					var ch = st.changes[conf][sid], values = {};
					Object.keys(ch).forEach(function(k) { values[k] = ch[k] === null ? '' : copyValue(ch[k]); });
					if (!Object.keys(values).length) return;
					touched[conf] = true;
					sets.push(callSet(conf, sid, values));
				});
			});
			return Promise.all(sets);
		}).then(function() {
			var orders = [];
			Object.keys(st.reorder).forEach(function(conf) {
				if (!st.reorder[conf]) return;
				var names = self.sections(conf).map(function(s) {
					return (created[conf] && created[conf][s['.name']]) || s['.name'];
				});
				touched[conf] = true;
				orders.push(callOrder(conf, names));
			});
			return Promise.all(orders);
		}).then(function() {
			var confs = Object.keys(touched);
			self.unload(confs);
			return self.load(confs);
		});
	},

	/* The session's staged change list: package to [operation, section,
	 * option, value] entries. */
	changes: function() { return callChanges(); },

	/* Direct bus calls that bypass the cache. */
	callAdd: function(config, type, name, values) { return callAdd(config, type, name, values); },
	callSet: function(config, section, values) { return callSet(config, section, values); }
});
