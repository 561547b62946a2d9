'use strict';
/*
 * The firewall model over a fake bus: lookups, policies, colours, and every
 * operation checked by the exact changes it stages (the `cfg` calls of the
 * following save).
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));

function packages() {
	return {
		network: {
			lan: { '.type': 'interface', proto: 'static' },
			wan: { '.type': 'interface', proto: 'dhcp' },
			guest: { '.type': 'interface', proto: 'static' },
			dmz: { '.type': 'interface', proto: 'static' },
		},
		firewall: {
			cfg01: { '.type': 'defaults', '.anonymous': true, input: 'ACCEPT', output: 'ACCEPT', forward: 'reject', syn_flood: '1' },
			cfg02: { '.type': 'zone', '.anonymous': true, name: 'lan', network: ['lan'], input: 'ACCEPT', output: 'ACCEPT', forward: 'ACCEPT' },
			cfg03: { '.type': 'zone', '.anonymous': true, name: 'wan', network: ['wan', 'wan6'], input: 'rej', output: 'a', masq: '1' },
			cfg04: { '.type': 'zone', '.anonymous': true, name: 'dmz', input: 'DROP' },
			cfg05: { '.type': 'forwarding', '.anonymous': true, src: 'lan', dest: 'wan' },
			cfg06: { '.type': 'rule', '.anonymous': true, name: 'Allow-DHCP', src: 'wan', proto: 'udp' },
			cfg07: { '.type': 'redirect', '.anonymous': true, name: 'web', src: 'wan', dest: 'lan' },
			cfg08: { '.type': 'rule', '.anonymous': true, name: 'dmz-out', src: 'dmz', dest: 'wan' },
		},
	};
}

async function model() {
	const page = await openPage({ bus: cfgHandlers(packages()) });
	const fw = await page.L.require('firewall');
	await page.L.cfg.load(['network']);
	return { page, fw, cfg: page.L.cfg };
}

/* the cfg calls that saving the staged edits sends */
async function staged(page) {
	page.bus.calls.length = 0;
	await page.L.cfg.save();
	/* within one round the order is the staging order: sort by section */
	const rank = { delete: 0, add: 1, set: 2, order: 3 };
	return plain(page.bus.cfgCalls().filter((c) => c[0] !== 'get' && c[0] !== 'changes'))
		.map((c, i) => [c, i]).sort((a, b) => (rank[a[0][0]] - rank[b[0][0]]) ||
			(a[0][0] === 'set' ? (a[0][1].section < b[0][1].section ? -1 : a[0][1].section > b[0][1].section ? 1 : 0) : a[1] - b[1]))
		.map((x) => x[0]);
}

test('zones, policies read leniently, defaults, implicit network', async () => {
	const { page, fw } = await model();
	const zones = await fw.getZones();
	assert.deepStrictEqual(plain(zones.map((z) => z.getName())), ['dmz', 'lan', 'wan']);
	const wan = await fw.getZone('wan');
	assert.strictEqual(wan.getInput(), 'REJECT');
	assert.strictEqual(wan.getOutput(), 'ACCEPT');
	assert.strictEqual(wan.getForward(), 'REJECT', 'empty forward: the defaults\' (stored "reject")');
	assert.ok(wan.isMasquerade());
	assert.strictEqual((await fw.getZone('cfg03')).getName(), 'wan', 'by section id');
	assert.strictEqual(await fw.getZone('nope'), null);
	const d = await fw.getDefaults();
	assert.ok(d.isSynFlood());
	assert.strictEqual(d.getForward(), 'REJECT');
	/* a zone without `network` covers the interface of its own name */
	const dmz = await fw.getZone('dmz');
	assert.deepStrictEqual(plain(dmz.getNetworks()), ['dmz']);
	assert.strictEqual((await fw.getZoneByNetwork('dmz')).getName(), 'dmz');
	assert.strictEqual((await fw.getZoneByNetwork('wan6')).getName(), 'wan');
	assert.strictEqual(await fw.getZoneByNetwork('guest'), null);
	assert.deepStrictEqual(plain(wan.getForwardingsBy('dest').map((f) => f.getSource())), ['lan']);
	assert.strictEqual(wan.getForwardingsBy('dest')[0].getSourceZone().getName(), 'lan');
	assert.deepStrictEqual(await staged(page), [], 'reading stages nothing');
	page.close();
});

