'use strict';
/*
 * A page of the web interface in jsdom, for node --test suites: the real
 * framework files are served from the source tree, the bus gateway is a
 * fake that records every call and answers from a table, and any other
 * path can be given a handler. Nothing leaves the process.
 *
 *   const page = await openPage({ bus: { 'cfg.get': (args) => [0, {...}] } });
 *   page.L, page.window, page.bus.calls, page.http (every request)
 */
const fs = require('fs');
const path = require('path');
/* Debian's jsdom (node-jsdom) lives in /usr/share/nodejs, which a node
 * built elsewhere does not search. */
function load(name) {
	try { return require(name); } catch (e) {
		const Module = require('module');
		process.env.NODE_PATH = ['/usr/share/nodejs', process.env.NODE_PATH].filter(Boolean).join(':');
		Module._initPaths();
		return require(name);
	}
}
const { JSDOM, VirtualConsole } = load('jsdom');

const source = path.resolve(__dirname, '../../..');
const staticRoots = [
	path.join(source, 'feeds/rore/modules/rore-base/files/www'),
	path.join(source, 'feeds/rore/themes/rore-theme-bootstrap/files/www'),
	path.join(source, 'feeds/rore/modules/rore-mod-network/files/www'),
];

function readStatic(urlPath) {
	const rel = decodeURIComponent(urlPath).replace(/^\/+/, '');
	if (rel.split('/').includes('..')) return null;
	for (const root of staticRoots) {
		const f = path.join(root, rel);
		try {
			if (fs.statSync(f).isFile()) return fs.readFileSync(f);
		} catch (e) { /* next root */ }
	}
	return null;
}

/* The bus behind the JSON-RPC gateway: `handlers` maps "object.method" to
 * (args, call) => [status, data] (or a promise of it); `list` answers the
 * listing. Every call is kept in `calls` as {object, method, args, session}
 * and every HTTP request body in `requests`. */
class FakeBus {
	constructor(handlers, list) {
		this.handlers = Object.assign({}, handlers || {});
		this.list = list || {};
		this.calls = [];
		this.requests = [];
	}

	on(name, fn) { this.handlers[name] = fn; }

	cfgCalls() { return this.calls.filter((c) => c.object === 'cfg').map((c) => [c.method, c.args]); }

	async one(req) {
		if (!req || req.jsonrpc !== '2.0' || typeof req.method !== 'string' || req.id === undefined)
			return { jsonrpc: '2.0', error: { code: -32600, message: 'Invalid request' } };
		if (req.method === 'list') {
			const names = req.params || [];
			if (!names.length) return { jsonrpc: '2.0', id: req.id, result: Object.keys(this.list) };
			const out = {};
			for (const n of names) if (this.list[n]) out[n] = this.list[n];
			return { jsonrpc: '2.0', id: req.id, result: out };
		}
		if (req.method !== 'call')
			return { jsonrpc: '2.0', id: req.id, error: { code: -32601, message: 'Method not found' } };
		const [session, object, method, args] = req.params;
		const call = { object, method, args: Object.assign({}, args || {}), session };
		this.calls.push(call);
		const h = this.handlers[object + '.' + method];
		const r = h ? await h(call.args, call) : [4];
		return { jsonrpc: '2.0', id: req.id, result: r };
	}

	async handle(body) {
		const msg = JSON.parse(body);
		this.requests.push(msg);
		if (Array.isArray(msg)) return Promise.all(msg.map((m) => this.one(m)));
		return this.one(msg);
	}
}

/* A fake bus that stages `cfg` edits the way the RPC daemon answers them:
 * the packages are given as {package: {section: {...options, '.type'}}}. */
function cfgHandlers(packages) {
	let anon = 0;
	const withMeta = (pkg) => {
		const out = {};
		Object.keys(pkg).forEach((sid, i) => {
			const s = pkg[sid];
			out[sid] = Object.assign({ '.anonymous': !!s['.anonymous'], '.type': s['.type'], '.name': sid, '.index': i }, s);
		});
		return out;
	};
	return {
		'cfg.get': (a) => packages[a.config] ? [0, { values: withMeta(packages[a.config]) }] : [4],
		'cfg.add': (a) => [0, { section: a.name || 'cfg' + (++anon).toString(16).padStart(6, '0') }],
		'cfg.set': () => [0],
		'cfg.delete': () => [0],
		'cfg.order': () => [0],
		'cfg.changes': () => [0, { changes: {} }],
	};
}

