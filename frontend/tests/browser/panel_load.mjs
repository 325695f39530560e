// Browser step of a panel whose view's files do not come (the program restarting or out of
// reach for a moment as the panel opens): the panel says it could not be shown and offers to
// try again, and trying once the files come shows the view.
//
// Called from run.mjs's main() with the running program's address and its helpers.

import { WAIT_MS } from './deadline.mjs';

// What the page logs about the refused files, which is the point of this step.
const EXPECTED_LOGS = [/\[panel\] view failed to load/, /\[panel\] render failed/, /Failed to load resource/, /Failed to fetch dynamically imported module/];

/** The queue panel opened while its view cannot be fetched, then again. Throws with what went wrong. */
export async function checkPanelLoad({ browser, url, watchPage, errors }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	const seen = [];
	await watchPage(page, seen);
	await page.goto(url, { waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');

	// Every file of the bundle the page has not fetched yet, the panel's view among them.
	const refuse = (route) => route.abort('connectionrefused');
	await page.route('**/_app/immutable/**', refuse);
	await tabs.getByRole('button', { name: 'Queue' }).click();
	const failed = page.locator('.docked-panel .panel-failed');
	await failed.waitFor({ timeout: WAIT_MS });
	const said = (await failed.textContent())?.trim() ?? '';
	if (!said.startsWith('Dieser Bereich konnte nicht angezeigt werden.')) throw new Error(`the failed panel says "${said}"`);

	await page.unroute('**/_app/immutable/**', refuse);
	await failed.getByRole('button', { name: 'Erneut versuchen' }).click();
	await page.locator('.docked-panel .queue-panel').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await page.close();
	errors.push(...seen.filter((line) => !EXPECTED_LOGS.some((re) => re.test(line))));
	console.log('browser test: a panel whose view did not load says so, and shows it on a second try');
}
