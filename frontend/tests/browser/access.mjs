// Keyboard and screen-reader access of the main views: axe-core (the page's own copy, injected)
// finds no serious or critical fault in any main view, in every theme (the full rule set in
// the default theme, the contrast rules in each other one, as only colours differ between
// themes). By keyboard alone a playlist track is reached with Tab and played with Enter, and
// a dialog takes the focus, keeps it inside while Tab goes round, and gives it back on Escape.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { PANELS } from './looks.mjs';
import { WAIT_MS } from './deadline.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Every theme the front end offers, read from its own list.
const THEMES = [...readFileSync(new URL('../../src/lib/settings/appearance.ts', import.meta.url), 'utf8').matchAll(/\{ id: '([a-z-]+)', label:/g)].map((m) => m[1]);
const SERIOUS = new Set(['serious', 'critical']);

/** The serious and critical violations in the page, one line per rule with its first nodes. */
async function axeFaults(page, rules) {
	if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
	const found = await page.evaluate(async (only) => {
		const options = { resultTypes: ['violations'] };
		if (only) options.runOnly = { type: 'rule', values: only };
		const r = await window.axe.run(document, options);
		return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}${n.any[0]?.message ? ` (${n.any[0].message})` : ''}`) }));
	}, rules ?? null);
	return found.filter((v) => SERIOUS.has(v.impact)).map((v) => `${v.id} ×${v.nodes.length}: ${v.nodes.slice(0, 3).join('; ')}`);
}

async function setTheme(page, theme) {
	await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** Every view the step looks at, each opened by `open` and left again by `close`. */
function views(page) {
	const tabs = page.locator('.tab-bar');
	const list = [
		['player and playlist', async () => {}, async () => {}],
		...PANELS.map(([id, label, selector]) => [
			`the ${id} panel`,
			async () => {
				await tabs.getByRole('button', { name: label, exact: true }).click();
				await page.locator(selector).first().waitFor({ timeout: WAIT_MS });
				await page.waitForLoadState('networkidle');
			},
			async () => {
				await tabs.getByRole('button', { name: label, exact: true }).click();
				await page.locator(selector).first().waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		]),
		[
			'the theme picker',
			async () => {
				await page.locator('.player-window .title-bar').getByRole('button', { name: 'Themes' }).click();
				await page.locator('[aria-modal="true"]').first().waitFor({ timeout: WAIT_MS });
			},
			async () => {
				await page.keyboard.press('Escape');
				await page.locator('[aria-modal="true"]').first().waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		],
		[
			'the rule editor',
			async () => {
				await page.locator('.playlist-view').getByRole('button', { name: 'Regeln' }).click();
				await page.getByTestId('smart-playlist-editor').waitFor({ timeout: WAIT_MS });
			},
			async () => {
				await page.keyboard.press('Escape');
				await page.getByTestId('smart-playlist-editor').waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		]
	];
	return list;
}

/** The keyboard's way through the playlist and a dialog. */
async function checkKeyboard(page, faults) {
	// Tab from the page's start reaches a playlist row; Enter on it plays that track.
	await page.locator('body').focus();
	await page.evaluate(() => document.activeElement?.blur());
	let reached = false;
	for (let i = 0; i < 120 && !reached; i++) {
		await page.keyboard.press('Tab');
		reached = await page.evaluate(() => document.activeElement?.matches('.playlist-view .rows [role="row"]') ?? false);
	}
	if (!reached) faults.push('no playlist row is reached with Tab');
	else {
		await page.keyboard.press('ArrowDown');
		const index = await page.evaluate(() => document.activeElement?.matches('.playlist-view .rows [role="row"]') ? Number(document.activeElement.dataset.index) : -1);
		if (index < 0) faults.push('ArrowDown leaves the playlist rows');
		await page.keyboard.press('Enter');
		await page
			.waitForFunction((i) => document.querySelector(`.playlist-view .row[data-index="${i}"]`)?.classList.contains('current'), index, { timeout: WAIT_MS })
			.catch(() => faults.push(`Enter on playlist row ${index} did not make it the current track`));
	}

	// The theme picker takes the focus, keeps it through a round of Tab, and returns it.
	const opener = page.locator('.player-window .title-bar').getByRole('button', { name: 'Themes' });
	await opener.focus();
	await page.keyboard.press('Enter');
	const dialog = page.locator('[aria-modal="true"]').first();
	await dialog.waitFor({ timeout: WAIT_MS });
	await page.waitForFunction(() => document.querySelector('[aria-modal="true"]')?.contains(document.activeElement), null, { timeout: WAIT_MS }).catch(() => faults.push('the theme picker does not take the focus'));
	for (let i = 0; i < 30; i++) {
		await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
		if (!(await dialog.evaluate((d) => d.contains(document.activeElement)))) {
			faults.push(`Tab ${i + 1} left the theme picker for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
			break;
		}
	}
	await page.keyboard.press('Escape');
	await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
	if (!(await opener.evaluate((b) => b === document.activeElement))) faults.push('closing the theme picker does not give the focus back to "Themes"');
}

/** Runs axe over the views in every theme, and the keyboard checks; throws with every fault found. */
export async function checkAccess({ browser, url, watchPage, errors }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.route('**/ipc/search_radio_stations', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
	const faults = [];
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view .rows [role="row"]').first().waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		for (const [view, open, close] of views(page)) {
			await open();
			for (const theme of THEMES) {
				await setTheme(page, theme);
				for (const f of await axeFaults(page, theme === 'tunecrest' ? null : ['color-contrast'])) faults.push(`${view}, ${theme}: ${f}`);
			}
			await setTheme(page, 'tunecrest');
			await close();
		}
		await checkKeyboard(page, faults);
	} finally {
		await page.close();
	}
	if (faults.length) throw new Error(`access faults:\n  ${faults.join('\n  ')}`);
	console.log(`browser test: no serious or critical axe fault in ${views(page).length} views in ${THEMES.length} themes; playlist and theme picker by keyboard`);
}
