'use strict';
/*
 * String.prototype.format against Python's % formatting, the extra
 * conversions against fixed tables, and the address validators and parsers
 * against Python's ipaddress.
 */
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { openPage } = require('../../../../../../tests/lib/js/browser.js');

const python = '/usr/bin/python3';

function pyFormat(cases) {
	return JSON.parse(execFileSync(python, [path.join(__dirname, 'format_oracle.py')], { input: JSON.stringify(cases), encoding: 'utf8' }));
}

function formatCases() {
	const cases = [];
	const ints = [0, 1, -1, 7, 42, -42, 255, 65535, 123456789, -2147483648, 4294967295, 9007199254740991];
	const floats = [0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 2.675, 1e-7, 3.14159265358979, -1234.5678, 1e21, 1.5e22, 123456.7890123,
		0.045, 1.005, 99.995, 1 / 3, 2 / 3, 5e-324, 1.7976931348623157e308, Infinity, -Infinity];
	const flags = ['', '-', '0', '+', ' ', '#', '-+', '0+', '- ', '+ '];
	const widths = ['', '1', '5', '12'];
	for (const f of flags) for (const w of widths) {
		for (const conv of ['d', 'i', 'x', 'X']) {
			if (f.includes('#') && (conv === 'd' || conv === 'i')) continue;
			for (const p of ['', '.3']) for (const v of ints) cases.push(['%' + f + w + p + conv, [v]]);
		}
		for (const p of ['', '.0', '.2', '.3', '.6', '.10']) for (const v of floats) {
			if (!isFinite(v) && f.includes('0')) continue;
			cases.push(['%' + f + w + p + 'f', [v]]);
		}
		for (const v of ['', 'a', 'hello world', 'äöü', '%s']) {
			if (f.includes('0') || f.includes('#') || f.includes('+') || f.includes(' ')) continue;
			for (const p of ['', '.0', '.2']) cases.push(['%' + f + w + p + 's', [v]]);
		}
	}
	cases.push(['%s and %s, %d%%', ['a', 'b', 50]]);
	cases.push(['%02x:%02x:%02x', [1, 171, 255]]);
	cases.push(['%.03f GHz', [2.412]]);
	cases.push(['%c%c', [72, 105]]);
	cases.push(['no conversion', []]);
	cases.push(['%d', [3.99]]);
	cases.push(['%d', [-3.99]]);
	cases.push(['%5s|%-5s|', ['ab', 'cd']]);
	return cases;
}

test('format: conversions shared with printf equal Python % formatting', async () => {
	const page = await openPage();
	const fmt = page.window.eval('(function(f, a) { return String.prototype.format.apply(f, a); })');
	const cases = formatCases();
	const want = pyFormat(cases);
	let compared = 0;
	cases.forEach(([f, args], i) => {
		if (want[i] === null) return;
		compared++;
		assert.strictEqual(fmt(f, args), want[i], JSON.stringify([f, args]));
	});
	assert.ok(compared > 2000, 'compared ' + compared + ' cases');
	page.close();
});

test('format: the extra conversions', async () => {
	const page = await openPage();
	const fmt = page.window.eval('(function(f, a) { return String.prototype.format.apply(f, a); })');
	const table = [
		['%t', [0], '0s'], ['%.1f', [-0], '-0.0'], ['%t', [59], '59s'], ['%t', [61], '1m 1s'], ['%t', [3600], '1h 0m 0s'],
		['%t', [90061], '1d 1h 1m 1s'], ['%t', [86400 * 3 + 5], '3d 0h 0m 5s'], ['%t', ['125.9'], '2m 5s'],
		['%.2mB', [0], '0.00 B'], ['%.2mB', [999], '999.00 B'], ['%.2mB', [1500], '1.50 kB'], ['%.2mB', [2500000], '2.50 MB'],
		['%1024.2mB', [1536], '1.50 KiB'], ['%1024.2mB', [1048576], '1.00 MiB'], ['%1024.0mB', [512], '512 B'],
		['%mbit/s', [1e9], '1.00 Gbit/s'], ['%.1mB', [-2048], '-2.0 kB'],
		['%q', ['a"b\\c'], '"a\\"b\\\\c"'], ['%q', [''], '""'],
		['%h', ['<a href="x">T&J\'s</a>'], '&#60;a href=&#34;x&#34;&#62;T&#38;J&#39;s&#60;/a&#62;'], ['%h', [null], ''],
		['Part of zone %q', ['lan'], 'Part of zone "lan"'], ['%s / %s (%d%%)', ['1.00 KiB', '2.00 KiB', 50], '1.00 KiB / 2.00 KiB (50%)'],
	];
	for (const [f, args, want] of table) assert.strictEqual(fmt(f, args), want, JSON.stringify([f, args]));
	page.close();
});

