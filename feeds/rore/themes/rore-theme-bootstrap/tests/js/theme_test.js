'use strict';
/* The menu renderer over a menu tree as admin/menu serves it, and the login
 * view over the login page's hidden form. */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, until } = require('../../../../../../tests/lib/js/browser.js');

const menu = { children: {
	admin: { title: 'Administration', order: 10, satisfied: true, children: {
		status: { title: 'Status', order: 10, satisfied: true, children: {
			overview: { title: 'Overview', order: 1, satisfied: true },
			routes: { title: 'Routing', order: 3, satisfied: true },
			logs: { title: 'System Log', order: 2, satisfied: true },
		} },
		network: { title: 'Network', order: 30, satisfied: true, children: {
			firewall: { title: 'Firewall', order: 50, satisfied: true, children: {
				zones: { title: 'General Settings', order: 10, satisfied: true },
				forwards: { title: 'Port Forwards', order: 20, satisfied: true },
				custom: { title: 'Custom Rules', order: 50, satisfied: true },
			} },
			switch: { title: 'Switch', order: 20, satisfied: false },
			network: { title: 'Interfaces', order: 10, satisfied: true },
		} },
		system: { title: 'System', order: 20, satisfied: true, children: { system: { title: 'System', satisfied: true } } },
		logout: { title: 'Logout', order: 999, satisfied: true },
		cbus: { satisfied: true },
	} },
} };

test('menus: sections in order, unsatisfied nodes hidden, tabs of the section', async () => {
	let fetched = 0;
	const page = await openPage({ env: { dispatchpath: ['admin', 'network', 'firewall', 'forwards'] }, routes: {
		'/cgi-bin/rore/admin/menu': () => { fetched++; return { status: 200, body: JSON.stringify(menu) }; },
	} });
	const m = await page.L.require('menu-bootstrap');
	await m.ready;
	const d = page.document;
	const top = Array.from(d.querySelectorAll('#topmenu > li > a')).map((a) => a.textContent);
	assert.deepStrictEqual(top, ['Status', 'System', 'Network', 'Logout']);
	const net = Array.from(d.querySelectorAll('#topmenu > li.active .dropdown-menu a')).map((a) => [a.textContent, a.getAttribute('href')]);
	assert.deepStrictEqual(net, [['Interfaces', '/cgi-bin/rore/admin/network/network'], ['Firewall', '/cgi-bin/rore/admin/network/firewall']]);
	assert.deepStrictEqual(Array.from(d.querySelectorAll('#topmenu > li')[0].querySelectorAll('a')).map((a) => a.textContent).slice(1),
		['Overview', 'System Log', 'Routing']);
	const tabs = Array.from(d.querySelectorAll('#tabmenu li')).map((li) => [li.textContent, li.classList.contains('active')]);
	assert.deepStrictEqual(tabs, [['General Settings', false], ['Port Forwards', true], ['Custom Rules', false]]);
	assert.strictEqual(d.getElementById('tabmenu').style.display, '');
	assert.strictEqual(d.getElementById('topmenu').style.display, '');
	/* kept for the browser session, under the session id */
	assert.strictEqual(JSON.parse(page.window.sessionStorage.getItem('menu')).sid, page.env.sessionid);
	assert.strictEqual(fetched, 1);
	page.close();
});

test('login view: the hidden form in a modal, password focused, Enter submits', async () => {
	const html = '<section hidden><form method="post" action="/cgi-bin/rore">' +
		'<input type="text" name="rore_username" value="root"><input type="password" name="rore_password"></form>' +
		'<hr><button class="btn">Login</button></section><div id="view"><span class="spinning">Loading view…</span></div>';
	const page = await openPage({ html, env: { sessionid: undefined, token: undefined } });
	let submitted = 0;
	page.window.HTMLFormElement.prototype.submit = function() { submitted++; };
	await page.L.ui.instantiateView('bootstrap/sysauth');
	const d = page.document;
	const modal = d.querySelector('.modal');
	assert.match(modal.querySelector('h4').textContent, /Authorization Required/);
	assert.ok(modal.querySelector('input[name="rore_password"]'));
	assert.ok(!modal.querySelector('section').hasAttribute('hidden'));
	assert.strictEqual(d.activeElement && d.activeElement.name, 'rore_password');
	d.activeElement.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
	assert.strictEqual(submitted, 1);
	/* the button is held while the login is on its way */
	const btn = modal.querySelector('button');
	assert.ok(btn.disabled && btn.classList.contains('spinning'));
	btn.disabled = false;
	btn.click();
	assert.strictEqual(submitted, 2);
	assert.ok(!d.querySelector('#view .spinning'), 'placeholder replaced');
	page.close();
});
