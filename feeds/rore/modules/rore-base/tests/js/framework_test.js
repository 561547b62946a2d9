'use strict';
/*
 * The runtime, the bus layer, the configuration cache, the apply cycle and
 * the forms, loaded as the browser loads them, over a fake bus that records
 * every call.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers, until } = require('../../../../../../tests/lib/js/browser.js');

/* values of the page's realm as plain node values */
const plain = (x) => JSON.parse(JSON.stringify(x));
const inputOf = (el) => (el.matches('input, select, textarea') ? el : el.querySelector('input, select, textarea'));

const network = {
	lan: { '.type': 'interface', proto: 'static', ipaddr: '192.168.1.1', netmask: '255.255.255.0', device: 'br-lan' },
	wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
	cfg030f15: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ports: ['eth0', 'eth2'] },
	cfg040f15: { '.type': 'device', '.anonymous': true, name: 'eth1', mtu: '1500' },
};
const system = { cfg01e48a: { '.type': 'system', '.anonymous': true, hostname: 'Corvane', timezone: 'UTC' } };

function bus(extra) {
	return Object.assign(cfgHandlers({ network, system }), { 'rore.getFeatures': () => [0, { firewall: true, hostapd: { sae: true } }] }, extra || {});
}

test('class system: own or inherited __init__, super up the chain', async () => {
	const page = await openPage({ bus: bus() });
	const r = page.window.eval(`(function() {
		var A = L.Class.extend({ __init__: function(x) { this.x = x; }, who: function() { return 'A'; } });
		var B = A.extend({ who: function() { return 'B' + this.super('who', []); } });
		var C = B.extend({ __init__: function(x, y) { this.super('__init__', [x]); this.y = y; },
			who: function() { return 'C' + this.super('who', []); } });
		var c = new C(1, 2), b = new B(5);
		return [c.x, c.y, c.who(), b.x, b.who(), C.isSubclass ? A.isSubclass(C) : null, c instanceof A];
	})()`);
	assert.deepStrictEqual(Array.from(r), [1, 2, 'CBA', 5, 'BA', true, true]);
	page.close();
});

test('helpers: toArray, resolveDefault, sortedKeys, url and resource', async () => {
	const page = await openPage({ bus: bus() });
	const L = page.L;
	assert.deepStrictEqual(Array.from(L.toArray(null)), []);
	assert.deepStrictEqual(Array.from(L.toArray('  a  b\tc ')), ['a', 'b', 'c']);
	assert.deepStrictEqual(Array.from(L.toArray('')), []);
	assert.deepStrictEqual(Array.from(L.toArray(5)), ['5']);
	const arr = ['x'];
	assert.strictEqual(L.toArray(arr), arr);
	assert.strictEqual(L.toArray({ a: 1 }).length, 1);
	assert.strictEqual(await L.resolveDefault(Promise.reject(new Error('x')), 7), 7);
	assert.deepStrictEqual(Array.from(L.sortedKeys({ a: { ip: '10.0.0.10' }, b: { ip: '10.0.0.9' }, c: { ip: '2.0.0.1' } }, 'ip', 'addr')), ['c', 'b', 'a']);
	assert.strictEqual(L.url('admin/system/vpkg'), '/cgi-bin/rore/admin/system/vpkg');
	assert.strictEqual(L.url('admin', 'a b'), '/cgi-bin/rore/admin');
	assert.strictEqual(L.resource('icons/ethernet.png'), '/rore-static/resources/icons/ethernet.png');
	assert.strictEqual(L.env.resource_version, 'test');
	assert.strictEqual(L.env.cgi_base, '/cgi-bin');
	assert.ok(L.hasSystemFeature('firewall'));
	assert.ok(L.hasSystemFeature('hostapd', 'sae'));
	assert.ok(!L.hasSystemFeature('hostapd', 'owe'));
	assert.ok(!L.hasSystemFeature('relayd'));
	page.close();
});

