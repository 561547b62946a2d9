'use strict';
/*
 * Bus calls over JSON-RPC 2.0. Calls issued within one animation frame
 * travel as one batch in one HTTP POST; the gateway is the page
 * environment's `cbuspath`, or the runtime's admin/cbus endpoint when that
 * one does not answer a "list" with 200 (the choice is kept for the browser
 * session).
 */

var requestId = 1;
var queue = [];
var flushScheduled = false;
var baseURL = null;

var statusNames = [
	['Success', null],
	['Invalid command', 'InvalidCommandError'],
	['Invalid argument', 'InvalidArgumentError'],
	['Method not found', 'MethodNotFoundError'],
	['Entry not found', 'NotFoundError'],
	['No data', 'NoDataError'],
	['Permission denied', 'PermissionError'],
	['Timeout', 'TimeoutError'],
	['Not supported', 'UnsupportedError'],
	['Unknown error', 'UnknownError'],
	['Connection failed', 'ConnectionError']
];

function statusError(code) {
	var s = statusNames[code] || [null, 'UnknownError'];
	var e = L.makeError(s[1] || 'UnknownError', s[0] || 'Unknown error (status %d)'.format(code));
	e.status = code;
	return e;
}

function typeMatches(def, val) {
	if (def == null) return true;
	if (Array.isArray(def)) return Array.isArray(val);
	if (typeof def === 'object') return val != null && typeof val === 'object' && !Array.isArray(val);
	return typeof def === typeof val;
}

function getBaseURL() {
	if (baseURL) return baseURL;
	var stored = null;
	try { stored = window.sessionStorage.getItem('rpcBaseURL'); } catch (e) {}
	if (stored) return (baseURL = Promise.resolve(stored));
	var primary = L.env.cbuspath, fallback = L.url('admin/cbus');
	baseURL = L.Request.post(primary, { jsonrpc: '2.0', id: requestId++, method: 'list', params: [] }).then(function(res) {
		return res.status === 200 ? primary : fallback;
	}, function() {
		return fallback;
	}).then(function(url) {
		try { window.sessionStorage.setItem('rpcBaseURL', url); } catch (e) {}
		return url;
	});
	return baseURL;
}

/* Sends one HTTP request with `msgs` (a list) and settles each entry. */
function send(msgs, batch) {
	return getBaseURL().then(function(url) {
		var body = batch ? msgs.map(function(m) { return m.msg; }) : msgs[0].msg;
		return L.Request.post(url, body, { headers: { 'Content-Type': 'application/json' } });
	}).then(function(res) {
		if (res.status !== 200)
			throw L.makeError('RPCError', 'RPC call failed with HTTP error %d: %s'.format(res.status, res.statusText || '?'));
		var reply;
		try { reply = res.json(); }
		catch (e) { throw L.makeError('RPCError', 'RPC call returned invalid JSON: %s'.format(e.message)); }
		var byId = {};
		L.toArray(reply).forEach(function(r) { if (r && r.id != null) byId[r.id] = r; });
		msgs.forEach(function(m) {
			var r = byId[m.msg.id];
			if (!r) m.reject(L.makeError('RPCError', 'No reply to the call of %s'.format(m.label)));
			else if (r.error) {
				var e = L.makeError('RPCError', 'RPC call to %s failed with error %d: %s'.format(m.label, r.error.code, r.error.message));
				e.code = r.error.code;
				m.reject(e);
			}
			else m.resolve(r.result);
		});
	}).catch(function(err) {
		msgs.forEach(function(m) { m.reject(err); });
	});
}

function flush() {
	flushScheduled = false;
	var msgs = queue;
	queue = [];
	if (msgs.length) send(msgs, true);
}

function enqueue(msg, label, nobatch) {
	return new Promise(function(resolve, reject) {
		var entry = { msg: msg, label: label, resolve: resolve, reject: reject };
		if (nobatch) {
			send([entry], false);
			return;
		}
		queue.push(entry);
		if (!flushScheduled) {
			flushScheduled = true;
			(window.requestAnimationFrame || function(fn) { return window.setTimeout(fn, 16); })(flush);
		}
	});
}

return L.Class.extend({
	/* A function whose positional arguments fill `params` in order. */
	declare: function(options) {
		var self = this;
		return function() {
			var args = Array.prototype.slice.call(arguments);
			var params = {};
			var names = Array.isArray(options.params) ? options.params : [];
			for (var i = 0; i < names.length && i < args.length; i++)
				if (args[i] !== undefined) params[names[i]] = args[i];
			var extra = args.slice(names.length);
			var label = options.object + '.' + options.method;
			return self.call(options.object, options.method, params, options.nobatch).then(function(result) {
				var status = Array.isArray(result) ? result[0] : -1;
				var value = Array.isArray(result) ? result[1] : undefined;
				if (typeof status !== 'number') status = 9;
				if (status !== 0) {
					if (options.reject) {
						var e = statusError(status);
						e.message = 'RPC call to %s failed with status %d: %s'.format(label, status, e.message);
						throw e;
					}
					value = status;
				}
				if (L.isObject(options.expect)) {
					var key = Object.keys(options.expect)[0];
					var def = options.expect[key];
					if (key !== '') value = L.isObject(value) && !Array.isArray(value) ? value[key] : undefined;
					if (value === undefined || value === null || !typeMatches(def, value))
						value = def;
				}
				if (typeof options.filter === 'function')
					value = options.filter.apply(null, [value, params].concat(extra));
				return value;
			});
		};
	},

	/* One bus call: resolves to the raw [status, data] result. */
	call: function(object, method, args, nobatch) {
		var msg = { jsonrpc: '2.0', id: requestId++, method: 'call',
			params: [this.getSessionID(), object, method, args || {}] };
		return enqueue(msg, object + '.' + method, nobatch);
	},

	/* Object names to method signatures; without names all object names. */
	list: function() {
		var names = Array.prototype.slice.call(arguments);
		var msg = { jsonrpc: '2.0', id: requestId++, method: 'list', params: names };
		return enqueue(msg, 'list', false);
	},

	getSessionID: function() { return L.env.sessionid; },
	setSessionID: function(sid) { L.env.sessionid = sid; },
	getBaseURL: function() { return getBaseURL(); },
	setBaseURL: function(url) { baseURL = Promise.resolve(url); },
	getStatusText: function(code) { return (statusNames[code] || ['Unknown error'])[0]; },
	statusError: statusError
});
