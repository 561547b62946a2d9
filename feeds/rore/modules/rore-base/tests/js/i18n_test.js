'use strict';
/*
 * The browser's translation keys against the server's: a catalog built by
 * po2rmo from texts with contexts, odd whitespace, non-ASCII and plural
 * forms is dumped by the native catalog reader (as the translations
 * endpoint serves it), and `_` / `N_` in the page must find every entry;
 * `sfh` must equal the reader's raw hash.
 */
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { openPage } = require('../../../../../../tests/lib/js/browser.js');

const root = process.env.VANE_ROOT;
const po2rmo = process.env.PO2RMO;
const skip = (!root || !po2rmo) ? 'needs VANE_ROOT and PO2RMO (run through ctest)' : false;

/* [context or null, message, translation] */
const singles = [
	[null, 'Save', 'Speichern'],
	['Menu', 'Save', 'Sichern'],
	[null, '  Save  now\t', 'Jetzt speichern'],
	['  Ctx ', 'a\n\nb', 'a-b'],
	[null, 'Tom & Jerry', 'Tom und Jerry'],
	[null, 'Continue »', 'Weiter »'],
	[null, '简体中文 (Chinese Simplified)', 'Chinesisch'],
	[null, 'Emoji 😀 beyond the BMP', 'Emoji'],
	['Wireless', '802.11w Management Frame Protection', 'MFP'],
	[null, 'Option "%s" must not be empty.', 'Option „%s" darf nicht leer sein.'],
	[null, 'abc', 'three'],
	[null, 'abcd', 'four'],
	[null, 'abcde', 'five'],
	[null, 'Tab\vand\fform\rfeed', 'mixed'],
	[null, '<abbr title="Dynamic Host Configuration Protocol">DHCP</abbr> server', 'DHCP-Server'],
];

/* [context or null, singular, plural, [forms]] with three forms */
const plurals = [
	[null, '%d file', '%d files', ['%d Datei', '%d Dateien', '%d Dateien (viele)']],
	['Interfaces', 'Interface has %d pending change', 'Interface has %d pending changes', ['eine', 'wenige', 'viele']],
];

const pluralForms = 'nplurals=3; plural=n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2;';

function poString(s) {
	return '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\t/g, '\\t')
		.replace(/\r/g, '\\r').replace(/\v/g, '\\v').replace(/\f/g, '\\f') + '"';
}

function lua(script, args) {
	const env = Object.assign({}, process.env, { LUA_CPATH: root + '/usr/lib/lua/?.so;;' });
	/* a sanitized module needs its runtimes loaded first (as run-busted does) */
	if (process.env.VANE_SANITIZE_RUNTIMES) {
		env.LD_PRELOAD = process.env.VANE_SANITIZE_RUNTIMES + (env.LD_PRELOAD ? ' ' + env.LD_PRELOAD : '');
		env.ASAN_OPTIONS = (env.ASAN_OPTIONS ? env.ASAN_OPTIONS + ':' : '') + 'detect_leaks=0';
	}
	return execFileSync('lua5.1', ['-'].concat(args || []), { input: script, env, encoding: 'utf8' });
}

/* The catalog as the translations endpoint serves it: key to text. */
function dumpCatalog(dir) {
	const out = lua(`
		local p = require "rore.template.parser"
		assert(p.load_catalog("xx", arg[1]), "catalog not loaded")
		assert(p.change_catalog("xx"))
		p.get_translations(function(k, v)
			io.write(k, "\\t", (v:gsub(".", function(c) return string.format("%02x", c:byte()) end)), "\\n")
		end)`, [dir]);
	const tr = {};
	out.split('\n').filter(Boolean).forEach((line) => {
		const [k, hex] = line.split('\t');
		tr[k] = Buffer.from(hex, 'hex').toString('utf8');
	});
	return tr;
}