test('loader: require with aliases, one instance, L.<name>, NetworkError', async () => {
	const page = await openPage({ bus: bus(), routes: {
		'/rore-static/resources/tools/demo.js': () => ({ status: 200, body:
			"'use strict';\n'require rpc as bus';\n'require tools.prng';\nreturn L.Class.extend({ has: function() { return [typeof bus.declare, typeof prng.derive_color]; } });" }),
	} });
	const L = page.L;
	const demo = await L.require('tools.demo');
	assert.deepStrictEqual(Array.from(demo.has()), ['function', 'function']);
	assert.strictEqual(await L.require('tools.demo'), demo);
	assert.strictEqual(L.tools.demo, demo);
	assert.strictEqual(page.http.filter((r) => r.path === '/rore-static/resources/tools/demo.js').length, 1);
	await assert.rejects(L.require('no.such.module'), (e) => e.name === 'NetworkError');
	page.close();
});

test('rpc: one batch per animation frame, expect, filter, reject, nobatch', async () => {
	const page = await openPage({ bus: bus({
		'x.a': (a) => [0, { v: a.n * 2, list: [1] }],
		'x.fail': () => [6],
		'x.slow': () => [0, { results: [1, 2] }],
	}) });
	const rpc = await page.L.require('rpc');
	const before = page.http.length;
	const a = rpc.declare({ object: 'x', method: 'a', params: ['n'], expect: { v: 0 } });
	const whole = rpc.declare({ object: 'x', method: 'a', params: ['n'], expect: { '': {} }, filter: (r, p, extra) => [r.v, p.n, extra] });
	const wrongType = rpc.declare({ object: 'x', method: 'a', params: ['n'], expect: { list: {} } });
	const failSoft = rpc.declare({ object: 'x', method: 'fail', expect: { v: 'dflt' } });
	const failHard = rpc.declare({ object: 'x', method: 'fail', reject: true });
	const status = rpc.declare({ object: 'x', method: 'fail' });
	const slow = rpc.declare({ object: 'x', method: 'slow', nobatch: true, expect: { results: [] } });
	const results = await Promise.all([a(21), whole(2, 'more'), wrongType(1), failSoft(), failHard().catch((e) => e.name), status(), slow()]);
	assert.deepStrictEqual(JSON.parse(JSON.stringify(results)), [42, [4, 2, 'more'], {}, 'dflt', 'PermissionError', 6, [1, 2]]);
	const posts = page.http.slice(before).filter((r) => r.method === 'POST' && /"x",/.test(r.body));
	assert.strictEqual(posts.length, 2, 'six calls in one batch, the nobatch call alone');
	const bodies = posts.map((p) => JSON.parse(p.body));
	const batch = bodies.filter(Array.isArray)[0].filter((m) => m.params[1] === 'x');
	assert.strictEqual(batch.length, 6);
	assert.deepStrictEqual(batch[0].params, ['0123456789abcdef0123456789abcdef', 'x', 'a', { n: 21 }]);
	assert.strictEqual(bodies.filter((b) => !Array.isArray(b))[0].params[2], 'slow');
	page.close();
});

test('rpc: a gateway that does not answer 200 switches to admin/cbus', async () => {
	let fallbackCalls = 0;
	const page = await openPage({ bus: bus(), routes: {
		'/cbus/': () => ({ status: 404, statusText: 'Not Found', body: '' }),
		'/cgi-bin/rore/admin/cbus': async (req, { bus: b }) => {
			fallbackCalls++;
			return { status: 200, body: JSON.stringify(await b.handle(req.body)) };
		},
	} });
	assert.ok(page.L.hasSystemFeature('firewall'), 'features came through the fallback');
	assert.strictEqual(page.window.sessionStorage.getItem('rpcBaseURL'), '/cgi-bin/rore/admin/cbus');
	assert.ok(fallbackCalls >= 1);
	page.close();
});

