// Browser step of the tags dialog across a track change: opened on the playing track, it
// follows the next one when that starts — its title line and its tags are the new file's,
// so nothing typed there lands on the file that has stopped.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

/** The tags dialog open while one track ends and the next starts. Throws with what went wrong. */
export async function checkTagsFollowTrack({ browser, url, dataDir, watchPage, until, ipc, errors }) {
	const music = join(dataDir, 'tags-follow');
	mkdirSync(music, { recursive: true });
	const short = join(music, 'kurz.wav');
	const long = join(music, 'lang.wav');
	// Loudness apart, so the statistics keep the two files apart.
	writeFileSync(short, toneWav(12, 1, 2500));
	writeFileSync(long, toneWav(30, 1, 3500));
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	const tracks = [
		{ path: short, title: 'Kurzer Ton', artist: 'Testband', album: 'Folge', duration: 12 },
		{ path: long, title: 'Langer Ton', artist: 'Testband', album: 'Folge', duration: 30 }
	];
	await ipc(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await ipc(page, 'add_track_tag', { path: short, tag: 'eins' });
	await ipc(page, 'add_track_tag', { path: long, tag: 'zwei' });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await page.locator('.playlist-view .row', { hasText: 'Kurzer Ton' }).first().waitFor({ timeout: WAIT_MS });

	const player = page.locator('.player-window');
	const started = Date.now();
	await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
	await until('the short tone playing', async () => ({ ok: (await player.getByRole('button', { name: 'Pause', exact: true }).count()) === 1 }));
	await player.getByRole('button', { name: 'Tags bearbeiten' }).click();
	const editor = page.getByTestId('tags-editor');
	const shown = async () => ({
		text: ((await editor.textContent()) ?? '').replace(/\s+/g, ' '),
		chips: (await editor.locator('.chip.own').allTextContents()).map((t) => t.replace('×', '').trim()).sort().join()
	});
	await until("the short tone's tags", async () => {
		const s = await shown();
		return { ok: /Tags: (Kurzer Ton|kurz)\b/.test(s.text) && s.chips === 'eins', ...s, at: Date.now() - started };
	}, 10000);
	// The short tone ends with the dialog still open, and the long one starts.
	await until("the long tone's title and tags in the open dialog", async () => {
		const s = await shown();
		return { ok: /Tags: (Langer Ton|lang)\b/.test(s.text) && s.chips === 'zwei', ...s };
	}, 20000);
	const input = editor.getByRole('combobox', { name: /Neues Tag/ });
	await input.fill('drei');
	await input.press('Enter');
	const tagsOf = async (path) => ((await ipc(page, 'list_track_tags', { path })) ?? []).slice().sort().join();
	await until('the typed tag on the playing file only', async () => {
		const now = { short: await tagsOf(short), long: await tagsOf(long) };
		return { ok: now.short === 'eins' && now.long === 'drei,zwei', ...now };
	});
	await editor.locator('footer').getByRole('button', { name: 'Schließen' }).click();
	await editor.waitFor({ state: 'detached', timeout: WAIT_MS });
	await player.getByRole('button', { name: 'Stopp', exact: true }).click();
	await page.close();
	console.log('browser test: the tags dialog follows the next track while open');
}
