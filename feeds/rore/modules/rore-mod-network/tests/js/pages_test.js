'use strict';
/*
 * The routes, host names and DHCP/DNS pages over a fake bus: the exact
 * changes their editors stage, the lease rules, and lease data from the
 * network that stays text.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers, until } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
const XSS = '<img src=x onerror="window.__xss=1">';

function packages() {
	return {
		network: {
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan', ipaddr: '192.168.1.1', netmask: '255.255.255.0' },
			wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
			cfg30: { '.type': 'route', '.anonymous': true, interface: 'wan', target: '10.0.0.0', netmask: '255.0.0.0', gateway: '203.0.113.1' },
		},
		dhcp: {
			cfg01: { '.type': 'dnsmasq', '.anonymous': true, domainneeded: '1', rebind_protection: '1', localservice: '1', domain: 'lan' },
			lan: { '.type': 'dhcp', interface: 'lan', start: '100', limit: '150' },
			wan: { '.type': 'dhcp', interface: 'wan', ignore: '1' },
			cfg02: { '.type': 'host', '.anonymous': true, name: 'printer', mac: 'aa:bb:cc:00:00:10', ip: '192.168.1.10', dns: '1' },
			cfg03: { '.type': 'domain', '.anonymous': true, name: 'nas', ip: '192.168.1.20' },
		},
		firewall: {}, wireless: {}, rore: {},
	};
}

const dump = { interface: [
	{ interface: 'lan', up: true, proto: 'static', device: 'br-lan', l3_device: 'br-lan', 'ipv4-address': [{ address: '192.168.1.1', mask: 24 }] },
	{ interface: 'wan', up: true, proto: 'dhcp', device: 'eth1', l3_device: 'eth1', 'ipv4-address': [{ address: '203.0.113.5', mask: 24 }] },
] };
const hints = { 'aa:bb:cc:00:00:99': { name: XSS, ipaddrs: ['192.168.1.50'] } };

async function openView(name, extraBus) {
	const bus = Object.assign(cfgHandlers(packages()), {
		'network.interface.dump': () => [0, dump],
		'rore-rpc.getBoardJSON': () => [0, {}],
		'rore-rpc.getNetworkDevices': () => [0, { 'br-lan': { flags: { up: true }, ipaddrs: [{ address: '192.168.1.1', netmask: '255.255.255.0' }] }, eth1: { flags: { up: true } } }],
		'rore-rpc.getWirelessDevices': () => [0, {}],
		'rore-rpc.getHostHints': () => [0, hints],
		'rore-rpc.getDUIDHints': () => [0, { '000100011f2e3d4c5b6a7988aabbccddeeff': { hostname: XSS } }],
		'rore-rpc.getDHCPLeases': () => [0, {
			dhcp_leases: [{ expires: 3600, macaddr: 'aa:bb:cc:00:00:99', hostname: XSS + 'lease', ipaddr: '192.168.1.50' }, { expires: false, macaddr: 'aa:bb:cc:00:00:11', ipaddr: '192.168.1.51' }],
			dhcp6_leases: [{ expires: 0, duid: XSS, ip6addrs: ['fd00::5/128', 'fd00::6/128'], hostname: 'tablet' }],
		}],
		'network.get_proto_handlers': () => [0, { static: {}, dhcp: {} }],
		'rore.getFeatures': () => [0, { dnsmasq: { dhcpv6: true } }],
	}, extraBus || {});
	const page = await openPage({ bus });
	page.L.env.pollautostart = false;
	await page.L.ui.instantiateView(name);
	await until(() => page.document.querySelector('#view .cfb-map, #view .alert-message'));
	return page;
}

function click(page, el) {
	assert.ok(el, 'element to click exists');
	el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
}
const button = (root, text) => Array.from(root.querySelectorAll('button')).find((b) => b.textContent.trim() === text);
const modal = (page) => page.document.querySelector('#modal_overlay .modal');

/* Sets a drawn option through its widget, as typing or choosing would. */
function setField(page, id, value) {
	const node = page.document.getElementById(id);
	assert.ok(node, 'field ' + id);
	const w = page.L.dom.findClassInstance(node) || page.L.dom.findClassInstance(node.parentNode);
	w.setValue(value);
	if (w.triggerValidation) w.triggerValidation();
	return w;
}