function makeXHR(window, route, log) {
	return class FakeXHR {
		constructor() {
			this.readyState = 0;
			this.status = 0;
			this.statusText = '';
			this.responseText = '';
			this.response = null;
			this.responseType = '';
			this.timeout = 0;
			this.reqHeaders = {};
			this.resHeaders = {};
		}
		open(method, url) { this.method = method; this.url = new window.URL(url, window.location.href); this.readyState = 1; }
		setRequestHeader(k, v) { this.reqHeaders[k.toLowerCase()] = v; }
		getAllResponseHeaders() { return Object.keys(this.resHeaders).map((k) => k + ': ' + this.resHeaders[k]).join('\r\n'); }
		getResponseHeader(k) { return this.resHeaders[k.toLowerCase()] ?? null; }
		send(body) {
			const entry = { method: this.method, url: this.url.pathname + this.url.search, path: this.url.pathname,
				query: Object.fromEntries(this.url.searchParams), headers: this.reqHeaders,
				body: typeof body === 'string' ? body : body, at: Date.now() };
			log.push(entry);
			Promise.resolve().then(() => route(entry)).then((res) => {
				if (res === 'network-error') { window.setTimeout(() => this.onerror && this.onerror(), 0); return; }
				this.status = res.status;
				this.statusText = res.statusText || '';
				this.resHeaders = {};
				Object.keys(res.headers || {}).forEach((k) => { this.resHeaders[k.toLowerCase()] = res.headers[k]; });
				const text = Buffer.isBuffer(res.body) ? res.body.toString('utf8') : (res.body == null ? '' : (typeof res.body === 'string' ? res.body : JSON.stringify(res.body)));
				this.responseText = text;
				this.response = text;
				this.readyState = 4;
				window.setTimeout(() => this.onload && this.onload(), 0);
			}, (err) => {
				window.setTimeout(() => this.onerror && this.onerror(err), 0);
			});
		}
		abort() {}
	};
}

/* Opens a page: `env` is merged into the page environment, `routes` maps a
 * path to (request) => {status, statusText, headers, body}, `bus` and
 * `list` fill the fake bus, `html` replaces the body. */
async function openPage(opts = {}) {
	const bus = opts.busInstance || new FakeBus(opts.bus, opts.list);
	const env = Object.assign({
		sessionid: '0123456789abcdef0123456789abcdef', token: 'feedfacefeedfacefeedfacefeedface',
		cbuspath: '/cbus/', scriptname: '/cgi-bin/rore', resource: '/rore-static/resources',
		media: '/rore-static/bootstrap', requestpath: ['admin', 'test'], dispatchpath: ['admin', 'test'],
		nodespec: { satisfied: true }, pollinterval: 5, apply_rollback: 90, apply_holdoff: 4, apply_timeout: 5, apply_display: 1.5
	}, opts.env || {});
	const http = [];
	const errors = [];
	const virtualConsole = new VirtualConsole();
	virtualConsole.on('jsdomError', (e) => { if (!/navigation/i.test(String(e && e.message))) errors.push(e); });
	virtualConsole.on('error', (e) => errors.push(e));
	const body = opts.html || '<header><ul id="topmenu" style="display:none"></ul><div id="indicators"></div></header>' +
		'<div id="maincontent" class="container"><div id="tabmenu" style="display:none"></div><div id="view"></div></div>' +
		'<footer><ul id="modemenu" style="display:none"></ul></footer>';
	const dom = new JSDOM('<!DOCTYPE html><html><head>' +
		'<script src="/rore-static/resources/promis.min.js?v=test"></script>' +
		'<script src="/rore-static/resources/rore.js?v=test"></script></head><body>' + body + '</body></html>', {
		url: opts.url || 'http://device.test/cgi-bin/rore/admin/test', runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole
	});
	const window = dom.window;
	const routes = opts.routes || {};
	const route = async (req) => {
		if (routes[req.path]) return routes[req.path](req, { bus, window });
		if (req.method === 'GET' && req.path.startsWith('/rore-static/')) {
			const data = readStatic(req.path);
			return data ? { status: 200, statusText: 'OK', body: data } : { status: 404, statusText: 'Not Found', body: '' };
		}
		if (req.method === 'POST' && req.path.replace(/\/?$/, '/') === env.cbuspath.replace(/\/?$/, '/'))
			return { status: 200, statusText: 'OK', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(await bus.handle(req.body)) };
		return { status: 404, statusText: 'Not Found', body: '' };
	};
	window.XMLHttpRequest = makeXHR(window, route, http);
	if (opts.translations) window.eval('window.TR=' + JSON.stringify(opts.translations) + ';');
	window.eval(readStatic('/rore-static/resources/cfb.js').toString('utf8'));
	window.eval(readStatic('/rore-static/resources/rore.js').toString('utf8'));
	window.eval('L = new RoRE(' + JSON.stringify(env) + ');');
	const L = window.L;
	if (opts.wait !== false) await L.ready;
	return { window, document: window.document, L, bus, http, errors, env, close: () => window.close() };
}

/* Waits until `cond()` holds (polling every 10 ms), at most `ms`: generous,
 * since a page's work under jsdom on a loaded machine takes seconds, and a
 * condition that holds ends the wait at once. */
async function until(cond, ms = 30000) {
	const end = Date.now() + ms;
	for (;;) {
		const v = await cond();
		if (v) return v;
		if (Date.now() > end) throw new Error('condition not met within ' + ms + ' ms: ' + cond);
		await new Promise((r) => setTimeout(r, 10));
	}
}

module.exports = { openPage, FakeBus, cfgHandlers, until, readStatic, source };