test('cfg: positional ids, new ids, staged values, sections in order', async () => {
	const page = await openPage({ bus: bus() });
	const cfg = await page.L.require('cfg');
	await cfg.load(['network', 'system']);
	assert.strictEqual(cfg.get('network', '@device[0]', 'name'), 'br-lan');
	assert.strictEqual(cfg.get('network', '@device[-1]', 'name'), 'eth1');
	assert.strictEqual(cfg.get('network', '@device[5]', 'name'), null);
	assert.strictEqual(cfg.get('system', '@system[0]', 'hostname'), 'Corvane');
	const s = cfg.get('network', 'lan');
	assert.strictEqual(s['.type'], 'interface');
	assert.strictEqual(s['.name'], 'lan');
	assert.strictEqual(s['.anonymous'], false);
	cfg.set('network', 'lan', 'ipaddr', '10.0.0.1');
	cfg.set('network', 'lan', 'netmask', '');
	assert.strictEqual(cfg.get('network', 'lan', 'ipaddr'), '10.0.0.1');
	assert.strictEqual(cfg.get('network', 'lan', 'netmask'), null);
	const sid = cfg.add('network', 'device');
	assert.match(sid, /^new[0-9a-f]{6}$/);
	cfg.set('network', sid, 'name', 'br-guest');
	assert.deepStrictEqual(plain(cfg.sections('network', 'device').map((x) => x['.name'])), ['cfg030f15', 'cfg040f15', sid]);
	cfg.remove('network', 'cfg040f15');
	assert.deepStrictEqual(plain(cfg.sections('network', 'device').map((x) => x['.name'])), ['cfg030f15', sid]);
	assert.strictEqual(cfg.get('network', 'cfg040f15'), null);
	assert.strictEqual(cfg.get_first('system', 'system', 'timezone'), 'UTC');
	/* setting a value back to the stored one leaves nothing staged */
	cfg.set('system', '@system[0]', 'hostname', 'Other');
	cfg.set('system', '@system[0]', 'hostname', 'Corvane');
	assert.ok(!cfg.hasChanges('system'));
	page.close();
});

test('cfg.save: deletes, then adds, then sets, then orders, then reloads', async () => {
	const page = await openPage({ bus: bus() });
	const cfg = await page.L.require('cfg');
	await cfg.load(['network']);
	const sid = cfg.add('network', 'device');
	cfg.set('network', sid, 'name', 'br-guest');
	cfg.set('network', sid, 'ports', ['eth3']);
	cfg.add('network', 'interface', 'guest');
	cfg.set('network', 'guest', 'proto', 'static');
	cfg.set('network', 'lan', 'ipaddr', '10.0.0.1');
	cfg.unset('network', 'lan', 'netmask');
	cfg.set('network', 'wan', 'device', ['eth1', 'eth2']);
	cfg.remove('network', 'cfg040f15');
	cfg.move('network', 'wan', 'lan');
	page.bus.calls.length = 0;
	await cfg.save();
	const calls = page.bus.cfgCalls();
	assert.deepStrictEqual(calls.map((c) => c[0]), ['delete', 'add', 'add', 'set', 'set', 'order', 'get']);
	assert.deepStrictEqual(calls[0][1], { config: 'network', section: 'cfg040f15' });
	assert.deepStrictEqual(calls[1][1], { config: 'network', type: 'device', values: { name: 'br-guest', ports: ['eth3'] } });
	assert.deepStrictEqual(calls[2][1], { config: 'network', type: 'interface', name: 'guest', values: { proto: 'static' } });
	assert.deepStrictEqual(calls[3][1], { config: 'network', section: 'lan', values: { ipaddr: '10.0.0.1', netmask: '' } });
	assert.deepStrictEqual(calls[4][1], { config: 'network', section: 'wan', values: { device: ['eth1', 'eth2'] } });
	assert.deepStrictEqual(calls[5][1], { config: 'network', sections: ['wan', 'lan', 'cfg030f15', 'cfg000001', 'guest'] });
	/* one HTTP request per phase */
	const phases = page.bus.requests.slice(-5);
	assert.deepStrictEqual(phases.map((r) => (Array.isArray(r) ? r : [r]).map((m) => m.params[2]).join(',')), ['delete', 'add,add', 'set,set', 'order', 'get']);
	page.close();
});

test('ui.changes: checked apply, confirm after the hold-off, reload', async () => {
	let applied = null, confirms = [];
	const page = await openPage({ bus: bus({ 'cfg.changes': () => [0, { changes: { system: [['set', 'cfg01e48a', 'hostname', 'x']] } }] }),
		env: { apply_holdoff: 1, apply_display: 1 }, routes: {
			'/cgi-bin/rore/admin/cfg/apply_rollback': (req) => { applied = req; return { status: 200, body: JSON.stringify({ token: 'rb0123' }) }; },
			'/cgi-bin/rore/admin/cfg/confirm': (req) => { confirms.push(req); return confirms.length < 2 ? { status: 503, body: '' } : { status: 200, body: 'OK' }; },
		} });
	const ui = page.L.ui;
	let reloaded = false;
	ui.changes.reload = () => { reloaded = true; };
	await ui.changes.init();
	assert.match(page.document.getElementById('indicators').textContent, /Unsaved Changes: 1/);
	const t0 = Date.now();
	await ui.changes.apply(true);
	assert.deepStrictEqual(applied.query, { sid: page.env.sessionid, token: page.env.token });
	assert.strictEqual(applied.method, 'POST');
	assert.strictEqual(confirms.length, 2);
	assert.strictEqual(confirms[0].query.token, 'rb0123');
	assert.ok(confirms[0].at - t0 >= 1000, 'first confirm after the hold-off');
	assert.ok(confirms[1].at - confirms[0].at >= 900, 'at most one confirm a second');
	assert.ok(reloaded);
	assert.strictEqual(page.document.getElementById('indicators').textContent, '');
	page.close();
});

