// Browser step of the playlist view's rows and menus: a playlist file that holds one file
// twice still draws every row; a move in a searched list shows in the rows (and so in the
// order they play in); a row menu keeps its tracks while the next track starts and goes
// with them when Delete takes them out; "▶ Alle" starts a filtered list at its first track,
// not at the playing one shown beside it; the footer's menu of the actions that do not fit
// closes as the row menu does, on a click elsewhere or Escape, never stands beside it, and
// does not offer "Smart" while it runs; and in the playlist's own window the view fills the
// window.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

/** Throws with what went wrong. */
export async function checkPlaylistView({ browser, url, dataDir, watchPage, until, ipc, errors }) {
	const music = join(dataDir, 'playlist-view');
	mkdirSync(music, { recursive: true });
	const artists = { Anna: 'Solo', Bert: 'Duo', Cora: 'Duo', Dora: 'Solo', Emil: 'Duo' };
	const tracks = Object.entries(artists).map(([title, artist], i) => {
		const path = join(music, `${title.toLowerCase()}.wav`);
		// Loudness apart, so the statistics keep the files apart; the first plays on through
		// the checks of the filtered list.
		writeFileSync(path, toneWav(i === 0 ? 120 : 5, 1, 1700 + 300 * i));
		return { path, title, artist, album: 'Ansicht', duration: 5 };
	});
	const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	const view = page.locator('.playlist-view');
	const shown = async () => (await view.locator('.row .c-title').allTextContents()).map((t) => t.trim()).join();
	const row = (title) => view.locator('.row', { hasText: title }).first();
	const open = async (list, want = list.map((t) => t.title).join()) => {
		// With no current track the page marks the first at start, a change it would save over this list.
		await ipc(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks: list, currentIndex: list.length - 1, shuffle: false, repeat: 'none' }) });
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await until(`the playlist ${want}`, async () => {
			const now = await shown();
			return { ok: now === want, now, errors: errors.slice() };
		});
	};

	// Written by an older version or by hand: the same file twice. It stands once, at its
	// first place (twice, Next from the second went back to the first).
	await open([tracks[0], tracks[1], tracks[0]], 'Anna,Bert');
	if (errors.length) throw new Error(`errors with a file twice in the playlist:\n  ${errors.join('\n  ')}`);

	await open(tracks);
	await view.locator('input[type="search"]').fill('duo');
	await until('the search for "duo"', async () => {
		const now = await shown();
		return { ok: now === 'Bert,Cora,Emil', now };
	});
	await row('Cora').click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Nach oben' }).click();
	await until('Cora moved up in the searched list', async () => {
		const now = await shown();
		return { ok: now === 'Cora,Bert,Emil', now };
	});
	await row('Emil').dragTo(row('Cora'));
	await until('Emil dragged above Cora in the searched list', async () => {
		const now = await shown();
		return { ok: now === 'Emil,Cora,Bert', now };
	});
	await until('the moves stored', async () => {
		const saved = JSON.parse((await ipc(page, 'load_playlist_state')) ?? '{}');
		const order = (saved.tracks ?? []).map((t) => t.title).join();
		return { ok: order === 'Anna,Emil,Cora,Bert,Dora', order };
	});
	await view.locator('input[type="search"]').fill('');

	// The row menu of the track clicked to play stays that track's menu when the next one
	// starts; emptied, its selection turned the menu into "0 als Nächstes".
	await row('Cora').click();
	await until('Cora playing', async () => ({ ok: (await view.locator('.row.current', { hasText: 'Cora' }).count()) === 1 }));
	await row('Cora').click({ button: 'right' });
	const labels = async () => (await page.getByRole('menu').locator('.label').allTextContents()).slice(0, 3).join();
	await until('Bert after Cora', async () => ({ ok: (await view.locator('.row.current', { hasText: 'Bert' }).count()) === 1, labels: await labels() }));
	const after = await labels();
	if (after !== 'Abspielen,Als Nächstes,Zur Queue') throw new Error(`the menu of the row played before reads ${after}`);
	await page.keyboard.press('Escape');

	// Delete pressed with the row menu open takes the menu with its tracks, and the focus goes
	// to the row now in their place.
	await row('Emil').click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Nach oben' }).waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Delete');
	// (Played, a file without tags goes by its name.)
	await until('Emil out, the menu closed and Cora focused', async () => {
		const now = (await shown()).toLowerCase();
		const focused = await page.evaluate(() => document.activeElement?.querySelector?.('.c-title')?.textContent?.trim().toLowerCase() ?? null);
		const menus = await page.getByRole('menu').count();
		return { ok: now === 'anna,cora,bert,dora' && menus === 0 && focused === 'cora', now, menus, focused };
	});

	// "▶ Alle" plays the filtered list from its first track: the playing one stands among the
	// rows whatever the filter, and taken as the first it was started over.
	await row('Anna').click();
	await until('Anna playing', async () => ({ ok: (await view.locator('.row.current', { hasText: /anna/i }).count()) === 1 }));
	await row('Dora').click({ button: 'right' });
	await page.getByRole('menuitem', { name: /Bewerten: 5/ }).click();
	await view.getByRole('button', { name: '5★', exact: true }).click();
	await until('the playing Anna and the 5★ Dora listed', async () => {
		const now = (await shown()).toLowerCase();
		return { ok: now === 'anna,dora', now };
	});
	const asked = page.waitForRequest((r) => /^\/ipc\/(play_track|seek)$/.test(new URL(r.url()).pathname), { timeout: WAIT_MS });
	await view.getByRole('button', { name: '▶ Alle' }).click();
	const request = await asked;
	const what = `${new URL(request.url()).pathname} ${request.postData()}`;
	if (!what.startsWith('/ipc/play_track ') || !what.includes('dora.wav')) throw new Error(`"▶ Alle" over the 5★ tracks asked for ${what}`);
	await view.getByRole('button', { name: 'Alle', exact: true }).click();

	// Narrow enough for the footer to put actions behind "Weitere Aktionen".
	await page.setViewportSize({ width: 640, height: 900 });
	const more = view.getByRole('button', { name: 'Weitere Aktionen' });
	await more.waitFor({ timeout: WAIT_MS });
	const menus = page.getByRole('menu');
	const menuCount = async (what, want) => until(what, async () => ({ ok: (await menus.count()) === want, count: await menus.count() }));
	await more.click();
	await menuCount('the footer menu open', 1);
	await view.locator('h2').click();
	await menuCount('the footer menu closed by a click elsewhere', 0);
	await more.click();
	await menuCount('the footer menu open again', 1);
	await row('Anna').focus();
	await page.keyboard.press('Escape');
	await menuCount('the footer menu closed by Escape outside it', 0);
	await more.click();
	await row('Dora').click({ button: 'right' });
	await menuCount('the row menu alone', 1);
	await page.getByRole('menuitem', { name: 'Nach oben' }).waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Escape');

	// "Smart" from that menu: while the playlist is being generated the item is not offered,
	// as the footer's own button is not.
	let answer = () => {};
	await page.route('**/ipc/generate_smart_playlist', (r) => {
		answer = () => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ tracks: [] }) });
	});
	const generating = page.waitForRequest('**/ipc/generate_smart_playlist', { timeout: WAIT_MS });
	await more.click();
	await page.getByRole('menuitem', { name: 'Smart', exact: true }).click();
	await generating;
	await more.click();
	// not offered, and still named: a bare "…" was all a reader heard of it
	const busy = page.getByRole('menuitem', { name: 'Smart', exact: true });
	await busy.waitFor({ timeout: WAIT_MS });
	await until('"Smart" not offered while a smart playlist is being generated', async () => ({ ok: await busy.isDisabled().catch(() => false) }));
	answer();
	await until('"Smart" offered again', async () => ({ ok: await page.getByRole('menuitem', { name: 'Smart', exact: true }).isEnabled().catch(() => false) }));
	await page.keyboard.press('Escape');
	await page.unroute('**/ipc/generate_smart_playlist');
	// The steps after this one start from a quiet engine: Dora, started above, plays on after
	// the page is closed, and the next page's play button would resume her instead of its own
	// first track.
	await ipc(page, 'stop');
	await until('the engine stopped', async () => ({ ok: (await ipc(page, 'get_player_state'))?.is_playing === false }));
	await page.close();

	// The playlist's own window (800 × 600 when opened): the view fills it below the window's
	// header as it is resized, its footer at the bottom edge; a fixed height put the footer
	// with its buttons out of the window.
	const panel = await browser.newPage({ viewport: { width: 800, height: 600 } });
	await watchPage(panel, errors);
	const detached = new URL(url);
	detached.searchParams.set('panel', 'playlist');
	await panel.goto(detached.toString(), { waitUntil: 'load' });
	await panel.locator('.playlist-view .row').first().waitFor({ timeout: WAIT_MS });
	const footEdge = () => panel.evaluate(() => ({ foot: Math.round(document.querySelector('.playlist-view .pl-foot').getBoundingClientRect().bottom), window: innerHeight }));
	for (const [width, height] of [[800, 600], [900, 800], [640, 420]]) {
		await panel.setViewportSize({ width, height });
		await until(`the footer at the bottom of a ${width} × ${height} playlist window`, async () => {
			const at = await footEdge();
			return { ok: at.window === height && Math.abs(at.foot - height) <= 1, ...at };
		});
	}
	await panel.close();
	console.log('browser test: the playlist draws a file held twice, shows moves in a searched list, keeps its row menu on its tracks, starts a filtered list at its first match, closes its footer menu, holds back "Smart" while it runs and fills its own window');
}