async function staged(page, fn) {
	page.bus.calls.length = 0;
	await fn();
	await until(() => page.bus.calls.some((c) => c.object === 'cfg' && c.method === 'changes'));
	return plain(page.bus.cfgCalls().filter((c) => c[0] !== 'get' && c[0] !== 'changes'));
}

test('routes: the existing route, a new IPv4 route staged with its options', async () => {
	const page = await openView('network/routes');
	const doc = page.document;
	const row = doc.querySelector('#cfb-network-route tr[data-sid="cfg30"]');
	assert.match(row.textContent, /10\.0\.0\.0/);
	assert.match(row.querySelector('[data-name="metric"]').textContent, /^0$/, 'unset metric shows 0');
	click(page, button(doc.querySelector('#cfb-network-route'), 'Add'));
	await until(() => modal(page) && modal(page).querySelector('[id$=".target"]'));
	const rid = (o) => modal(page).querySelector('[id^="cfbid.network.new"][id$=".' + o + '"]').id;
	setField(page, rid('target'), '172.16.0.0');
	setField(page, rid('netmask'), '255.240.0.0');
	setField(page, rid('gateway'), '192.168.1.254');
	const iface = doc.getElementById(rid('interface'));
	page.L.dom.findClassInstance(iface).setValue('lan');
	const calls = await staged(page, async () => {
		click(page, button(modal(page), 'Save'));
		await until(() => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls, [['add', { config: 'network', type: 'route',
		values: { interface: 'lan', target: '172.16.0.0', netmask: '255.240.0.0', gateway: '192.168.1.254' } }]]);

	// the form is drawn again with the new row before going on
	await until(() => !modal(page).textContent);
	await new Promise((r) => setTimeout(r, 300));

	// an invalid target is refused, nothing is staged
	click(page, button(doc.querySelector('#cfb-network-route6'), 'Add'));
	await until(() => modal(page) && modal(page).querySelector('[id$=".target"]'));
	const t6 = modal(page).querySelector('[id$=".target"]').id;
	setField(page, t6, '10.0.0.1');
	page.L.dom.findClassInstance(doc.getElementById(t6.replace(/target$/, 'interface'))).setValue('wan');
	page.bus.calls.length = 0;
	click(page, button(modal(page), 'Save'));
	try { await until(() => /Option "Target" contains an invalid input value/.test(modal(page).textContent)); } catch (e) { throw new Error(e.message + ' MODAL: ' + modal(page).textContent); }
	assert.deepStrictEqual(page.bus.cfgCalls().filter((c) => c[0] === 'add'), []);
});

test('host names: a new entry; hint labels stay text', async () => {
	const page = await openView('network/hosts');
	const doc = page.document;
	assert.match(doc.querySelector('tr[data-sid="cfg03"]').textContent, /nas.*192\.168\.1\.20/);
	click(page, button(doc, 'Add'));
	await until(() => modal(page) && modal(page).querySelector('[id$=".name"]'));
	const hid = (o) => modal(page).querySelector('[id^="cfbid.dhcp.new"][id$=".' + o + '"]').id;
	setField(page, hid('name'), 'camera');
	setField(page, hid('ip'), '192.168.1.50');
	assert.ok(modal(page).innerHTML.includes('&lt;img'), 'the hint name is shown escaped');
	const calls = await staged(page, async () => {
		click(page, button(modal(page), 'Save'));
		await until(() => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls, [['add', { config: 'dhcp', type: 'domain', values: { name: 'camera', ip: '192.168.1.50' } }]]);
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0);
	assert.strictEqual(page.window.__xss, undefined);
});

test('DHCP and DNS: settings saved, lease rules, lease tables as text', async () => {
	const page = await openView('network/dhcp');
	const doc = page.document;
	await until(() => /192\.168\.1\.51/.test(doc.body.textContent));
	const text = doc.body.textContent;
	assert.ok(text.includes(XSS + 'lease (' + XSS + ')'), 'lease name with the hint name, as text');
	assert.match(text, /unlimited/);
	assert.match(text, /expired/);
	assert.match(text, /fd00::5\/128 fd00::6\/128/);
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0);

	// a server setting and a forwarding
	setField(page, 'cfbid.dhcp.cfg01.domain', 'home.arpa');
	let calls = await staged(page, () => page.L.dom.findClassInstance(doc.querySelector('#view .cfb-map')).save());
	assert.deepStrictEqual(calls, [['set', { config: 'dhcp', section: 'cfg01', values: { domain: 'home.arpa' } }]]);

	// static leases: outside any pool, a duplicate address, then a good one
	const add = () => button(doc.querySelector('#cfb-dhcp-host') || doc, 'Add');
	click(page, add());
	await until(() => modal(page) && modal(page).querySelector('[id$=".ip"]'));
	const id = (o) => modal(page).querySelector('[id$=".' + o + '"]').id;
	setField(page, id('name'), 'camera');
	for (const [ip, msg] of [['10.9.9.9', 'outside of any DHCP pool'], ['192.168.1.10', 'already used by another static lease']]) {
		const w = setField(page, id('ip'), ip);
		assert.ok(w.getValidationError().includes(msg), ip + ': ' + w.getValidationError());
	}
	setField(page, id('ip'), '192.168.1.60');
	setField(page, id('mac'), 'AA:BB:CC:00:00:61');
	calls = await staged(page, async () => {
		click(page, button(modal(page), 'Save'));
		await until(() => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls, [['add', { config: 'dhcp', type: 'host',
		values: { name: 'camera', dns: '1', mac: 'AA:BB:CC:00:00:61', ip: '192.168.1.60' } }]]);
	assert.strictEqual(page.window.__xss, undefined);
});

test('diagnostics: the exact command lines, a leading "-" refused, output as text', async () => {
	const execs = [];
	const page = await openView('network/diagnostics', {
		'file.stat': (a) => a.path === '/bin/ping6' ? [0, { type: 'file' }] : [4],
		'file.exec': (a) => { execs.push(plain(a)); return [0, { code: 0, stdout: XSS + ' 5 packets transmitted\n', stderr: 'warn\n' }]; },
		'cfg.get': (a) => a.config === 'rore' ? [0, { values: { diag: { '.type': 'internal', '.name': 'diag', ping: 'lan.example', route: 'r.example' } } }] : [4],
	});
	const doc = page.document;
	assert.strictEqual(doc.querySelector('.cfb-page-actions'), null, 'no save, apply or reset');
	assert.strictEqual(doc.getElementById('diag-ping').value, 'lan.example');
	assert.strictEqual(doc.getElementById('diag-dns').value, 'corvane.org', 'built-in default');
	const labels = Array.from(doc.querySelectorAll('.diag-action')).map((b) => b.textContent);
	assert.deepStrictEqual(labels, ['IPv4 Ping', 'IPv6 Ping', 'Traceroute', 'Nslookup']);
	const done = () => Array.from(doc.querySelectorAll('.diag-action')).every((x) => !x.disabled);
	let n = 0;
	for (const b of doc.querySelectorAll('.diag-action')) {
		click(page, b);
		n++;
		await until(() => execs.length === n && done() && doc.querySelector('.command-output').style.display === '');
	}
	assert.deepStrictEqual(execs, [
		{ command: 'ping', params: ['-4', '-c', '5', '-W', '1', 'lan.example'] },
		{ command: 'ping6', params: ['-6', '-c', '5', 'lan.example'] },
		{ command: 'traceroute', params: ['-4', '-q', '1', '-w', '1', '-n', '-m', '20', 'r.example'] },
		{ command: 'nslookup', params: ['corvane.org'] },
	]);
	assert.strictEqual(doc.querySelector('.command-output pre').textContent, XSS + ' 5 packets transmitted\nwarn\n');
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0);
	doc.getElementById('diag-dns').value = '-oProxyCommand=x';
	click(page, doc.querySelectorAll('.diag-action')[3]);
	await until(() => /Invalid host name/.test(doc.body.textContent));
	assert.strictEqual(execs.length, 4, 'nothing run for a host starting with "-"');
	assert.strictEqual(page.window.__xss, undefined);
});

test('DHCP and DNS: forwarding and host-name rules', async () => {
	const page = await openView('network/dhcp');
	const m = page.L.dom.findClassInstance(page.document.querySelector('#view .cfb-map'));
	const opt = (name) => m.children[0].children.find((o) => o.option === name);
	const server = opt('server'), rebind = opt('rebind_domain');
	const valid = 'Expecting: valid hostname';
	for (const [v, want] of [
		['/lan/192.168.1.1#5353', true], ['192.168.1.1#70000', 'Expecting: valid port value'], ['fd00::1@192.168.1.1', 'Expecting: valid IPv6 address'],
		['/example.org/', true], ['/example.org/#', true], ['/bad-.org/1.2.3.4', valid], ['/a/b/10.0.0.1%eth0#53@10.0.0.2@eth1#5300', true],
		['nonsense', 'Expecting: valid IP address'], ['', true]])
		assert.strictEqual(server.validate('cfg01', v), want, v);
	for (const [v, want] of [['x'.repeat(257), valid], ['_srv.lan', true], ['bad-.lan', valid], ['/a.lan/b.lan/', true], ['/a.lan/-b/', valid], ['lan.', true]])
		assert.strictEqual(rebind.validate('cfg01', v), want, v.slice(0, 20));
});

async function openSwitch(board, netExtra) {
	const pk = packages();
	Object.assign(pk.network, {
		wan: { '.type': 'interface', proto: 'dhcp', ifname: 'eth0.2' },
		cfg50: { '.type': 'switch', '.anonymous': true, name: 'switch0', reset: '1', enable_vlan: '1' },
		cfg51: { '.type': 'switch_vlan', '.anonymous': true, device: 'switch0', vlan: '2', ports: '0t 3' },
		cfg52: { '.type': 'switch_vlan', '.anonymous': true, device: 'switch0', vlan: '1', ports: '0t 1 2' },
	}, netExtra || {});
	const bus = Object.assign(cfgHandlers(pk), {
		'network.interface.dump': () => [0, { interface: [] }],
		'rore-rpc.getBoardJSON': () => [0, board],
		'rore-rpc.getNetworkDevices': () => [0, {}],
		'rore-rpc.getWirelessDevices': () => [0, {}],
		'rore-rpc.getHostHints': () => [0, {}],
		'network.get_proto_handlers': () => [0, {}],
		'rore.getFeatures': () => [0, {}],
		'rore.getSwctlFeatures': () => [0, { vlan_option: 'enable_vlan', num_vlans: 16 }],
		'rore.getSwctlPortState': () => [0, { result: page && page.portStates || [{ port: 3, link: true, speed: 1000, duplex: true }, { port: 1, link: false }] }],
	});
	let page;
	page = await openPage({ bus });
	page.L.env.pollautostart = false;
	await page.L.ui.instantiateView('network/switch');
	await until(() => page.document.querySelector('#view .cfb-map, #view .alert-message'));
	return page;
}

const switchBoard = { switch: { switch0: { ports: [{ num: 0, device: 'eth0', need_tag: false }, { num: 1, role: 'lan' }, { num: 2, role: 'lan' }, { num: 3, role: 'wan' }] } } };

test('switch: VLAN rows by ID, port columns, adding VLAN 3, CPU port retagging renames the device', async () => {
	const page = await openSwitch(switchBoard);
	const doc = page.document;
	const rows = Array.from(doc.querySelectorAll('#cfb-network-switch_vlan tr[data-sid]')).map((r) => r.getAttribute('data-sid'));
	assert.deepStrictEqual(rows, ['cfg52', 'cfg51']);
	const heads = Array.from(doc.querySelectorAll('#cfb-network-switch_vlan th')).map((t) => t.textContent).filter(Boolean);
	assert.deepStrictEqual(heads, ['VLAN ID', 'Description', 'CPU (eth0)', 'LAN 1', 'LAN 2', 'WAN']);
	assert.match(doc.querySelector('#cfb-network-switch_vlan').textContent, /1000baseT/);
	const m = page.L.dom.findClassInstance(doc.querySelector('#view .cfb-map'));

	// CPU port of VLAN 2 from tagged to untagged
	page.L.dom.findClassInstance(doc.getElementById('cfbid.network.cfg51.0')).setValue('u');
	let calls = await staged(page, () => m.save());
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'set'), [
		['set', { config: 'network', section: 'wan', values: { ifname: 'eth0' } }],
		['set', { config: 'network', section: 'cfg51', values: { ports: '0 3' } }],
	]);
	assert.match(doc.body.textContent, /Interface "wan" device auto-migrated from "eth0.2" to "eth0"\./);

	calls = await staged(page, () => { click(page, button(doc.querySelector('#cfb-network-switch_vlan'), 'Add VLAN')); return until(() => page.bus.calls.some((c) => c.method === 'add')); });
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'add'), [['add', { config: 'network', type: 'switch_vlan', values: { device: 'switch0', vlan: '3' } }]]);
});