test('ui.changes: no confirmation before the deadline shows the rollback', async () => {
	const page = await openPage({ bus: bus(), env: { apply_holdoff: 1 }, routes: {
		'/cgi-bin/rore/admin/cfg/confirm': () => 'network-error',
	} });
	const ui = page.L.ui;
	const ok = await ui.changes.confirm(true, Date.now() + 2500, 'tok');
	assert.strictEqual(ok, false);
	assert.match(page.document.querySelector('.modal').textContent, /Configuration changes have been rolled back!/);
	page.close();
});

test('ui.changes: 204 on a checked apply means nothing to apply', async () => {
	const page = await openPage({ bus: bus(), env: { apply_display: 1 }, routes: {
		'/cgi-bin/rore/admin/cfg/apply_rollback': () => ({ status: 204, statusText: 'No data', body: '' }),
	} });
	await page.L.ui.changes.apply(true);
	assert.match(page.document.querySelector('.modal').textContent, /There are no changes to apply/);
	assert.ok(!page.http.some((r) => r.path.endsWith('/confirm')));
	page.close();
});

test('a 403 with X-RoRE-Login-Required shows the session-expired notice', async () => {
	const page = await openPage({ bus: bus(), routes: {
		'/cgi-bin/rore/admin/cfg/revert': () => ({ status: 403, statusText: 'Forbidden', headers: { 'X-RoRE-Login-Required': 'yes' }, body: '' }),
	} });
	await page.L.ui.changes.revert();
	assert.match(page.document.body.textContent, /Session expired/);
	page.close();
});

test('form: values load, depends (plain, reverse, contains) hide and remove, save stages', async () => {
	const page = await openPage({ bus: bus() });
	const w = page.window;
	const form = await page.L.require('form');
	const m = new form.Map('network', 'Interfaces');
	const s = m.section(form.NamedSection, 'lan', 'interface');
	const proto = s.option(form.ListValue, 'proto', 'Protocol');
	proto.value('static', 'Static address');
	proto.value('dhcp', 'DHCP client');
	const ip = s.option(form.Value, 'ipaddr', 'IPv4 address');
	ip.datatype = 'ip4addr("nomask")';
	ip.depends('proto', 'static');
	const mask = s.option(form.Value, 'netmask', 'IPv4 netmask');
	mask.depends({ proto: 'dhcp', '!reverse': true });
	const dev = s.option(form.Value, 'device', 'Device');
	const note = s.option(form.Value, 'note', 'Note');
	note.depends({ device: 'br-lan', '!contains': true });
	const node = await m.render();
	w.document.getElementById('view').appendChild(node);
	const field = (o) => m.findElement('data-field', o.cfbid('lan'));
	assert.strictEqual(inputOf(m.findElement('id', 'cfbid.network.lan.ipaddr')).value, '192.168.1.1');
	assert.ok(!field(ip).hasAttribute('data-inactive'));
	assert.ok(!field(mask).hasAttribute('data-inactive'));
	assert.ok(!field(note).hasAttribute('data-inactive'), 'contains: device holds br-lan');

	/* switch to dhcp: ipaddr and netmask become inactive and are removed on save */
	const sel = inputOf(m.findElement('id', 'cfbid.network.lan.proto'));
	sel.value = 'dhcp';
	sel.dispatchEvent(new w.Event('change', { bubbles: true }));
	assert.ok(field(ip).hasAttribute('data-inactive'));
	assert.ok(field(mask).hasAttribute('data-inactive'));
	page.bus.calls.length = 0;
	await m.save();
	const sets = page.bus.cfgCalls().filter((c) => c[0] === 'set');
	assert.deepStrictEqual(plain(sets.map((c) => c[1])), [{ config: 'network', section: 'lan', values: { proto: 'dhcp', ipaddr: '', netmask: '' } }]);
	page.close();
});

