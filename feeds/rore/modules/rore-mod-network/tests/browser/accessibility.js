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
	} catch (e) {
		if (page) out.failure = 'page: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?'));
		throw e;
	} finally {
		await browser.close();
	}
});
