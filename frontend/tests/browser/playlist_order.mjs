// Browser step of the playlist view sorted by a column: "Als Nächstes" from a row's menu puts
// the track right after the playing one in the list shown (and so in the play order), and a
// selection stays on its tracks while the list changes under it.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

/** Throws with what went wrong. */
export async function checkPlaylistOrder({ browser, url, dataDir, watchPage, until, ipc, errors }) {
	const music = join(dataDir, 'playlist-order');
	mkdirSync(music, { recursive: true });
	const titles = ['Echo', 'Alpha', 'Delta', 'Bravo', 'Charlie'];
	const tracks = titles.map((title, i) => {
		const path = join(music, `${title.toLowerCase()}.wav`);
		// Loudness apart, so the statistics keep the files apart.
		writeFileSync(path, toneWav(5, 1, 1500 + 400 * i));
		return { path, title, artist: 'Ordnung', album: 'Folge', duration: 5 };
	});
	const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await ipc(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 1, shuffle: false, repeat: 'none' }) });
	await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	const view = page.locator('.playlist-view');
	await view.locator('.row', { hasText: 'Charlie' }).first().waitFor({ timeout: WAIT_MS });

	const row = (title) => view.locator('.row', { hasText: title }).first();
	const shown = async () => (await view.locator('.row .c-title').allTextContents()).map((t) => t.trim());
	const selected = async () => (await view.locator('.row.selected .c-title').allTextContents()).map((t) => t.trim()).sort();
	await view.locator('.cols .col-title .col-label').click();
	await until('the list sorted by title', async () => {
		const now = await shown();
		return { ok: now.join() === 'Alpha,Bravo,Charlie,Delta,Echo', now };
	});

	await row('Echo').click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Als Nächstes' }).click();
	await until('Echo right after the playing Alpha', async () => {
		const now = await shown();
		return { ok: now.join() === 'Alpha,Echo,Bravo,Charlie,Delta', now };
	});

	// Selected rows moved up by the menu (in the playlist; the sorted list keeps its order)
	// stay selected as the same tracks.
	await row('Charlie').click({ modifiers: ['Control'] });
	await row('Delta').click({ modifiers: ['Control'] });
	await row('Delta').click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Nach oben' }).click();
	await until('the playlist moved', async () => {
		const saved = JSON.parse((await ipc(page, 'load_playlist_state')) ?? '{}');
		const order = (saved.tracks ?? []).map((t) => t.title).join();
		return { ok: order === 'Alpha,Delta,Echo,Charlie,Bravo', order };
	});
	await until('the selection on Charlie and Delta', async () => {
		const now = await selected();
		return { ok: now.join() === 'Charlie,Delta', now };
	});
	await page.close();
	console.log('browser test: a sorted playlist plays "Als Nächstes" next and keeps its selection on its tracks');
}