test('switch: the port states follow the poll', async () => {
	const page = await openSwitch(switchBoard);
	const doc = page.document;
	const cell = (sid, port) => doc.querySelector('#cfb-network-switch_vlan tr[data-sid="' + sid + '"] .port-status[data-port="' + port + '"]');
	assert.match(cell('cfg51', 3).textContent, /1000baseT.*full-duplex/);
	assert.match(cell('cfg51', 1).textContent, /no link/);
	page.portStates = [{ port: 3, link: false, speed: 0, duplex: false }, { port: 1, link: true, speed: 100, duplex: false }];
	const polls = page.L.Poll.queue.map((e) => e.fn);
	assert.strictEqual(polls.length, 1);
	await polls[0]();
	for (const sid of ['cfg51', 'cfg52']) {
		assert.match(cell(sid, 3).textContent, /no link/);
		assert.match(cell(sid, 1).textContent, /100baseT.*half-duplex/);
		assert.match(cell(sid, 1).querySelector('img').getAttribute('src'), /port_up\.png$/);
	}
});

test('switch: a port untagged twice and a VLAN ID out of range are refused; unknown topology', async () => {
	let page = await openSwitch(switchBoard);
	const doc = page.document;
	const w = page.L.dom.findClassInstance(doc.getElementById('cfbid.network.cfg51.1'));
	w.setValue('u');
	w.triggerValidation();
	assert.strictEqual(w.getValidationError(), 'LAN 1 is untagged in multiple VLANs!');
	const v = page.L.dom.findClassInstance(doc.getElementById('cfbid.network.cfg51.vlan'));
	for (const [val, msg] of [['16', 'Invalid VLAN ID given! Only IDs between 0 and 15 are allowed.'], ['1', 'Invalid VLAN ID given! Only unique IDs are allowed']]) {
		v.setValue(val);
		v.triggerValidation();
		assert.strictEqual(v.getValidationError(), msg);
	}
	page = await openSwitch({});
	assert.match(page.document.body.textContent, /Switch "switch0" has an unknown topology - the VLAN settings might not be accurate\./);
	const heads = Array.from(page.document.querySelectorAll('#cfb-network-switch_vlan th')).map((t) => t.textContent).filter(Boolean);
	assert.deepStrictEqual(heads, ['VLAN ID', 'Description', 'Port 1', 'Port 2', 'Port 3', 'Port 4', 'Port 5', 'CPU (eth0)']);
});