test('validators and address parsers agree with Python ipaddress', async () => {
	const page = await openPage();
	const v = await page.L.require('validation');
	const cases = JSON.parse(execFileSync(python, [path.join(__dirname, 'address_oracle.py')], { encoding: 'utf8' }));
	assert.ok(cases.length > 600);
	for (const c of cases) {
		const s = c.s;
		assert.deepStrictEqual(v.parseIPv4(s) ? Array.from(v.parseIPv4(s)) : null, c.ip4, 'parseIPv4 ' + s);
		assert.deepStrictEqual(v.parseIPv6(s) ? Array.from(v.parseIPv6(s)) : null, c.ip6, 'parseIPv6 ' + s);
		if (s === '') continue; /* empty values are the form's business */
		assert.strictEqual(v.check('ip4addr("nomask")', s), c.ip4 !== null, 'ip4addr nomask ' + s);
		assert.strictEqual(v.check('ip6addr("nomask")', s), c.ip6 !== null, 'ip6addr nomask ' + s);
		assert.strictEqual(v.check('ipaddr("nomask")', s), c.ip4 !== null || c.ip6 !== null, 'ipaddr nomask ' + s);
		assert.strictEqual(v.check('cidr4', s), c.cidr4, 'cidr4 ' + s);
		assert.strictEqual(v.check('cidr6', s), c.cidr6, 'cidr6 ' + s);
		assert.strictEqual(v.check('ipmask4', s), c.ipmask4, 'ipmask4 ' + s);
		assert.strictEqual(v.check('or(cidr4,ipmask4)', s), c.cidr4 || c.ipmask4, 'or(cidr4,ipmask4) ' + s);
	}
	page.close();
});

test('the other datatypes of the pages', async () => {
	const page = await openPage();
	const v = await page.L.require('validation');
	const table = [
		['uinteger', ['0', '17', '0017'], ['-1', '1.5', 'a', ' 1']],
		['integer', ['-5', '0', '42'], ['+5', '1e3', '--1']],
		['port', ['0', '80', '65535'], ['65536', '-1', 'http']],
		['range(1,255)', ['1', '255', '100.5'], ['0', '256', 'x']],
		['range(-255,1)', ['-255', '0', '1'], ['-256', '2']],
		['min(1)', ['1', '9200'], ['0', '-3', 'a']],
		['max(9200)', ['0', '9200'], ['9201', 'a']],
		['maxlength(15)', ['eth0', 'abcdefghijklmno'], ['abcdefghijklmnop']],
		['length(4)', ['ab12', 'äöüß'], ['abc', 'abcde']],
		['rangelength(20,36)', ['x'.repeat(20), 'x'.repeat(36)], ['x'.repeat(19), 'x'.repeat(37)]],
		['and(hexstring,length(4))', ['ab12', 'FFFF'], ['abc', 'ab1g', 'ab123']],
		['and(rangelength(20,36),hexstring)', ['00'.repeat(10), 'ab'.repeat(18)], ['00'.repeat(9), 'zz'.repeat(10)]],
		['hexstring', ['00', 'deadBEEF'], ['0', 'abc', 'xy']],
		['cfgname', ['lan', 'wan_6', 'A1'], ['lan-1', 'a b', 'ä']],
		['macaddr', ['00:11:22:33:44:55', 'aa:BB:cc:dd:ee:ff'], ['01:00:5e:00:00:01', '00:11:22:33:44', '00-11-22-33-44-55', '0:1:2:3:4:5']],
		['list(macaddr)', ['00:11:22:33:44:55 aa:bb:cc:dd:ee:f0'], ['00:11:22:33:44:55 x']],
		['hostname', ['router', 'corvane.lan', 'a-b.c_d', 'host.', 'x'.repeat(63)], ['-router', 'router-', 'a..b', '1.2.3.4', 'x'.repeat(64), 'a b']],
		['host(0)', ['example.org', '10.0.0.1', '2001:db8::1'], ['10.0.0.1/8', 'bad host']],
		['host(1)', ['example.org', '10.0.0.1'], ['2001:db8::1']],
		['hostport(1)', ['example.org:1701', '10.0.0.1:80'], ['example.org', '[2001:db8::1]:80', 'h:99999']],
		['or(host(1), hostport(1))', ['example.org', 'example.org:1701'], ['example.org:x']],
		['or(hostname, "*")', ['*', 'myhost'], ['**', 'my host']],
		['or(uinteger, string)', ['5', 'main'], []],
		['or("ignore",range(0,255))', ['ignore', '0', '255'], ['256', 'ignored']],
		['ip6hostid', ['eui64', 'random', '::1', '::1:2', '::ffff:ffff:ffff:ffff'], ['1::', '2001:db8::1', 'foo']],
		['wpakey', ['12345678', 'x'.repeat(63), 'a'.repeat(64)], ['1234567', 'x'.repeat(65), 'g'.repeat(64)]],
		['wepkey', ['abcde', 'abcdefghijklm', 's:abcde', '0123456789', '0123456789abcdef0123456789'], ['abcd', 's:abcdef', '01234567890']],
		['ip4addr', ['1.2.3.4', '1.2.3.4/24', '1.2.3.4/255.255.0.0'], ['1.2.3.4/33', '1.2.3.4/255.0.255.0']],
		['ip6addr', ['2001:db8::1', '2001:db8::/64'], ['2001:db8::/129']],
		['string', ['anything at all'], []],
	];
	for (const [expr, good, bad] of table) {
		for (const s of good) assert.strictEqual(v.check(expr, s), true, expr + ' accepts ' + JSON.stringify(s));
		for (const s of bad) assert.strictEqual(v.check(expr, s), false, expr + ' refuses ' + JSON.stringify(s));
	}
	/* a failure names what was expected */
	const val = v.create(null, 'or(uinteger,"auto")', false);
	assert.strictEqual(val.test('x'), false);
	assert.match(val.error, /positive integer value or "auto"/);
	assert.throws(() => v.compile('range(1,'), /Syntax error/);
	assert.throws(() => v.compile('nosuchtype'), /unknown datatype/);
	page.close();
});