test('browser keys equal the server catalog keys', { skip }, async () => {
	const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bfw-i18n-'));
	try {
		let po = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Plural-Forms: ' + pluralForms + '\\n"\n\n';
		for (const [ctx, msg, tr] of singles)
			po += (ctx != null ? 'msgctxt ' + poString(ctx) + '\n' : '') + 'msgid ' + poString(msg) + '\nmsgstr ' + poString(tr) + '\n\n';
		for (const [ctx, sg, pl, forms] of plurals)
			po += (ctx != null ? 'msgctxt ' + poString(ctx) + '\n' : '') + 'msgid ' + poString(sg) + '\nmsgid_plural ' + poString(pl) + '\n' +
				forms.map((f, i) => 'msgstr[' + i + '] ' + poString(f)).join('\n') + '\n\n';
		fs.writeFileSync(path.join(dir, 'base.xx.po'), po);
		execFileSync(po2rmo, [path.join(dir, 'base.xx.po'), path.join(dir, 'base.xx.rmo')]);
		const tr = dumpCatalog(dir);
		assert.ok(Object.keys(tr).length >= singles.length + 6, 'catalog holds every entry');

		const page = await openPage({ translations: tr });
		const w = page.window;
		for (const [ctx, msg, want] of singles)
			assert.strictEqual(ctx == null ? w._(msg) : w._(msg, ctx), want, JSON.stringify([ctx, msg]));
		/* untranslated texts come back unchanged */
		assert.strictEqual(w._('Not in the catalog'), 'Not in the catalog');
		assert.strictEqual(w._('Save', 'Other context'), 'Save');

		/* plural index from the catalog's formula, compared with the server */
		for (const [ctx, sg, pl] of plurals) {
			for (let n = 0; n <= 30; n++) {
				const js = ctx == null ? w.N_(n, sg, pl) : w.N_(n, sg, pl, ctx);
				const server = lua(`
					local p = require "rore.template.parser"
					p.load_catalog("xx", arg[1]); p.change_catalog("xx")
					local ctx = arg[5] ~= "" and arg[5] or nil
					io.write((p.ntranslate(tonumber(arg[2]), arg[3], arg[4], ctx)))`, [dir, String(n), sg, pl, ctx || '']);
				assert.strictEqual(js, server, 'n=' + n + ' ' + sg);
			}
		}
		page.close();
	} finally {
		fs.rmSync(dir, { recursive: true, force: true });
	}
});

test('sfh equals the native hash of the raw bytes', { skip }, async () => {
	const page = await openPage();
	const texts = ['', 'a', 'ab', 'abc', 'abcd', 'abcde', '\u00ff\u00fe', 'Ä', '简体中文', '😀', 'x😀y', '\u0080\u0081\u0082',
		'A somewhat longer text with several words in it, to cover many groups of four bytes.'];
	for (let i = 0; i < 40; i++) {
		let s = '';
		const n = (i * 7) % 23;
		for (let j = 0; j < n; j++) s += String.fromCodePoint([0x41, 0xe9, 0x4e2d, 0x1f600, 0x7f, 0x80][(i + j * 3) % 6] + j);
		texts.push(s);
	}
	const native = lua(`
		local p = require "rore.template.parser"
		for i = 1, #arg do
			local f = io.open(arg[i], "rb"); local s = f:read("*a"); f:close()
			io.write(string.format("%08x", p.hash(s) % 4294967296), "\\n")
		end`, texts.map((t, i) => {
		const f = path.join(os.tmpdir(), 'bfw-sfh-' + process.pid + '-' + i);
		fs.writeFileSync(f, Buffer.from(t, 'utf8'));
		return f;
	})).split('\n');
	texts.forEach((t, i) => {
		fs.rmSync(path.join(os.tmpdir(), 'bfw-sfh-' + process.pid + '-' + i), { force: true });
		assert.strictEqual(page.window.sfh(t) || '00000000', native[i], JSON.stringify(t));
	});
	assert.strictEqual(page.window.sfh('abc'), 'd2be198a');
	assert.strictEqual(page.window.sfh(''), null);
	page.close();
});
