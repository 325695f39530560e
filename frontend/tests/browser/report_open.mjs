// Browser step of the listening report in browser mode: "Bericht" writes a report, and
// "Öffnen" opens it in a new tab that the bridge serves. The tab shows the page with its
// charts, cannot read the front end's storage (where the token lives), and the same page
// asked for without the token is refused.
//
// Called from run.mjs's main() with the running program's address and its helpers.

import { WAIT_MS } from './deadline.mjs';

/** The report written and opened from the statistics panel. Throws with what went wrong. */
export async function checkReportOpen({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.locator('.tab-bar').getByRole('button', { name: 'Statistik' }).click();
	const panel = page.locator('.stats-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	await panel.getByRole('button', { name: 'Bericht', exact: true }).click();
	const open = panel.getByRole('button', { name: 'Öffnen', exact: true });
	await until('the written report offered', async () => ({ ok: (await open.count()) === 1 }));
	// A screen reader hears that it is done: the panel's message is a status.
	await until('the status telling the report done', async () => {
		const status = await panel.locator('.message[role="status"]').textContent().catch(() => null);
		return { ok: status === '✓ Bericht fertig.', status };
	});

	const [tab] = await Promise.all([page.waitForEvent('popup', { timeout: WAIT_MS }), open.click()]);
	await tab.waitForLoadState('load');
	const address = new URL(tab.url());
	if (!/^\/reports\/mavelin-report-[^/]+\.html$/.test(address.pathname) || !address.searchParams.get('token'))
		throw new Error(`the report opened at ${tab.url()}`);
	const shown = await tab.evaluate(() => {
		let storage;
		try {
			window.sessionStorage.getItem('mavelin_ipc_token');
			storage = 'readable';
		} catch {
			storage = 'refused';
		}
		return { storage, chart: typeof window.Chart, sections: document.querySelectorAll('section').length };
	});
	if (shown.storage !== 'refused') throw new Error(`the report tab can read the front end's storage: ${JSON.stringify(shown)}`);
	if (shown.chart === 'undefined' || shown.sections === 0) throw new Error(`the report tab shows no report: ${JSON.stringify(shown)}`);

	const bare = await page.request.get(`${address.origin}${address.pathname}`);
	if (bare.status() !== 401) throw new Error(`the report without the token answered ${bare.status()}`);
	await tab.close();
	await page.close();
	console.log(`browser test: report opened in a tab of its own at ${address.pathname} (${shown.sections} sections)`);
}
