'use strict';
/*
 * The fakes of the node suites against replies recorded from the live
 * daemons (fixtures/device-replies.json, re-checked on the device by
 * tests/integration/rore_bus_replies_test.py): every key the fakes share
 * with the recording has the recorded JSON type, the configuration cache's
 * meta fields are exactly the daemon's, and the models run over the
 * recorded replies themselves.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers } = require('../../../../../../tests/lib/js/browser.js');
const recorded = require('./fixtures/device-replies.json');
const { dump, netdevs } = require('./fixtures/network-state.js');

const plain = (x) => JSON.parse(JSON.stringify(x));

function type(v) {
	if (Array.isArray(v)) return 'array';
	if (v === null) return 'null';
	return typeof v;
}

/* keys of `fake` that the recording also has, with a different type */
function clashes(fake, real, path = '$') {
	if (type(fake) !== type(real)) return [path + ': ' + type(fake) + ', recorded ' + type(real)];
	if (Array.isArray(fake)) return fake.length && real.length ? clashes(fake[0], real[0], path + '[0]') : [];
	if (type(fake) !== 'object') return [];
	return Object.keys(fake).filter((k) => k in real).flatMap((k) => clashes(fake[k], real[k], path + '.' + k));
}

test('cfg replies of the fake bus have the daemon\'s form', () => {
	const h = cfgHandlers({ network: { lan: { '.type': 'interface', proto: 'static' }, cfg1: { '.type': 'device', '.anonymous': true, name: 'x' } } });
	const got = h['cfg.get']({ config: 'network' })[1];
	const realLan = recorded['cfg.get'].values.lan;
	assert.deepStrictEqual(Object.keys(got.values.lan).filter((k) => k[0] === '.').sort(),
		Object.keys(realLan).filter((k) => k[0] === '.').sort(), 'the meta fields');
	assert.deepStrictEqual(clashes(got, recorded['cfg.get']), []);
	assert.deepStrictEqual(clashes(h['cfg.add']({ config: 'network', type: 'device' })[1], recorded['cfg.add']), []);
	assert.match(recorded['cfg.add'].section, /^cfg[0-9a-f]{6}$/, 'the daemon names anonymous sections cfgXXXXXX');
	assert.ok(Array.isArray(recorded['cfg.changes'].changes.network[0]), 'changes are lists of [operation, section, ...]');
});

test('the live-state fakes share the daemons\' types', () => {
	const realIface = recorded['network.interface.dump'].interface.filter((i) => i.interface === 'lan')[0];
	for (const entry of dump.interface) assert.deepStrictEqual(clashes(entry, realIface), [], entry.interface);
	const realDev = recorded['rore-rpc.getNetworkDevices']['br-lan'];
	for (const [name, d] of Object.entries(netdevs)) assert.deepStrictEqual(clashes(d, realDev), [], name);
	for (const spec of Object.values(recorded['network.get_proto_handlers'])) assert.strictEqual(typeof spec.no_device, 'boolean');
});

test('the models over the recorded replies', async () => {
	const answer = (name) => () => [0, recorded[name]];
	const bus = {
		'cfg.get': (a) => a.config === 'network' ? [0, recorded['cfg.get']] : [4],
		'cfg.changes': answer('cfg.changes'),
		'network.interface.dump': answer('network.interface.dump'),
		'network.get_proto_handlers': answer('network.get_proto_handlers'),
		'rore-rpc.getNetworkDevices': answer('rore-rpc.getNetworkDevices'),
		'rore-rpc.getWirelessDevices': answer('rore-rpc.getWirelessDevices'),
		'rore-rpc.getHostHints': answer('rore-rpc.getHostHints'),
		'rore-rpc.getBoardJSON': answer('rore-rpc.getBoardJSON'),
	};
	const page = await openPage({ bus });
	const net = await page.L.require('network');
	const lan = await net.getNetwork('lan');
	assert.strictEqual(lan.getI18n(), 'Static address');
	assert.strictEqual(lan.getIPAddr(), '192.168.1.1');
	assert.strictEqual(lan.getNetmask(), '255.255.255.0');
	assert.ok(lan.isUp());
	const names = plain((await net.getNetworks()).map((n) => n.getName()));
	assert.ok(names.includes('lan') && names.includes('loopback'), names.join(' '));
	const br = await net.getDevice('br-lan');
	assert.strictEqual(br.getType(), 'bridge');
	assert.ok(Array.isArray(br.getPorts()));
	assert.deepStrictEqual(page.errors.map(String), []);
	page.close();
});
