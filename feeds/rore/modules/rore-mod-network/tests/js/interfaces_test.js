'use strict';
/*
 * The interfaces page over a fake bus: the migrations' bus calls and
 * apply, the rows and their status, restart and stop, adding, editing and
 * deleting interfaces, with the exact changes each operation stages.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers, until } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
const XSS = '<img src=x onerror="window.__xss=1">';

function packages(extra) {
	const p = {
		network: {
			loopback: { '.type': 'interface', proto: 'static', device: 'lo', ipaddr: '127.0.0.1' },
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan', ipaddr: '192.168.1.1', netmask: '255.255.255.0' },
			wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
			cfg10: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ports: ['eth0'] },
			cfg11: { '.type': 'route', '.anonymous': true, interface: 'wan', target: '10.0.0.0/8' },
			cfg12: { '.type': 'globals', '.anonymous': true, ula_prefix: 'fd12:3456:789a::/48' },
		},
		dhcp: { lan: { '.type': 'dhcp', interface: 'lan', start: '100', limit: '150', leasetime: '12h' } },
		firewall: {
			cfg20: { '.type': 'zone', '.anonymous': true, name: 'lan', network: ['lan'] },
			cfg21: { '.type': 'zone', '.anonymous': true, name: 'wan', network: ['wan', 'wan6'] },
		},
		wireless: {},
		rore: {},
	};
	for (const k of Object.keys(extra || {})) {
		p[k] = Object.assign({}, p[k], extra[k]);
		for (const sid of Object.keys(p[k])) if (p[k][sid] === undefined) delete p[k][sid];
	}
	return p;
}

const dump = { interface: [
	{ interface: 'lan', up: true, proto: 'static', device: 'br-lan', l3_device: 'br-lan', uptime: 3661,
		'ipv4-address': [{ address: '192.168.1.1', mask: 24 }], 'ipv6-address': [], route: [], 'dns-server': [], data: {} },
	{ interface: 'wan', up: true, proto: 'dhcp', device: 'eth1', l3_device: 'eth1', uptime: 20,
		'ipv4-address': [{ address: '203.0.113.5', mask: 24 }], route: [], 'dns-server': [], data: {},
		errors: [{ code: XSS }] },
	{ interface: 'wan_6', up: true, proto: 'dhcpv6', dynamic: true, l3_device: 'eth1' },
] };
const netdevs = {
	lo: { ifindex: 1, flags: { up: true } },
	eth0: { ifindex: 2, flags: { up: true }, mac: 'aa:bb:cc:00:00:01', devtype: 'ethernet', mtu: 1500 },
	eth1: { ifindex: 3, flags: { up: true }, mac: 'aa:bb:cc:00:00:02', mtu: 1500, stats: { rx_bytes: 1500, tx_bytes: 20, rx_packets: 3, tx_packets: 1 } },
	'br-lan': { ifindex: 4, flags: { up: true }, bridge: true, ports: ['eth0'], devtype: 'bridge', mtu: 1500 },
	[XSS]: { ifindex: 9, flags: { up: true }, mtu: 1500 },
};

async function openInterfaces(opts = {}) {
	const control = opts.control !== undefined ? opts.control : 'Package: razura\nVersion: 2024-01-04-1\n';
	const bus = Object.assign(cfgHandlers(packages(opts.packages)), {
		'network.interface.dump': () => [0, dump],
		'rore-rpc.getBoardJSON': () => [0, {}],
		'rore-rpc.getNetworkDevices': () => [0, netdevs],
		'rore-rpc.getWirelessDevices': () => [0, {}],
		'rore-rpc.getHostHints': () => [0, {}],
		'network.get_proto_handlers': () => [0, { static: {}, dhcp: {}, dhcpv6: {} }],
		'rore.getFeatures': () => [0, { firewall: true, dnsmasq: true }],
		'file.read': (a) => {
			if (a.path === '/usr/lib/vpkg/info/razura.control') return control == null ? [4] : [0, { data: control }];
			if (a.path === '/etc/iproute2/rt_tables') return [0, { data: '255\tlocal\n254\tmain\n0\tunspec\n100 vpn\n' }];
			return [4];
		},
		'file.exec': () => [0, { code: 0 }],
	}, opts.bus || {});
	const http = [];
	const page = await openPage({ bus, routes: Object.assign({
		'/cgi-bin/rore/admin/cfg/apply_unchecked': (req) => { http.push(req); return { status: 204, statusText: 'No data' }; },
		'/cgi-bin/rore/admin/cfg/confirm': () => ({ status: 204, statusText: 'No data' }),
		'/cgi-bin/cgi-exec': (req) => { http.push(req); return { status: 200, body: JSON.stringify(opts.peer || { inbound_interfaces: [] }) }; },
	}, opts.routes || {}), env: { requestpath: ['admin', 'network', 'network'], apply_holdoff: 1 } });
	page.L.env.pollautostart = false;
	if (process.env.NPDEBUG) ['error', 'warn', 'log'].forEach((k) => { page.window.console[k] = (...a) => process.stderr.write('[page] ' + a.map((x) => (x && x.stack) || String(x)).join(' ') + '\n'); });
	page.L.ui.changes.reload = () => { page.reloaded = true; };
	await page.L.ui.instantiateView('network/interfaces');
	const doc = page.document;
	await until(() => doc.querySelector('#view .cfb-map, #view .migration-pending, #view .alert-message'));
	page.view = () => page.L.modules['view.network.interfaces'] || page.L['view.network.interfaces'];
	page.applyHttp = http;
	return page;
}

async function wait(page, cond, ms) {
	try { return await until(cond, ms); } catch (e) {
		if (process.env.NPDEBUG) process.stderr.write('ALERTS: ' + Array.from(page.document.querySelectorAll('.alert-message')).map((a) => a.textContent).join(' | ') +
			'\nMODAL: ' + (modal(page) ? modal(page).innerHTML.slice(0, 3000) : '-') + '\n');
		throw e;
	}
}

function click(page, el) {
	assert.ok(el, 'element to click exists');
	el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
}

function button(page, text, root) {
	return Array.from((root || page.document).querySelectorAll('button')).find((b) => b.textContent.trim() === text);
}

function modal(page) { return page.document.querySelector('#modal_overlay .modal'); }

async function staged(page, fn) {
	page.bus.calls.length = 0;
	await fn();
	await wait(page, () => page.bus.calls.some((c) => c.object === 'cfg' && c.method === 'changes'));
	return plain(page.bus.cfgCalls().filter((c) => c[0] !== 'get' && c[0] !== 'changes'));
}

test('bridge migration: the dialog, one batch of add and set, then an unchecked apply', async () => {
	const page = await openInterfaces({ packages: { network: {
		lan: { '.type': 'interface', proto: 'static', type: 'bridge', ifname: 'eth0 eth1', mtu: '1400', ipaddr: '192.168.1.1' },
		cfg10: undefined,
	} } });
	const dlg = modal(page);
	assert.match(dlg.querySelector('h4').textContent, /^Network bridge configuration migration$/);
	assert.match(dlg.textContent, /The existing network configuration needs to be changed for RoRE to function properly\./);
	assert.match(dlg.textContent, /Upon pressing "Continue", bridges configuration will be updated and the network will be restarted/);
	assert.strictEqual(page.document.querySelector('#view .cfb-map'), null, 'no page while a migration is pending');
	page.bus.calls.length = 0;
	click(page, button(page, 'Continue', dlg));
	await wait(page, () => page.applyHttp.length > 0);
	const calls = plain(page.bus.cfgCalls().filter((c) => c[0] === 'add' || c[0] === 'set'));
	assert.deepStrictEqual(calls, [
		['add', { config: 'network', type: 'device', values: { name: 'br-lan', type: 'bridge', ports: ['eth0', 'eth1'], mtu: '1400' } }],
		['set', { config: 'network', section: 'lan', values: { type: '', ifname: '', mtu: '', macaddr: '', igmp_snooping: '', device: 'br-lan' } }],
	]);
	assert.ok(page.bus.calls.findIndex((c) => c.method === 'changes') >= 0, 'change list re-read before the apply');
	assert.strictEqual(page.applyHttp[0].path, '/cgi-bin/rore/admin/cfg/apply_unchecked');
	await wait(page, () => page.reloaded, 10000);
});

test('ifname migration, a failed step shows its error and applies nothing; old versions skip', async () => {
	const pk = { network: {
		lan: { '.type': 'interface', proto: 'static', ifname: 'br-lan' },
		cfg10: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ifname: 'eth0 eth2' },
	} };
	let page = await openInterfaces({ packages: pk });
	let dlg = modal(page);
	assert.strictEqual(dlg.querySelector('h4').textContent, 'Network ifname configuration migration');
	assert.match(dlg.textContent, /Upon pressing "Continue", ifname options will get renamed/);
	page.bus.calls.length = 0;
	click(page, button(page, 'Continue', dlg));
	await wait(page, () => page.applyHttp.length > 0);
	assert.deepStrictEqual(plain(page.bus.cfgCalls().filter((c) => c[0] === 'set')), [
		['set', { config: 'network', section: 'lan', values: { ifname: '', device: 'br-lan' } }],
		['set', { config: 'network', section: 'cfg10', values: { ifname: '', ports: ['eth0', 'eth2'] } }],
	]);

	page = await openInterfaces({ packages: pk, bus: { 'cfg.set': () => [6] } });
	dlg = modal(page);
	click(page, button(page, 'Continue', dlg));
	await wait(page, () => dlg.querySelector('.migration-error p'));
	assert.match(dlg.querySelector('.migration-error').textContent, /could not be changed: .*PermissionError|could not be changed/);
	assert.strictEqual(page.applyHttp.length, 0, 'nothing applied after a failed step');

	for (const control of ['Package: razura\nVersion: 2021-05-25\n', null]) {
		page = await openInterfaces({ packages: pk, control });
		assert.ok(page.document.querySelector('#view .cfb-map'), 'page built without migration for ' + control);
		assert.strictEqual(modal(page) && modal(page).querySelector('h4'), null);
	}
});

test('rows: every interface but loopback, boxes, status, hostile names stay text', async () => {
	const page = await openInterfaces();
	const doc = page.document;
	const rows = Array.from(doc.querySelectorAll('#cfb-network-interface tr[data-sid]')).map((r) => r.getAttribute('data-sid'));
	assert.deepStrictEqual(rows, ['lan', 'wan', 'wan_6']);
	const lan = doc.querySelector('tr[data-sid="lan"]');
	assert.strictEqual(lan.querySelector('.ifacebox-head').textContent, 'LAN');
	assert.strictEqual(lan.querySelector('.ifacebox-head').getAttribute('title'), 'Part of zone "lan"');
	assert.strictEqual(lan.querySelector('.ifacebox-devname').textContent, 'br-lan');
	const st = lan.querySelector('[data-status]').textContent;
	assert.match(st, /Protocol: Static address/);
	assert.match(st, /Uptime: 1h 1m 1s/);
	assert.match(st, /IPv4: 192\.168\.1\.1\/24/);
	const wan = doc.querySelector('tr[data-sid="wan"]');
	assert.match(wan.querySelector('[data-status]').textContent, /RX: 1\.50 kB \(3 Pkts\.\)/);
	assert.ok(wan.querySelector('[data-status]').textContent.includes('Unknown error (' + XSS + ')'));
	const dyn = doc.querySelector('tr[data-sid="wan_6"]');
	assert.match(dyn.querySelector('[data-status]').textContent, /Protocol: Virtual dynamic interface/);
	assert.ok(button(page, 'Restart', dyn).disabled && button(page, 'Stop', dyn).disabled);
	assert.ok(button(page, 'Edit', dyn).disabled && button(page, 'Delete', dyn).disabled);
	assert.ok(!button(page, 'Restart', lan).disabled && !button(page, 'Edit', lan).disabled);
	// the device list: configured bridge, pseudo-rows for the rest
	const devs = Array.from(doc.querySelectorAll('#cfb-network-device tr[data-sid]')).map((r) => r.getAttribute('data-sid'));
	assert.ok(devs.includes('cfg10') && devs.includes('dev:eth0') && devs.includes('dev:' + XSS), devs.join(','));
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0, 'no markup from device names or errors');
	assert.strictEqual(page.window.__xss, undefined);
});

test('restart and stop: ifup/ifdown from the poll, the connected interface asks first', async () => {
	const page = await openInterfaces({ peer: { inbound_interfaces: ['lan'] } });
	const doc = page.document;
	const view = page.L['view.network.interfaces'] || Object.values(page.L.modules).find((m) => m && m.poll);
	const wan = () => doc.querySelector('tr[data-sid="wan"]');
	click(page, button(page, 'Restart', wan()));
	await wait(page, () => /Interface is reconnecting/.test(wan().textContent));
	page.bus.calls.length = 0;
	await view.poll();
	const execs = page.bus.calls.filter((c) => c.object === 'file' && c.method === 'exec').map((c) => plain(c.args));
	assert.deepStrictEqual(execs, [{ command: '/sbin/ifup', params: ['wan'] }]);
	assert.match(wan().textContent, /Interface is starting/);
	await view.poll();
	assert.match(wan().textContent, /Protocol: DHCP/);
	assert.ok(!button(page, 'Restart', wan()).disabled);

	const lan = () => doc.querySelector('tr[data-sid="lan"]');
	click(page, button(page, 'Stop', lan()));
	await wait(page, () => modal(page) && /Confirm disconnect/.test(modal(page).textContent));
	assert.match(modal(page).textContent, /connected to the device via the "lan" interface/);
	click(page, button(page, 'Disconnect', modal(page)));
	await wait(page, () => /Interface is shutting down/.test(lan().textContent));
	page.bus.calls.length = 0;
	await view.poll();
	assert.deepStrictEqual(page.bus.calls.filter((c) => c.method === 'exec').map((c) => plain(c.args)),
		[{ command: '/sbin/ifdown', params: ['lan'] }]);
});

test('adding: name checks, the staged section, the editor opens', async () => {
	const page = await openInterfaces();
	click(page, button(page, 'Add new interface...'));
	await wait(page, () => modal(page) && modal(page).querySelector('input'));
	const dlg = modal(page);
	const nameInput = dlg.querySelector('[id="cfbid.network._new_.name"] input, input[id="cfbid.network._new_.name"]') ||
		dlg.querySelector('input[type="text"]');
	for (const [name, msg] of [['wan', 'The interface name is already used'], ['abcdefghijklmnop', 'The interface name is too long']]) {
		nameInput.value = name;
		nameInput.dispatchEvent(new page.window.Event('input', { bubbles: true }));
		nameInput.dispatchEvent(new page.window.Event('keyup', { bubbles: true }));
		click(page, button(page, 'Create interface', dlg));
		await wait(page, () => Array.from(page.document.querySelectorAll('.alert-message')).some((a) => a.textContent.includes(msg)));
	}
	nameInput.value = 'guest';
	for (const ev of ['input', 'keyup', 'blur']) nameInput.dispatchEvent(new page.window.Event(ev, { bubbles: true }));
	const calls = await staged(page, async () => {
		click(page, button(page, 'Create interface', dlg));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'add'), [['add', { config: 'network', type: 'interface', name: 'guest', values: { proto: 'static' } }]]);
	await wait(page, () => modal(page) && /Interfaces » GUEST/.test(modal(page).querySelector('h4').textContent));
});

test('deleting removes the interface once, with its DHCP section, route and zone entry', async () => {
	const page = await openInterfaces();
	const calls = await staged(page, async () => {
		click(page, button(page, 'Delete', page.document.querySelector('tr[data-sid="wan"]')));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'delete'));
	});
	const deletes = calls.filter((c) => c[0] === 'delete');
	assert.strictEqual(deletes.filter((c) => c[1].config === 'network' && c[1].section === 'wan' && !c[1].options).length, 1, JSON.stringify(deletes));
	assert.ok(deletes.some((c) => c[1].config === 'network' && c[1].section === 'cfg11'));
	assert.ok(calls.some((c) => c[0] === 'set' && c[1].config === 'firewall' && c[1].section === 'cfg21' &&
		JSON.stringify(c[1].values.network) === '["wan6"]'), JSON.stringify(calls));
});

test('editor: changing the LAN address and the DHCP limit stages network and dhcp', async () => {
	const page = await openInterfaces();
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="lan"]')));
	await wait(page, () => modal(page) && modal(page).querySelector('[id="cfbid.network.lan.ipaddr"]'));
	const dlg = modal(page);
	assert.strictEqual(dlg.querySelector('h4').textContent, 'Interfaces » LAN');
	const field = dlg.querySelector('[id="cfbid.network.lan.ipaddr"]');
	const input = field.tagName === 'INPUT' ? field : field.querySelector('input');
	input.value = '192.168.7.1';
	input.dispatchEvent(new page.window.Event('input', { bubbles: true }));
	const limit = dlg.querySelector('[id="cfbid.dhcp.lan.limit"]');
	const li = limit.tagName === 'INPUT' ? limit : limit.querySelector('input');
	li.value = '50';
	li.dispatchEvent(new page.window.Event('input', { bubbles: true }));
	const calls = await staged(page, async () => {
		click(page, button(page, 'Save', dlg));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'set'));
	});
	const sets = calls.filter((c) => c[0] === 'set');
	assert.ok(sets.some((c) => c[1].config === 'network' && c[1].section === 'lan' && c[1].values.ipaddr === '192.168.7.1'), JSON.stringify(sets));
	assert.ok(sets.some((c) => c[1].config === 'dhcp' && c[1].section === 'lan' && c[1].values.limit === '50'), JSON.stringify(sets));
	assert.strictEqual(page.window.__xss, undefined);
});

test('DHCP server set up on a dhcp-protocol interface stores ignore only', async () => {
	const page = await openInterfaces();
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="wan"]')));
	await wait(page, () => modal(page) && button(page, 'Set up DHCP Server', modal(page)));
	const calls = await staged(page, async () => {
		click(page, button(page, 'Set up DHCP Server', modal(page)));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'add'), [['add', { config: 'dhcp', type: 'dhcp', name: 'wan', values: { interface: 'wan', ignore: '1' } }]]);
});

test('device editor helpers: port states, port order, MAC VLAN names', async () => {
	const page = await openInterfaces({ packages: { network: {
		cfg40: { '.type': 'device', '.anonymous': true, name: 'eth0mac0', type: 'macvlan', ifname: 'eth0' },
	} } });
	const nt = await page.L.require('tools.network');
	for (const [entry, want] of [['eth1', { port: 'eth1', tagged: false, primary: false }], ['eth1:t*', { port: 'eth1', tagged: true, primary: true }],
		['eth1:u*', { port: 'eth1', tagged: false, primary: true }], ['eth1:*t', { port: 'eth1', tagged: true, primary: true }]])
		assert.deepStrictEqual(plain(nt.parsePort(entry)), want, entry);
	for (const [states, want] of [[['-'], null], [['u'], 'eth1'], [['t'], 'eth1:t'], [['t', '*'], 'eth1:t*'], [['u', '*'], 'eth1:u*']])
		assert.strictEqual(nt.formatPort('eth1', states), want, states.join());
	assert.deepStrictEqual(['eth10', 'lan1', 'eth2'].sort(nt.portCmp), ['eth2', 'eth10', 'lan1']);
	assert.strictEqual(nt.macvlanName('eth0', 'new'), 'eth0mac1');
	assert.strictEqual(nt.macvlanName('eth1', 'new'), 'eth1mac0');
});

test('device editor: bridge VLAN table columns and primary VLAN per port', async () => {
	const page = await openInterfaces({ packages: { network: {
		cfg10: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ports: ['eth10', 'eth2'] },
		cfg41: { '.type': 'bridge-vlan', '.anonymous': true, device: 'br-lan', vlan: '10', ports: ['eth2'] },
		cfg42: { '.type': 'bridge-vlan', '.anonymous': true, device: 'br-lan', vlan: '20', ports: ['eth10:t'] },
	} } });
	const doc = page.document;
	click(page, button(page, 'Configure…', doc.querySelector('#cfb-network-device tr[data-sid="cfg10"]')));
	await wait(page, () => modal(page) && modal(page).querySelector('.cfb-section-table'));
	const dlg = modal(page);
	assert.strictEqual(dlg.querySelector('h4').textContent, 'Bridge device: "br-lan"');
	const heads = Array.from(dlg.querySelectorAll('.cfb-section-table th')).map((th) => th.textContent).filter(Boolean);
	assert.deepStrictEqual(heads, ['VLAN ID', 'Local', 'eth2', 'eth10']);
	const nt = await page.L.require('tools.network');
	const calls = await staged(page, async () => {
		nt.writePort('cfg41', 'eth2', ['t', '*'], 'br-lan');
		nt.writePort('cfg42', 'eth2', ['u', '*'], 'br-lan');
		await page.L.cfg.save();
		await page.L.cfg.changes();
	});
	assert.deepStrictEqual(calls, [
		['set', { config: 'network', section: 'cfg41', values: { ports: ['eth2:t'] } }],
		['set', { config: 'network', section: 'cfg42', values: { ports: ['eth2:u*', 'eth10:t'] } }],
	]);
});

test('device editor: a VLAN device MTU above its parent is refused', async () => {
	const page = await openInterfaces({ packages: { network: {
		cfg43: { '.type': 'device', '.anonymous': true, name: 'eth1.5', type: '8021q', ifname: 'eth1', vid: '5' },
	} }, bus: { 'rore-rpc.getNetworkDevices': () => [0, Object.assign({}, netdevs, { 'eth1.5': { ifindex: 10, flags: { up: true }, mtu: 1500, parent: 'eth1' } })] } });
	click(page, button(page, 'Configure…', page.document.querySelector('#cfb-network-device tr[data-sid="cfg43"]')));
	await wait(page, () => modal(page) && page.document.getElementById('cfbid.network.cfg43.mtu'));
	const node = page.document.getElementById('cfbid.network.cfg43.mtu');
	const w = page.L.dom.findClassInstance(node) || page.L.dom.findClassInstance(node.parentNode);
	w.setValue('1600');
	w.triggerValidation();
	assert.strictEqual(w.getValidationError(), 'The MTU must not exceed the parent device MTU of 1500 bytes');
	w.setValue('1400');
	w.triggerValidation();
	assert.strictEqual(w.isValid(), true);
});

test('editor: moving LAN to another zone saves the firewall package with it', async () => {
	const page = await openInterfaces();
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="lan"]')));
	await wait(page, () => modal(page) && page.document.getElementById('cfbid.network.lan._zone'));
	const node = page.document.getElementById('cfbid.network.lan._zone');
	(page.L.dom.findClassInstance(node) || page.L.dom.findClassInstance(node.parentNode)).setValue('wan');
	const calls = await staged(page, async () => {
		click(page, button(page, 'Save', modal(page)));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'set'));
	});
	const fw = calls.filter((c) => c[1].config === 'firewall');
	assert.deepStrictEqual(fw, [
		['set', { config: 'firewall', section: 'cfg20', values: { network: ' ' } }],
		['set', { config: 'firewall', section: 'cfg21', values: { network: ['wan', 'wan6', 'lan'] } }],
	]);
});

test('DHCP tab: sub-tabs, RA options under their condition, the master rule, RA flags and placeholders', async () => {
	const page = await openInterfaces({ packages: { dhcp: {
		lan: { '.type': 'dhcp', interface: 'lan', start: '100', limit: '150', leasetime: '12h', ra: 'server', dhcpv6: 'server' },
	} }, bus: { 'file.read': (a) => {
		if (a.path === '/usr/lib/vpkg/info/razura.control') return [0, { data: 'Version: 2024-01-04-1\n' }];
		if (a.path === '/proc/sys/net/ipv6/conf/br-lan/mtu') return [0, { data: '1480\n' }];
		return [4];
	} } });
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="lan"]')));
	await wait(page, () => modal(page) && modal(page).querySelector('[id="cfbid.dhcp.lan.ra"]'));
	const dlg = modal(page);
	const doc = page.document;
	const field = (o) => dlg.querySelector('[data-field="cfbid.dhcp.lan.' + o + '"]');
	const shown = (o) => !!field(o) && !field(o).hasAttribute('data-inactive');
	const sel = (o) => dlg.querySelector('select[id="cfbid.dhcp.lan.' + o + '"]');
	const input = (o) => { const f = dlg.querySelector('[id="cfbid.dhcp.lan.' + o + '"]'); return f.tagName === 'INPUT' ? f : f.querySelector('input'); };
	const change = (el, v) => { el.value = v; el.dispatchEvent(new page.window.Event('change', { bubbles: true })); };

	// the four sub-tabs, each option in its own
	const panes = Array.from(dlg.querySelectorAll('.cfb-section-subtabs > [data-tab]'));
	assert.deepStrictEqual(panes.map((p) => p.getAttribute('data-tab-title')), ['General Setup', 'Advanced Settings', 'IPv6 Settings', 'IPv6 RA Settings']);
	const paneOf = (o) => field(o).closest('[data-tab]').getAttribute('data-tab');
	assert.deepStrictEqual(['limit', 'netmask', 'master', 'ra', 'dns', 'ra_mtu'].map(paneOf),
		['dhcp-general', 'dhcp-advanced', 'dhcp-ipv6', 'dhcp-ipv6', 'dhcp-ipv6', 'dhcp-ipv6-ra']);
	assert.ok(doc.querySelector('.cfb-section-subtabs').previousElementSibling.classList.contains('cfb-tabmenu'));
	// labels with their abbreviations, placeholders from the device
	assert.strictEqual(field('ra').querySelector('label abbr').getAttribute('title'), 'Router Advertisement');
	assert.deepStrictEqual(Array.from(field('ra_mtu').querySelectorAll('.cfb-value-description abbr')).map((a) => a.getAttribute('title')),
		['Maximum Transmission Unit', 'Router Advertisement, ICMPv6 Type 134']);
	assert.strictEqual(input('ra_mtu').getAttribute('placeholder'), '1480');
	assert.strictEqual(input('ra_hoplimit').getAttribute('placeholder'), '64', 'unreadable hop limit');
	assert.strictEqual(input('netmask').getAttribute('placeholder'), '255.255.255.0');
	// ... and follows the netmask being edited
	const mask = dlg.querySelector('[id="cfbid.network.lan.netmask"]');
	page.L.dom.findClassInstance(mask).setValue('255.255.0.0');
	mask.dispatchEvent(new page.window.CustomEvent('widget-change', { bubbles: true }));
	assert.strictEqual(input('netmask').getAttribute('placeholder'), '255.255.0.0');
	page.L.dom.findClassInstance(mask).setValue('255.255.255.0');
	mask.dispatchEvent(new page.window.CustomEvent('widget-change', { bubbles: true }));
	assert.match(field('ra').textContent, /Send RA messages advertising this device as IPv6 router\./);

	// RA condition: server shows the RA options; disabled hides them
	assert.ok(shown('ra_default') && shown('ra_flags') && shown('dns') && shown('dns_service'));
	assert.ok(!shown('ndproxy_routing') && !shown('ndproxy_slave'));
	change(sel('ra'), '');
	assert.ok(!shown('ra_default') && !shown('ra_mtu'));
	assert.ok(shown('dns'), 'DHCPv6 server still announces DNS');
	change(sel('dhcpv6'), '');
	assert.ok(!shown('dns') && !shown('domain') && !shown('dns_service'));
	change(sel('dhcpv6'), 'hybrid');
	assert.ok(shown('dns'), 'hybrid without master is a service');
	change(sel('ndp'), 'relay');
	assert.ok(shown('ndproxy_routing') && shown('ndproxy_slave'));
	assert.match(field('dhcpv6').textContent, /otherwise fall back to server mode\./);

	// the master rule: no server mode, hybrid relays
	change(sel('ra'), 'server');
	const master = dlg.querySelector('input[id="cfbid.dhcp.lan.master"]');
	click(page, master);
	master.dispatchEvent(new page.window.Event('change', { bubbles: true }));
	assert.strictEqual(sel('ra').value, 'hybrid', 'a chosen server mode turns into hybrid');
	assert.ok(sel('ra').querySelector('option[value="server"]').disabled);
	assert.ok(sel('dhcpv6').querySelector('option[value="server"]').disabled);
	assert.match(field('ra').textContent, /Operate in relay mode if an upstream IPv6 prefix is present, otherwise disable service\./);
	assert.ok(!shown('ra_default'), 'hybrid with master is no RA service');
	assert.ok(!shown('ndproxy_slave') && shown('ndproxy_routing'));
	click(page, master);
	master.dispatchEvent(new page.window.Event('change', { bubbles: true }));
	assert.ok(!sel('ra').querySelector('option[value="server"]').disabled, 'static interface: server selectable again');
	change(sel('ndp'), 'hybrid');
	assert.match(field('ndp').textContent, /otherwise disable NDP proxying\./);
	assert.ok(shown('ra_default'));

	// RA flags: nothing chosen is stored as none; a DNS server hides the local DNS flag
	Array.from(field('ra_flags').querySelectorAll('input[type="checkbox"]')).forEach((c) => {
		assert.strictEqual(c.checked, c.value === 'other-config', 'unset shows other config');
		c.checked = false;
	});
	field('ra_flags').querySelector('input').dispatchEvent(new page.window.Event('change', { bubbles: true }));
	const calls = await staged(page, async () => {
		click(page, button(page, 'Save', dlg));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'set'));
	});
	const sets = calls.filter((c) => c[0] === 'set' && c[1].config === 'dhcp').map((c) => c[1].values);
	const all = Object.assign({}, ...sets);
	assert.deepStrictEqual(all.ra_flags, ['none'], JSON.stringify(calls));
	assert.strictEqual(all.ra, 'hybrid', 'the master rule turned server into hybrid');
	assert.strictEqual(all.master, undefined, 'master back off: unset');
	assert.strictEqual(all.dhcpv6, 'hybrid');
	assert.strictEqual(all.ndp, 'hybrid');
});

test('DHCP tab: another designated master makes the flag read-only; a dhcp interface has no server mode', async () => {
	const page = await openInterfaces({ packages: { dhcp: {
		guest: { '.type': 'dhcp', interface: 'guest', master: '1' },
		wan: { '.type': 'dhcp', interface: 'wan', ra: 'server', dhcpv6: 'server' },
	} } });
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="lan"]')));
	await wait(page, () => modal(page) && modal(page).querySelector('[id="cfbid.dhcp.lan.master"]'));
	let dlg = modal(page);
	const m = dlg.querySelector('input[id="cfbid.dhcp.lan.master"]');
	assert.ok(m.disabled, 'read-only');
	assert.match(dlg.querySelector('[data-field="cfbid.dhcp.lan.master"]').textContent, /Interface "guest" is already marked as designated master\./);
	click(page, button(page, 'Dismiss', dlg));
	await wait(page, () => !modal(page) || !modal(page).querySelector('[id="cfbid.dhcp.lan.master"]'));
	click(page, button(page, 'Edit', page.document.querySelector('tr[data-sid="wan"]')));
	await wait(page, () => modal(page) && modal(page).querySelector('select[id="cfbid.dhcp.wan.ra"]'));
	dlg = modal(page);
	for (const o of ['ra', 'dhcpv6']) {
		const s = dlg.querySelector('select[id="cfbid.dhcp.wan.' + o + '"]');
		assert.strictEqual(s.value, 'hybrid', o);
		assert.ok(s.querySelector('option[value="server"]').disabled, o);
	}
	assert.strictEqual(dlg.querySelector('[data-field="cfbid.dhcp.wan.limit"]'), null, 'no address range off static');
});

test('port badges: the ports of each interface and every device, refreshed by the poll', async () => {
	const devs = JSON.parse(JSON.stringify(netdevs));
	devs.eth0.link = { carrier: true, speed: 1000, duplex: 'full' };
	devs[XSS].link = { carrier: true, speed: 100, duplex: 'half' };
	const page = await openInterfaces({ bus: { 'rore-rpc.getNetworkDevices': () => [0, devs] } });
	const doc = page.document;
	const view = page.L['view.network.interfaces'] || Object.values(page.L.modules).find((m) => m && m.poll);
	const lanLink = () => doc.querySelector('tr[data-sid="lan"] .ifacebox .port-status-link[data-device="eth0"]');
	assert.ok(lanLink(), 'the LAN bridge shows its port');
	assert.strictEqual(lanLink().textContent.trim(), '1000FD');
	assert.strictEqual(lanLink().getAttribute('title'), 'Connected, 1000 MBit/s, full-duplex');
	assert.match(lanLink().querySelector('img').getAttribute('src'), /port_up\.png$/);
	const devRow = (n) => Array.from(doc.querySelectorAll('#cfb-network-device .port-status-link')).find((b) => b.getAttribute('data-device') === n);
	assert.strictEqual(devRow('eth1').textContent.trim(), 'no link');
	assert.strictEqual(devRow(XSS).textContent.trim(), '100HD');
	const badge = Array.from(doc.querySelectorAll('#cfb-network-device .port-status-device')).find((b) => b.getAttribute('data-device') === 'eth0');
	assert.match(badge.querySelector('img').getAttribute('src'), /ethernet\.png$/);
	assert.ok(!doc.querySelector('#cfb-network-device .port-status-link[data-device="br-lan"]'), 'no link badge on a bridge');

	// the cable of eth0 pulled, eth1 plugged in: the next poll shows it
	devs.eth0.link = { carrier: false };
	devs.eth1.link = { carrier: true };
	await view.poll();
	assert.strictEqual(lanLink().textContent.trim(), 'no link');
	assert.match(lanLink().querySelector('img').getAttribute('src'), /port_down\.png$/);
	assert.strictEqual(devRow('eth0').textContent.trim(), 'no link');
	assert.strictEqual(devRow('eth1').textContent.trim(), 'Connected');
	const badge2 = Array.from(doc.querySelectorAll('#cfb-network-device .port-status-device')).find((b) => b.getAttribute('data-device') === 'eth0');
	assert.match(badge2.querySelector('img').getAttribute('src'), /ethernet_disabled\.png$/);
	assert.strictEqual(page.window.__xss, undefined);
});

test('DSL and ATM bridge sections: only with a modem and the feature; a new bridge takes the next unit', async () => {
	let page = await openInterfaces();
	assert.strictEqual(page.document.querySelector('#cfb-network-dsl'), null);
	assert.strictEqual(page.document.querySelector('#cfb-network-atm-bridge'), null);
	page = await openInterfaces({ packages: { network: {
		cfg30: { '.type': 'dsl', '.anonymous': true, annex: 'b' },
		cfg31: { '.type': 'atm-bridge', '.anonymous': true, unit: '0', vci: '35', vpi: '8', encaps: 'llc' },
		cfg32: { '.type': 'atm-bridge', '.anonymous': true, unit: '3', encaps: 'vc' },
	} }, bus: {
		'rore-rpc.getBoardJSON': () => [0, { dsl: { modem: { type: 'vdsl' } } }],
		'rore.getFeatures': () => [0, { firewall: true, dnsmasq: true, br2684ctl: true }],
	} });
	const doc = page.document;
	const dsl = doc.querySelector('#cfb-network-dsl');
	assert.ok(dsl, 'DSL section');
	assert.strictEqual(dsl.querySelector('h3').textContent, 'DSL');
	assert.strictEqual(doc.querySelector('select[id="cfbid.network.cfg30.annex"]').value, 'b');
	const snr = doc.querySelector('select[id="cfbid.network.cfg30.ds_snr_offset"]');
	assert.strictEqual(snr.value, '0');
	assert.strictEqual(snr.options.length, 41);
	assert.strictEqual(snr.querySelector('option[value="-25"]').textContent, '-2.5 dB');
	for (const o of ['tone', 'xfer_mode', 'line_mode', 'firmware'])
		assert.ok(doc.querySelector('[id="cfbid.network.cfg30.' + o + '"]'), o);
	const atm = doc.querySelector('#cfb-network-atm-bridge');
	assert.match(atm.textContent, /ATM bridges expose encapsulated ethernet in AAL5 connections/);
	assert.strictEqual(doc.querySelector('select[id="cfbid.network.cfg32.encaps"]').value, 'vc');
	const calls = await staged(page, async () => {
		click(page, button(page, 'Add ATM Bridge', atm));
		await wait(page, () => page.bus.calls.some((c) => c.method === 'add'));
	});
	const add = calls.filter((c) => c[0] === 'add');
	assert.deepStrictEqual(add, [['add', { config: 'network', type: 'atm-bridge',
		values: { unit: '4', atmdev: '0', encaps: 'llc', payload: 'bridged', vci: '35', vpi: '8' } }]]);
});
