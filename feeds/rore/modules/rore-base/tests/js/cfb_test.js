'use strict';
/* The legacy forms' support in cfb.js over server-rendered markup: widgets
 * from data-ui-widget, dependencies that take fields out of the page and put
 * them back in place, validation refusing a submission, row moves, table
 * updates. */
const test = require('node:test');
const assert = require('node:assert');
const { openPage } = require('../../../../../../tests/lib/js/browser.js');

const html = `<div id="maincontent"><form name="cfb" data-strings='{"label":{"choose":"-- Please choose --","custom":"-- custom --"}}'>
	<div class="cfb-value" data-index="1"><input id="cfbid.network.lan.proto" name="cfbid.network.lan.proto" value="static" data-update="change"></div>
	<div class="cfb-value" data-index="2" data-depends='[{"cfbid.network.lan.proto":"static"}]' id="row-ipaddr">
		<input id="cfbid.network.lan.ipaddr" name="cfbid.network.lan.ipaddr" value="10.0.0.1" data-type="ip4addr(&quot;nomask&quot;)" data-optional="true"></div>
	<div class="cfb-value" data-index="3" data-depends='[{"cfbid.network.lan.proto":"static","!reverse":true}]' id="row-hostname">
		<input id="cfbid.network.lan.hostname" name="cfbid.network.lan.hostname" value=""></div>
	<div class="cfb-value" data-index="4"><div data-ui-widget='["Checkbox","1",{"id":"cfbid.network.lan.auto","name":"cfbid.network.lan.auto","hiddenname":"cfb.hidden.network.lan.auto"}]'></div></div>
	<div class="cfb-value" data-index="5"><div data-ui-widget='["Dropdown","b",{"a":"A","b":"B"},{"id":"cfbid.network.lan.mode","name":"cfbid.network.lan.mode"}]'></div></div>
	<table id="order"><tr class="cfb-section-table-row" id="cfb-network-one"><td><button id="up2">up</button></td></tr>
		<tr class="cfb-section-table-row" id="cfb-network-two"><td><button id="up">up</button></td></tr></table>
	<input type="hidden" id="store" name="cfb.sts.network.x" value="">
</form></div>
<table id="leases"><tr class="tr table-titles"><th class="th">Host</th><th class="th">Address</th></tr></table><div id="view"></div>`;

test('widgets, dependencies, validation, row order and table updates', async () => {
	const page = await openPage({ html });
	const w = page.window, d = page.document;
	await until(() => !d.querySelector('[data-ui-widget]'));
	assert.ok(d.querySelector('input[type="checkbox"][id="cfbid.network.lan.auto"]'), 'checkbox widget built');
	assert.ok(d.querySelector('input[type="hidden"][name="cfb.hidden.network.lan.auto"]'));
	assert.strictEqual(d.querySelector('.cfb-dropdown li[selected]').getAttribute('data-value'), 'b');
	/* static: the address row is in the page, the hostname row is not */
	assert.ok(d.getElementById('row-ipaddr'));
	assert.strictEqual(d.getElementById('row-hostname'), null);
	const proto = d.getElementById('cfbid.network.lan.proto');
	proto.value = 'dhcp';
	proto.dispatchEvent(new w.Event('change'));
	assert.strictEqual(d.getElementById('row-ipaddr'), null, 'taken out of the page');
	assert.ok(d.getElementById('row-hostname'));
	proto.value = 'static';
	proto.dispatchEvent(new w.Event('change'));
	const rows = Array.from(d.querySelectorAll('form > .cfb-value')).map((r) => r.getAttribute('data-index'));
	assert.deepStrictEqual(rows, ['1', '2', '4', '5'], 'put back in its place');

	/* an invalid field refuses the submission, except for adding a section */
	const ip = d.getElementById('cfbid.network.lan.ipaddr');
	ip.value = '10.0.0.300';
	ip.dispatchEvent(new w.Event('keyup'));
	let alerted = null;
	w.alert = (m) => { alerted = m; };
	const form = d.querySelector('form');
	assert.strictEqual(w.cfb_validate_form(form, 'Some fields are invalid, cannot save values!'), false);
	assert.strictEqual(alerted, 'Some fields are invalid, cannot save values!');
	form.cfb_state = 'add-section';
	assert.strictEqual(w.cfb_validate_form(form, 'x'), true);

	w.cfb_row_swap(d.getElementById('up'), true, 'store');
	assert.strictEqual(d.getElementById('store').value, 'two one');

	w.cfb_update_table('#leases', [['pc', '192.168.1.10'], ['tv', '192.168.1.11']], 'none');
	assert.deepStrictEqual(Array.from(d.querySelectorAll('#leases td')).map((t) => t.textContent), ['pc', '192.168.1.10', 'tv', '192.168.1.11']);
	assert.strictEqual(d.querySelector('#leases td').getAttribute('data-title'), 'Host');
	w.cfb_update_table('#leases', [], 'No leases');
	assert.strictEqual(d.querySelector('#leases tr.placeholder').textContent, 'No leases');
	page.close();
});

async function until(cond, ms = 3000) {
	const end = Date.now() + ms;
	while (!cond()) {
		if (Date.now() > end) throw new Error('timeout');
		await new Promise((r) => setTimeout(r, 10));
	}
}
