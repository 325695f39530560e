// Browser step of the sleep timer: a page that never opened its settings (where the timer
// is shown) plays a tone, the timer runs out, and the page shows the pause the engine made:
// its play button offers to resume, and that resumes the same track.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

/** Throws with what went wrong. */
export async function checkSleepTimer({ browser, url, dataDir, watchPage, until, ipc, errors }) {
	const music = join(dataDir, 'sleep-timer');
	mkdirSync(music, { recursive: true });
	const tone = join(music, 'einschlafen.wav');
	writeFileSync(tone, toneWav(60, 1, 2400));

	const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
	const page = await context.newPage();
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	const tracks = [{ path: tone, title: 'Einschlafen', artist: 'Testband', album: 'Nachts', duration: 60 }];
	await ipc(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await page.locator('.playlist-view .row', { hasText: 'Einschlafen' }).first().waitFor({ timeout: WAIT_MS });

	const player = page.locator('.player-window');
	const button = (name) => player.getByRole('button', { name, exact: true });
	await button('Wiedergabe').click();
	await until('the tone playing', async () => ({ ok: (await button('Pause').count()) === 1 }));
	if ((await page.locator('.settings-panel').count()) !== 0) throw new Error('the settings, which show the timer, are open already');
	// A timer of 1.2 seconds, as another window would set it.
	await ipc(page, 'sleep_timer_start', { minutes: 0.02 });
	await until('the engine paused by the timer', async () => {
		const s = await ipc(page, 'get_player_state');
		return { ok: s.is_playing === false && s.current_track?.path === tone, s };
	});
	await until('the page showing the pause', async () => ({ ok: (await button('Wiedergabe').count()) === 1 }));
	await button('Wiedergabe').click();
	await until('the same tone playing again', async () => {
		const s = await ipc(page, 'get_player_state');
		return { ok: s.is_playing === true && s.current_track?.path === tone && (await button('Pause').count()) === 1, s };
	});
	await button('Pause').click();
	await page.waitForLoadState('networkidle');
	await context.close();
	console.log('browser test: the sleep timer pauses a page that never opened its settings');
}
