'use strict';
/*
 * The legacy forms' datatype table on the browser side: every row's browser
 * answer from validation.js (the server's answers are checked by
 * tests/cfb/datatypes_spec.lua over the same table).
 */
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { openPage } = require('../../../../../../tests/lib/js/browser.js');

test('legacy datatype table: the browser answers', async () => {
	const page = await openPage();
	const v = await page.L.require('validation');
	const table = JSON.parse(fs.readFileSync(path.join(__dirname, '../cfb/datatypes.json'), 'utf8'));
	const bad = [];
	for (const [expr, value, , browser] of table.rows) {
		if (browser === null) {
			assert.throws(() => v.compile(expr), /unknown datatype/, expr);
			continue;
		}
		let got;
		try { got = v.check(expr, value); } catch (e) { got = 'throws ' + e.message; }
		if (got !== browser) bad.push(expr + ' ' + JSON.stringify(value) + ': ' + got);
	}
	assert.deepStrictEqual(bad, []);
	page.close();
});
