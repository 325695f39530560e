// Browser step of two tabs on one program: one of them plays and records, the other says
// so and can take over; a track played to its end leaves one play session, and the next
// track its end starts one more, not one per tab; a play goes on across a reload of the
// tab that plays, as one play. Then the program restarts itself: both tabs say that the program is gone and come
// back by themselves at the same address.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

const FOLLOWER = 'Der Player läuft in einer anderen Seite.';
const LOST = 'Verbindung zum Programm getrennt';

function sessionsOf(dataDir, path) {
	const sql = `SELECT count(*) || '/' || count(ended_at) FROM play_sessions WHERE path = '${path.replaceAll("'", "''")}'`;
	const r = spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), sql], { encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
	const [rows, ended] = r.stdout.trim().split('/').map(Number);
	return { rows, ended };
}

/** The newest play of `path`: seconds heard, and whether it was skipped or completed. */
function lastPlayOf(dataDir, path) {
	const sql = `SELECT played_duration || '/' || was_skipped || '/' || was_completed FROM play_sessions WHERE path = '${path.replaceAll("'", "''")}' ORDER BY id DESC LIMIT 1`;
	const r = spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), sql], { encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
	const [played, skipped, completed] = r.stdout.trim().split('/').map(Number);
	return { played, skipped, completed };
}

/** Throws with what went wrong. */
export async function checkOnePlayer({ browser, url, dataDir, watchPage, until, ipc, errors }) {
	const music = join(dataDir, 'one-player');
	mkdirSync(music, { recursive: true });
	const tone = join(music, 'einmal.wav');
	const next = join(music, 'danach.wav');
	// Loudness apart, so the statistics keep the two files apart.
	writeFileSync(tone, toneWav(4, 1, 2900));
	// Long enough for a reload in the middle of it.
	writeFileSync(next, toneWav(8, 1, 3900));

	// Two tabs of one browser: they share the origin's storage and the window channel.
	const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
	const first = await context.newPage();
	await watchPage(first, errors);
	await first.goto(url, { waitUntil: 'load' });
	await first.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	const tracks = [
		{ path: tone, title: 'Einmal', artist: 'Testband', album: 'Zwei Tabs', duration: 4 },
		{ path: next, title: 'Danach', artist: 'Testband', album: 'Zwei Tabs', duration: 8 }
	];
	await ipc(first, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await ipc(first, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await first.waitForLoadState('networkidle');
	await first.reload({ waitUntil: 'load' });
	await first.locator('.playlist-view .row', { hasText: 'Einmal' }).first().waitFor({ timeout: WAIT_MS });

	const second = await context.newPage();
	await watchPage(second, errors);
	await second.goto(url, { waitUntil: 'load' });
	await second.locator('.playlist-view .row', { hasText: 'Einmal' }).first().waitFor({ timeout: WAIT_MS });
	// Whichever loaded first plays; the other says where the player is.
	await second.getByText(FOLLOWER).waitFor({ timeout: WAIT_MS });
	if ((await first.getByText(FOLLOWER).count()) !== 0) throw new Error('both tabs say the player is elsewhere');

	const player = first.locator('.player-window');
	await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
	await until('the first tone playing in the first tab', async () => ({ ok: (await player.getByRole('button', { name: 'Pause', exact: true }).count()) === 1 }));
	// The first tone's end starts the second; the playlist ends with it.
	await until('both tones played to their ends and their sessions closed', async () => {
		const s = [sessionsOf(dataDir, tone), sessionsOf(dataDir, next)];
		const stopped = (await player.getByRole('button', { name: 'Wiedergabe', exact: true }).count()) === 1;
		return { ok: s[0].ended >= 1 && s[1].ended >= 1 && stopped, s };
	}, 40000);
	// Every tab has handled the ends by the time both are quiet.
	await Promise.all([first.waitForLoadState('networkidle'), second.waitForLoadState('networkidle')]);
	for (const path of [tone, next]) {
		const after = sessionsOf(dataDir, path);
		if (after.rows !== 1 || after.ended !== 1) throw new Error(`${path}: ${after.rows} sessions (${after.ended} closed), not one`);
	}

	// The second tab takes over; the first now says the player is elsewhere.
	await second.getByRole('button', { name: 'Hier übernehmen' }).click();
	await first.getByText(FOLLOWER).waitFor({ timeout: WAIT_MS });
	await second.getByText(FOLLOWER).waitFor({ state: 'detached', timeout: WAIT_MS });

	// The player tab reloads in the middle of a track: the engine plays on, and the play stays
	// one, heard to its end, whichever tab plays next.
	await second.locator('.playlist-view .row', { hasText: 'Danach' }).first().dblclick();
	await until('the long tone playing with its play recorded', async () => {
		const s = sessionsOf(dataDir, next);
		return { ok: s.rows === 2 && s.ended === 1, s };
	});
	await second.reload({ waitUntil: 'load' });
	await until('the long tone played to its end and its one play closed', async () => {
		const s = sessionsOf(dataDir, next);
		return { ok: s.ended === s.rows && s.rows >= 2, s };
	}, 30000);
	await Promise.all([first.waitForLoadState('networkidle'), second.waitForLoadState('networkidle')]);
	const across = sessionsOf(dataDir, next);
	const heard = lastPlayOf(dataDir, next);
	if (across.rows !== 2 || heard.played < 6 || heard.skipped !== 0 || heard.completed !== 1)
		throw new Error(`a play across a reload: ${across.rows} sessions, the last ${JSON.stringify(heard)}`);

	// The program restarts itself: the tabs say it is gone, and return without a reload.
	// (The notice may be up for a moment only: each tab notes that it was shown.)
	const mark = errors.length;
	for (const page of [first, second])
		await page.evaluate((text) => {
			window.__lostShown = false;
			new MutationObserver(() => {
				if (document.body.innerText.includes(text)) window.__lostShown = true;
			}).observe(document.body, { subtree: true, childList: true, characterData: true });
		}, LOST);
	await first.evaluate(() => {
		void fetch('/ipc/restart_app', {
			method: 'POST',
			headers: { Authorization: `Bearer ${sessionStorage.getItem('mavelin_ipc_token')}`, 'Content-Type': 'application/json' },
			body: '{}'
		}).catch(() => {});
	});
	await until('both tabs having shown the lost program', async () => {
		const shown = [await first.evaluate(() => window.__lostShown), await second.evaluate(() => window.__lostShown)];
		return { ok: shown[0] && shown[1], shown };
	}, 20000);
	await until('both tabs back with the program', async () => {
		const shown = [await first.getByText(LOST).count(), await second.getByText(LOST).count()];
		const origin = await ipc(first, 'get_db_origin').catch(() => null);
		return { ok: shown[0] === 0 && shown[1] === 0 && origin !== null, shown };
	}, 30000);
	// While the program was away the tabs' calls and socket attempts failed, as they should.
	const away = /WebSocket connection to .* failed|Programm nicht erreichbar|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to load resource: net::/;
	errors.splice(mark, errors.length - mark, ...errors.slice(mark).filter((e) => !away.test(e)));
	// After the return exactly one tab plays again.
	await until('one player after the restart', async () => {
		const follow = [await first.getByText(FOLLOWER).count(), await second.getByText(FOLLOWER).count()];
		return { ok: follow[0] + follow[1] === 1, follow };
	}, 15000);
	await context.close();
	console.log('browser test: two tabs, one player and one session per track; both tabs reconnect after a restart');
}