test('colours', async () => {
	const { page, fw } = await model();
	assert.strictEqual(fw.getColorForName('lan'), '#90f090');
	assert.strictEqual(fw.getColorForName('wan'), '#f09090');
	assert.strictEqual(fw.getColorForName(null), '#eeeeee');
	const c = fw.getColorForName('guest');
	assert.match(c, /^#[0-9a-f]{6}$/);
	assert.strictEqual(fw.getColorForName('guest'), c, 'a name always gets the same colour');
	assert.notStrictEqual(fw.getColorForName('dmz'), c);
	assert.strictEqual(fw.getZoneColorStyle('lan'), '--zone-color-rgb:144, 240, 144; background-color:rgb(var(--zone-color-rgb))');
	assert.strictEqual(fw.getZoneColorStyle('*'), '--zone-color-rgb:238, 238, 238; background-color:rgb(var(--zone-color-rgb))');
	assert.strictEqual(fw.getZoneColorStyle(await fw.getZone('wan')), '--zone-color-rgb:240, 144, 144; background-color:rgb(var(--zone-color-rgb))');
	page.close();
});

test('adding zones: names, new zone covers no interface, policies from the defaults', async () => {
	const { page, fw } = await model();
	assert.strictEqual(await fw.addZone('bad-name'), null);
	assert.strictEqual(await fw.addZone('lan'), null, 'taken as a name');
	assert.strictEqual(await fw.addZone('cfg02'), null, 'taken as a section id');
	assert.strictEqual(await fw.addZone('abcdefghijkl'), null, 'longer than 11 characters');
	const z = await fw.addZone('abcdefghijk');
	assert.ok(z);
	const n1 = await fw.newZone();
	assert.strictEqual(n1.getName(), 'newzone');
	assert.strictEqual((await fw.newZone()).getName(), 'newzone2');
	assert.strictEqual((await fw.newZone()).getName(), 'newzone3');
	const calls = await staged(page);
	const adds = calls.filter((c) => c[0] === 'add').map((c) => c[1].values);
	assert.deepStrictEqual(adds[0], { name: 'abcdefghijk', network: ' ', input: 'ACCEPT', output: 'ACCEPT', forward: 'REJECT' });
	assert.deepStrictEqual(adds.map((v) => v.name), ['abcdefghijk', 'newzone', 'newzone2', 'newzone3']);
	page.close();
});

test('interfaces of a zone: add, delete, the last one leaves " "', async () => {
	const { page, fw } = await model();
	const lan = await fw.getZone('lan');
	assert.strictEqual(lan.addNetwork('guest'), true);
	assert.strictEqual(lan.addNetwork('guest'), false, 'already listed');
	assert.strictEqual(lan.addNetwork('wan6'), false, 'not an interface section');
	const dmz = await fw.getZone('dmz');
	assert.strictEqual(dmz.addNetwork('guest'), true, 'the implicit interface stays covered');
	const wan = await fw.getZone('wan');
	assert.strictEqual(wan.deleteNetwork('wan'), true);
	assert.strictEqual(wan.deleteNetwork('wan6'), true);
	assert.strictEqual(wan.deleteNetwork('wan6'), false);
	assert.deepStrictEqual(plain(wan.getNetworks()), []);
	assert.deepStrictEqual(await staged(page), [
		['set', { config: 'firewall', section: 'cfg02', values: { network: ['lan', 'guest'] } }],
		['set', { config: 'firewall', section: 'cfg03', values: { network: ' ' } }],
		['set', { config: 'firewall', section: 'cfg04', values: { network: ['dmz', 'guest'] } }],
	]);
	page.close();
});

test('deleting an interface from every zone, and a zone with its references', async () => {
	const { page, fw } = await model();
	assert.strictEqual(await fw.deleteNetwork('lan'), true);
	assert.strictEqual(await fw.deleteNetwork('nothing'), false);
	assert.strictEqual(await fw.deleteNetwork('dmz'), true, 'the implicit interface too');
	assert.strictEqual(await fw.deleteZone('wan'), true);
	assert.strictEqual(await fw.deleteZone('wan'), false);
	const calls = await staged(page);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'delete').map((c) => c[1].section).sort(),
		['cfg03', 'cfg05', 'cfg06', 'cfg07', 'cfg08']);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'set'), [
		['set', { config: 'firewall', section: 'cfg02', values: { network: ' ' } }],
		['set', { config: 'firewall', section: 'cfg04', values: { network: ' ' } }],
	]);
	page.close();
});

