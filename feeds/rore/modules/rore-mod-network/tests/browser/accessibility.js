// Runs axe-core in Debian's chromium (through playwright-core) over each
// network page of the sandboxed device, once it has rendered. Reports each
// page's violations (rule, impact, the elements' selectors) as JSON on
// standard output; a screenshot of each page goes to SHOTS.
//   node accessibility.js BASE SHOTS PASSWORD PAGE...
'use strict';
const { launch, loggedIn, shot, run } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, shots, password, ...pages] = process.argv.slice(2);
const axe = (process.env.AXE_CORE || '/usr/lib/node_modules/axe-core') + '/axe.min.js';

run(async (out) => {
	const browser = await launch();
	let page;
	try {
		page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/' + pages[0], '#view .cfb-map');
		out.console = page.lines;
		out.pages = {};
		for (const name of pages) {
			await page.goto(base + '/cgi-bin/rore/admin/network/' + name);
			await page.waitForSelector('#view .cfb-map, #view .alert-message');
			// the page's polls and late sections settle
			await page.waitForLoadState('networkidle').catch(() => {});
			await page.addScriptTag({ path: axe });
			const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
			out.pages[name] = {
				title: await page.textContent('#view h2').catch(() => ''),
				violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
					nodes: v.nodes.map((n) => n.target.join(' ')) }))
			};
			await shot(page, shots, 'axe-' + name, true);
		}
		// the editors of the interfaces page, each tab of theirs shown
		out.dialogs = {};
		for (const [name, edit] of [['interface-editor', 'tr[data-sid="lan"] .cfb-button-edit'],
			['device-editor', '#cfb-network-device tr[data-sid] .cfb-button-edit']]) {
			await page.goto(base + '/cgi-bin/rore/admin/network/network');
			await page.waitForSelector('tr[data-sid="lan"] .ifacebox');
			await page.click(edit);
			await page.waitForSelector('#modal_overlay .modal .cfb-section');
			await page.addScriptTag({ path: axe });
			const found = {};
			const tabs = await page.$$('#modal_overlay .modal .cfb-tabmenu li a');
			for (let i = 0; i <= tabs.length; i++) {
				if (i > 0) await tabs[i - 1].click();
				const r = await page.evaluate(() => window.axe.run('#modal_overlay .modal', { resultTypes: ['violations'] }));
				r.violations.forEach((v) => {
					const f = found[v.id] = found[v.id] || { id: v.id, impact: v.impact, help: v.help, nodes: [] };
					v.nodes.forEach((n) => { const t = n.target.join(' '); if (f.nodes.indexOf(t) < 0) f.nodes.push(t); });
				});
			}
			out.dialogs[name] = { tabs: tabs.length, violations: Object.values(found) };
			await shot(page, shots, 'axe-' + name);
		}
	} catch (e) {
		if (page) out.failure = 'page: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?'));
		throw e;
	} finally {
		await browser.close();
	}
});
