'use strict';
'require rpc';
/*
 * Files and commands through the bus object `file`; a non-zero bus status
 * rejects with an error named after it ("PermissionError",
 * "NotFoundError", ...). exec_direct runs a command through the web
 * server's exec gateway instead and yields its output.
 */

function call(method, params) {
	return rpc.declare({ object: 'file', method: method, params: params, reject: true });
}

var callList = call('list', ['path']);
var callStat = call('stat', ['path']);
var callRead = call('read', ['path']);
var callWrite = call('write', ['path', 'data', 'mode']);
var callRemove = call('remove', ['path']);
var callExec = call('exec', ['command', 'params', 'env']);

/* A word quoted for the gateway's command-line splitter. */
function quote(word) {
	word = String(word);
	if (/^[a-zA-Z0-9_.\/:=@%+,-]+$/.test(word)) return word;
	return "'" + word.replace(/'/g, "'\\''") + "'";
}

return L.Class.extend({
	list: function(path) {
		return callList(path).then(function(r) { return (r && Array.isArray(r.entries)) ? r.entries : []; });
	},

	stat: function(path) {
		return callStat(path).then(function(r) { return r || {}; });
	},

	read: function(path) {
		return callRead(path).then(function(r) { return (r && typeof r.data === 'string') ? r.data : ''; });
	},

	/* Trimmed lines of a file; an empty list when it cannot be read. */
	lines: function(path) {
		return this.read(path).then(function(data) {
			return data.split(/\n/).map(function(l) { return l.trim(); }).filter(function(l, i, a) {
				return l !== '' || i < a.length - 1;
			});
		}).catch(function() { return []; });
	},

	trimmed: function(path) {
		return this.read(path).then(function(d) { return d.trim(); }).catch(function() { return ''; });
	},

	write: function(path, data, mode) {
		return callWrite(path, data != null ? String(data) : '', mode != null ? mode : 420);
	},

	remove: function(path) { return callRemove(path); },

	/* Resolves to {code, stdout, stderr}. */
	exec: function(command, params, env) {
		if (!Array.isArray(params)) params = undefined;
		if (!L.isObject(env)) env = undefined;
		return callExec(command, params, env).then(function(r) {
			r = r || {};
			return { code: r.code, stdout: r.stdout || '', stderr: r.stderr || '' };
		});
	},

	/* Output of a command run through the exec gateway, as text (or, with
	 * `type` "json", parsed; "blob" gives the raw answer). */
	exec_direct: function(command, params, type) {
		var cmdline = [command].concat(L.toArray(params)).map(quote).join(' ');
		var body = 'sessionid=' + encodeURIComponent(L.env.sessionid) + '&command=' + encodeURIComponent(cmdline);
		return L.Request.post(L.env.cgi_base + '/cgi-exec', body, {
			headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
			responseType: type === 'blob' ? 'blob' : 'text'
		}).then(function(res) {
			if (!res.ok) {
				var name = res.status === 403 ? 'PermissionError' : res.status === 404 ? 'NotFoundError' : 'RPCError';
				throw L.makeError(name, 'exec of %s failed: HTTP %d %s'.format(command, res.status, res.statusText || ''));
			}
			if (type === 'blob') return res.blob();
			if (type === 'json') return res.json();
			return res.text();
		});
	}
});