test('renaming a zone rewrites the references', async () => {
	const { page, fw } = await model();
	assert.strictEqual(await fw.renameZone('lan', 'wan'), false);
	assert.strictEqual(await fw.renameZone('lan', 'in-side'), false);
	assert.strictEqual(await fw.renameZone('nope', 'x'), false);
	assert.strictEqual(await fw.renameZone('lan', 'inside'), true);
	assert.strictEqual(await fw.renameZone('dmz', 'perimeter'), true);
	assert.deepStrictEqual(await staged(page), [
		['set', { config: 'firewall', section: 'cfg02', values: { name: 'inside' } }],
		['set', { config: 'firewall', section: 'cfg04', values: { network: ['dmz'], name: 'perimeter' } }],
		['set', { config: 'firewall', section: 'cfg05', values: { src: 'inside' } }],
		['set', { config: 'firewall', section: 'cfg07', values: { dest: 'inside' } }],
		['set', { config: 'firewall', section: 'cfg08', values: { src: 'perimeter' } }],
	]);
	page.close();
});

test('forwardings, rules and redirects of a zone', async () => {
	const { page, fw } = await model();
	const lan = await fw.getZone('lan');
	const dmz = await fw.getZone('dmz');
	assert.strictEqual(lan.addForwardingTo('wan'), null, 'exists');
	assert.strictEqual(lan.addForwardingTo('lan'), null, 'itself');
	assert.strictEqual(lan.addForwardingTo('nope'), null);
	const f = dmz.addForwardingTo('lan');
	assert.strictEqual(f.getDestination(), 'lan');
	assert.ok(lan.addForwardingFrom('dmz') === null, 'dmz to lan exists now');
	const r = dmz.addRule({ name: 'ssh', proto: 'tcp', dest_port: '22' });
	assert.strictEqual(r.getSource(), 'dmz');
	const w = await fw.getZone('wan');
	assert.strictEqual(w.deleteForwarding(w.getForwardingsBy('dest')[0]), true);
	assert.strictEqual(w.deleteForwarding('cfg05'), false);
	const calls = await staged(page);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'delete').map((c) => c[1]), [{ config: 'firewall', section: 'cfg05' }]);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'add').map((c) => [c[1].type, c[1].values]), [
		['forwarding', { src: 'dmz', dest: 'lan' }],
		['rule', { name: 'ssh', proto: 'tcp', dest_port: '22', src: 'dmz' }],
	]);
	page.close();
});

test('a configuration without defaults gets a staged defaults section', async () => {
	const pk = packages();
	delete pk.firewall.cfg01;
	const page = await openPage({ bus: cfgHandlers(pk) });
	const fw = await page.L.require('firewall');
	const lan = await fw.getZone('wan');
	assert.strictEqual(lan.getForward(), 'DROP');
	assert.deepStrictEqual(await staged(page), [], 'zone policies do not create it');
	const d = await fw.getDefaults();
	assert.strictEqual(d.getInput(), 'DROP');
	assert.deepStrictEqual((await staged(page)).map((c) => [c[0], c[1].type]), [['add', 'defaults']]);
	page.close();
});
