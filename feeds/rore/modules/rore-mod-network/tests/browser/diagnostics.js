// Drives Debian's chromium through playwright-core over the diagnostics
// page of the sandboxed device: each action run on the host typed into its
// field, as a person would, with the output block's text, the notification
// shown and a screenshot after each. Reports what the person saw as JSON on
// standard output; screenshots go to SHOTS.
//   node diagnostics.js BASE SHOTS PASSWORD RUNS
// RUNS is a JSON list of [name, field, family, host]: the field is the id
// suffix of the text field (ping, route, dns), the family the button's
// (4 or 6).
'use strict';
const { launch, loggedIn, shot, run } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, shots, password, runsJson] = process.argv.slice(2);
const runs = JSON.parse(runsJson);

run(async (out) => {
	const browser = await launch();
	let page;
	try {
		page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/diagnostics', '#diag-ping');
		out.console = page.lines;
		out.title = await page.textContent('#view h2');
		out.buttons = await page.$$eval('.diag-action', (bs) => bs.map((b) => b.textContent));
		await shot(page, shots, 'diagnostics-page', true);
		out.runs = {};
		for (const [name, field, family, host] of runs) {
			await page.evaluate(() => {
				const pre = document.querySelector('.command-output pre');
				pre.textContent = '';
				document.querySelectorAll('.alert-message').forEach((n) => n.remove());
			});
			await page.fill('#diag-' + field, host);
			const btn = page.locator('td:has(#diag-' + field + ') .diag-action[data-family="' + family + '"]');
			const t0 = Date.now();
			await btn.click();
			// the buttons are disabled while the command runs, then the
			// output or a notification shows
			await page.waitForFunction(() => {
				const bs = Array.from(document.querySelectorAll('.diag-action'));
				return bs.every((b) => !b.disabled) &&
					(document.querySelector('.command-output pre').textContent !== '' ||
					 document.querySelector('.alert-message'));
			}, null, { timeout: 90000 });
			const r = { ms: Date.now() - t0 };
			r.output = await page.textContent('.command-output pre');
			r.visible = await page.isVisible('.command-output pre');
			r.elements = await page.$$eval('.command-output pre *', (ns) => ns.length);
			r.notice = await page.evaluate(() => Array.from(document.querySelectorAll('.alert-message')).map((n) => n.textContent).join('\n'));
			out.runs[name] = r;
			await shot(page, shots, 'diagnostics-' + name, true);
		}
		out.xss = await page.evaluate(() => window.__xss);
	} catch (e) {
		if (page) {
			await page.screenshot({ path: shots + '/diagnostics-failed.png' }).catch(() => {});
			out.failure = 'page: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?'));
		}
		throw e;
	} finally {
		await browser.close();
	}
});
