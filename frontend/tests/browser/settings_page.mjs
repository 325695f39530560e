// Opening the program's settings at one section, as several browser steps do on a page of
// their own (after routing some of its commands to answers of their own).
import { WAIT_MS } from './deadline.mjs';

/** Loads the program at `url` in `page`, waits for its frame to settle, and opens the settings at the section button named `section`. Returns the settings panel. */
export async function openSettingsAt(page, url, section) {
	await page.goto(url, { waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await tabs.getByRole('button', { name: 'Einstellungen' }).click();
	const panel = page.locator('.settings-panel');
	await panel.getByRole('button', { name: section, exact: true }).click();
	return panel;
}