test('form: required and invalid values refuse the save with the option title', async () => {
	const page = await openPage({ bus: bus() });
	const w = page.window;
	const form = await page.L.require('form');
	const m = new form.Map('system', 'System');
	const s = m.section(form.TypedSection, 'system');
	s.anonymous = true;
	const hn = s.option(form.Value, 'hostname', 'Hostname');
	hn.datatype = 'hostname';
	hn.rmempty = false;
	w.document.getElementById('view').appendChild(await m.render());
	const input = inputOf(m.findElement('id', 'cfbid.system.cfg01e48a.hostname'));
	input.value = 'bad host';
	input.dispatchEvent(new w.Event('keyup'));
	await assert.rejects(m.save(null, true), /Option "Hostname" contains an invalid input value\./);
	input.value = '';
	input.dispatchEvent(new w.Event('keyup'));
	await assert.rejects(m.save(null, true), /Option "Hostname" must not be empty\./);
	input.value = 'edge';
	input.dispatchEvent(new w.Event('keyup'));
	page.bus.calls.length = 0;
	await m.save(null, true);
	assert.deepStrictEqual(plain(page.bus.cfgCalls().filter((c) => c[0] === 'set').map((c) => c[1])),
		[{ config: 'system', section: 'cfg01e48a', values: { hostname: 'edge' } }]);
	page.close();
});

test('form: a grid section adds in a modal editor; cancel removes the new section', async () => {
	const page = await openPage({ bus: bus() });
	const w = page.window;
	const form = await page.L.require('form');
	const m = new form.Map('network', 'Devices');
	const s = m.section(form.GridSection, 'device');
	s.addremove = true;
	s.anonymous = true;
	s.option(form.Value, 'name', 'Name');
	const mtu = s.option(form.Value, 'mtu', 'MTU');
	mtu.modalonly = true;
	w.document.getElementById('view').appendChild(await m.render());
	const rows = () => Array.from(w.document.querySelectorAll('.cfb-section-table-row')).map((r) => r.getAttribute('data-sid'));
	assert.deepStrictEqual(rows(), ['cfg030f15', 'cfg040f15']);
	const cfg = page.L.cfg;
	await s.handleAdd(null);
	const added = s.addedSection;
	assert.match(added, /^new[0-9a-f]{6}$/);
	assert.ok(w.document.querySelector('.modal [data-field="cfbid.network.' + added + '.mtu"]'), 'modal shows the modal-only option');
	await s.handleModalCancel(s.modalMap);
	assert.strictEqual(cfg.get('network', added), null);
	assert.ok(!cfg.hasChanges('network'));

	/* edit a row in the modal and save */
	await s.renderMoreOptionsModal('cfg040f15');
	const input = w.document.querySelector('.modal [id="cfbid.network.cfg040f15.mtu"]');
	input.value = '9000';
	input.dispatchEvent(new w.Event('keyup'));
	page.bus.calls.length = 0;
	await s.handleModalSave(s.modalMap);
	assert.deepStrictEqual(plain(page.bus.cfgCalls().filter((c) => c[0] === 'set').map((c) => c[1])),
		[{ config: 'network', section: 'cfg040f15', values: { mtu: '9000' } }]);
	page.close();
});

test('poll: one tick a second, interval multiples, no overlapping runs', async () => {
	const page = await openPage({ bus: bus() });
	const Poll = page.L.Poll;
	let a = 0, b = 0, running = 0, overlap = false;
	const fa = () => { a++; };
	const fb = () => { b++; if (running++) overlap = true; return new Promise((r) => setTimeout(() => { running--; r(); }, 1500)); };
	Poll.add(fa, 1);
	Poll.add(fb, 1);
	await until(() => a >= 4, 8000);
	Poll.remove(fa);
	Poll.remove(fb);
	assert.ok(!overlap);
	assert.ok(b >= 1 && b < a, 'the slow function skipped ticks while running (a=' + a + ', b=' + b + ')');
	assert.ok(!Poll.active());
	page.close();
});
