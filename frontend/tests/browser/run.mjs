// Browser test: starts mavelin_v9 in browser mode on a temporary data folder, opens the
// printed address in Debian's chromium (headless) and checks that the page starts under
// its content security policy with no console errors and shows a real command's answer,
// that it opens in the theme and language of the settings, and runs the stores' tests
// against the same program (with a PulseAudio null sink of its own for playback). It also
// drives the application frame: a prepared playlist, Space playing and pausing through the
// real engine, Ctrl+B docking the library, a detached panel's header, and the touch
// layout's bottom navigation, with a screenshot of the frame. The statistics panel on fixed
// data is compared with a committed reference image (see statistics_reference.mjs;
// MAVELIN_UPDATE_REFERENCE=1 rewrites it).
//
//   node tests/browser/run.mjs [path/to/mavelin_v9]
// The program also comes from $MAVELIN_V9; the browser from $CHROMIUM (/usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { ipc as ipcFromPage, programEnv as testEnv, startProgram as startBrowserProgram, startPulse } from '../../bench/program.mjs';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { checkReportOpen } from './report_open.mjs';
import { checkDeepLinks } from './deep_links.mjs';
import { checkPanelLoad } from './panel_load.mjs';
import { checkStatisticsReference } from './statistics_reference.mjs';
import { checkPeerLibrary } from './peer_library.mjs';
import { checkLibrarySelection } from './library_selection.mjs';
import { checkLibraryReload } from './library_reload.mjs';
import { checkTouchPanels } from './touch_panels.mjs';
import { checkPurgeAndEnglish } from './purge_english.mjs';
import { checkLooks } from './looks.mjs';
import { checkAccess } from './access.mjs';
import { checkLayouts } from './layouts.mjs';
import { checkZoom } from './zoom.mjs';
import { checkTagsFollowTrack } from './tags_follow.mjs';
import { checkPlaylistOrder } from './playlist_order.mjs';
import { checkPlaylistView } from './playlist_view.mjs';
import { checkOnePlayer } from './one_player.mjs';
import { checkSleepTimer } from './sleep_timer.mjs';
import { checkRemovalFocus } from './removal_focus.mjs';
import { checkRecommendationCard } from './rec_card.mjs';
import { checkProfileNames } from './profile_names.mjs';
import { WAIT_MS } from './deadline.mjs';
import { openSettingsAt } from './settings_page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');
const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? join(repo, 'build-test/bin/mavelin_v9'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const START_TIMEOUT_MS = 60000;

const ANDROID_UA =
	'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';

/** A mono 16-bit WAV of a quiet tone; tones of one fixture differ in loudness, since files
 * with the same audio are one track to the statistics. */
function writeTone(path, seconds, amplitude = 2000) {
	writeFileSync(path, toneWav(seconds, 1, amplitude));
}

/** A playlist as the front end keeps it, before the program starts: two tones, the first current. */
function preparePlaylist(dataDir) {
	const music = join(dataDir, 'music');
	mkdirSync(music, { recursive: true });
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const tracks = ['Erster Ton', 'Zweiter Ton'].map((title, i) => {
		const path = join(music, `tone${i + 1}.wav`);
		writeTone(path, 20, 2000 + 1000 * i);
		return { path, title, artist: 'Testkünstler', album: 'Testalbum', duration: 20 };
	});
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }));
	return tracks;
}

// Commands the frame calls whose failure it handles silently, and that answer 400 here. (The
// media controls' reports are not among them: without a session bus they succeed quietly.) The
// browser still reports each refused request on the console.
const REFUSED_HERE = new Set([
	// the player's: a file without a cover answers 400
	'get_album_art',
	// the lyrics panel's places: one without lyrics answers 400 and the next is asked
	'get_lyrics_from_lrc', 'get_lyrics',
	// the player store's now-playing posts (silent)
	'lastfm_now_playing', 'listenbrainz_now_playing']);
const refused = [];
// Refusals a step expects, as tests of the command and its body: a read of a file it deleted,
// the playback events of a stream that has no statistics row to hang on, and the online
// enrichment the player asks for each track it plays (the test's settings leave it off, so the
// back end refuses it, "Online-Metadaten sind ausgeschaltet.", before any request).
const expectedRefusals = [(cmd) => cmd === 'enrich_and_apply'];
// The logged failures that a step expects (the views log them as they do any failed read).
const NOT_BUILT_LOGS = [];

// Commands that would reach beyond this machine (device searches on the LAN, the radio
// directory and the stations' own servers) are answered here, for every page the test opens.
const OFF_MACHINE = {
	discover_sonos: [],
	discover_dlna: [],
	discover_chromecast: [],
	discover_airplay: [],
	verify_radio_streams: [],
	refresh_radio_listener_counts: [['FIP', 12345]]
};

async function keepOnMachine(p) {
	for (const [cmd, answer] of Object.entries(OFF_MACHINE))
		await p.route(`**/ipc/${cmd}`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
}

/** Console errors, less the browser's own line for each request refused as expected. */
async function watchPage(p, errors) {
	await keepOnMachine(p);
	// Leaving a page cuts the requests still in flight; the page reports them as unreachable back end,
	// which is no fault of the program.
	const leaving = (fn) => async (...args) => {
		p.leaving = true;
		try {
			return await fn(...args);
		} finally {
			p.leaving = false;
		}
	};
	p.close = leaving(p.close.bind(p));
	p.reload = leaving(p.reload.bind(p));
	p.on('response', (r) => {
		const m = new URL(r.url()).pathname.match(/^\/ipc\/([^/]+)$/);
		if (r.status() === 400 && m) {
			const tolerated = REFUSED_HERE.has(m[1]) || expectedRefusals.some((test) => test(m[1], JSON.parse(r.request().postData() ?? 'null')));
			refused.push({ cmd: m[1], tolerated });
			if (!tolerated) r.text().then((t) => console.error(`browser test: ${m[1]} ${r.request().postData()} refused: ${t}`), () => {});
		}
	});
	p.on('console', (m) => {
		if (m.type() !== 'error') return;
		if (NOT_BUILT_LOGS.some((re) => re.test(m.text()))) return;
		if (p.leaving && /Programm nicht erreichbar: Failed to fetch/.test(m.text())) return;
		if (/Failed to load resource: the server responded with a status of 400/.test(m.text())) {
			const r = refused.shift();
			if (r?.tolerated) return;
			errors.push(`console: ${m.text()} (${r?.cmd})`);
			return;
		}
		errors.push(`console: ${m.text()}`);
	});
	p.on('pageerror', (e) => errors.push(`page: ${e.message}`));
}

// Playwright's own waits (a load state, a locator, a navigation) default to 30 s, which a
// loaded machine running an instrumented build can pass without anything being wrong; every
// page and context of a launched browser gets a deadline that holds there instead.
function withLoadedMachineDeadlines(browser) {
	const newContext = browser.newContext.bind(browser);
	browser.newContext = async (...options) => {
		const context = await newContext(...options);
		context.setDefaultTimeout(WAIT_MS);
		context.setDefaultNavigationTimeout(WAIT_MS);
		return context;
	};
	return browser;
}

// A step still running long after every wait inside it would have given up is hung (a page
// script that never settles has no deadline of its own): it fails by its name instead of
// holding up the whole run.
const STEP_MS = 10 * WAIT_MS;
async function step(name, run) {
	let timer;
	const hung = new Promise((_, reject) => {
		timer = setTimeout(() => reject(new Error(`${name} did not end within ${STEP_MS / 60000} minutes`)), STEP_MS);
	});
	try {
		return await Promise.race([run(), hung]);
	} finally {
		clearTimeout(timer);
	}
}

async function until(what, probe, timeout = WAIT_MS) {
	const end = Date.now() + timeout;
	let last;
	while (Date.now() < end) {
		last = await probe();
		if (last.ok) return last;
		await new Promise((r) => setTimeout(r, 200));
	}
	throw new Error(`${what} did not happen: ${JSON.stringify(last)}`);
}


/**
 * The bridge's answer to a call the page itself makes (of the track at `path`, a string or
 * a pattern, when given).
 * Armed before the action that leads to the call: the answer may come before that action's
 * own checks are through. The test's own calls carry no page id and never match.
 */
function pageAnswer(page, command, path) {
	const answer = page
		.waitForResponse((r) => {
			const request = r.request();
			if (!new URL(r.url()).pathname.endsWith(`/ipc/${command}`) || !request.headers()['x-mavelin-page']) return false;
			if (path === undefined) return true;
			try {
				const asked = request.postDataJSON()?.path;
				return path instanceof RegExp ? path.test(asked ?? '') : asked === path;
			} catch {
				return false;
			}
		}, { timeout: WAIT_MS })
		.then((r) => {
			if (!r.ok()) throw new Error(`the page's ${command} answered ${r.status()}`);
			return r;
		});
	// A step that fails before it awaits the answer reports its own error, not this one.
	answer.catch(() => {});
	return answer;
}

/** The play's statistics row exists: a pause, stop or track change before it is refused by the back end's key check. */
const playRecorded = (page, path) => pageAnswer(page, 'record_play_start_full', path);
/** The play is closed in the statistics. */
const playClosed = (page, path) => pageAnswer(page, 'record_play_end', path);

/**
 * Answers the page's own playlist saves without storing them, so that a list the test writes
 * is not overwritten by a save the page still had waiting (or makes on unload); the test's
 * own saves go through. Resolves to the undo.
 */
async function holdPageSaves(page) {
	const pattern = '**/ipc/save_playlist_state';
	const handler = (route) => (route.request().headers()['x-mavelin-page'] ? route.fulfill({ status: 200, body: '' }) : route.continue());
	await page.route(pattern, handler);
	return () => page.unroute(pattern, handler);
}

/** The application frame: playlist, keys, docking, a detached panel, the touch layout. */
async function checkFrame(browser, url, tracks, errors) {
	const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
	const watch = (p) => watchPage(p, errors);
	await watch(page);
	await page.goto(url, { waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');

	// Space plays the prepared playlist's current track, and pauses it again.
	const recorded = playRecorded(page, tracks[0].path);
	await page.keyboard.press('Space');
	const playing = await until('playing the first track', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path, s };
	});
	console.log(`browser test: Space plays ${playing.s.current_track.path}`);
	await recorded;
	await page.keyboard.press('Space');
	await until('pausing', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === false, s };
	});

	// Ctrl+B docks the library tab and closes it again.
	const library = tabs.getByRole('button', { name: 'Bibliothek' });
	await page.keyboard.press('Control+KeyB');
	await until('docking the library', async () => ({ ok: (await library.getAttribute('aria-pressed')) === 'true' && (await page.locator('.docked-panel[data-panel="library"]').count()) === 1 }));
	await page.screenshot({ path: process.env.MAVELIN_FRAME_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-frame.png') });
	await page.keyboard.press('Control+KeyB');
	await until('closing the library', async () => ({ ok: (await library.getAttribute('aria-pressed')) === 'false' && (await page.locator('.docked-panel').count()) === 0 }));

	// In a 1280 × 720 window a docked panel leaves the player every control and lies inside the
	// window; closing it gives the player its height back.
	await page.setViewportSize({ width: 1280, height: 720 });
	const fit = () =>
		page.evaluate(() => {
			const area = document.querySelector('.player-area');
			const content = document.querySelector('.player-window');
			const panel = document.querySelector('.docked-panel');
			return {
				player: area?.getBoundingClientRect().height ?? 0,
				needs: content?.scrollHeight ?? 0,
				panelBottom: panel ? panel.getBoundingClientRect().bottom + window.scrollY : null,
				viewport: window.innerHeight
			};
		});
	const before = await fit();
	await page.keyboard.press('Control+KeyB');
	await page.locator('.docked-panel[data-panel="library"]').waitFor({ timeout: WAIT_MS });
	const docked = await until('the docked layout fitting the window', async () => {
		const f = await fit();
		return { ok: f.needs > 0 && f.player >= f.needs && f.panelBottom !== null && f.panelBottom <= f.viewport + 1, ...f };
	});
	await page.keyboard.press('Control+KeyB');
	await until('the player getting its height back', async () => {
		const f = await fit();
		return { ok: f.panelBottom === null && f.player >= before.player, before, ...f };
	});
	console.log(`browser test: docked at 1280×720, player ${docked.player} px for ${docked.needs} px of controls`);
	await page.setViewportSize({ width: 880, height: 900 });
	// Ctrl+S stops: the listening is closed in the statistics, so later checks start clean.
	const closed = playClosed(page, tracks[0].path);
	await page.keyboard.press('Control+KeyS');
	await closed;
	await page.waitForLoadState('networkidle');
	await page.close();

	// A detached panel shows its header with the dock and close buttons.
	const detached = await browser.newPage();
	await watch(detached);
	const panelUrl = new URL(url);
	panelUrl.searchParams.set('panel', 'queue');
	await detached.goto(panelUrl.href, { waitUntil: 'load' });
	const header = detached.locator('.detached-header');
	await header.waitFor({ timeout: WAIT_MS });
	if ((await header.locator('.detached-title').textContent())?.trim() !== 'Queue') throw new Error('the detached header does not name the queue');
	if ((await header.getByRole('button', { name: 'Andocken' }).getAttribute('title')) !== 'Zurück ins Hauptfenster andocken')
		throw new Error('the dock button lacks its tooltip');
	if ((await header.getByRole('button', { name: 'Fenster schließen' }).count()) !== 1) throw new Error('no close button');
	await detached.waitForLoadState('networkidle');
	await detached.close();

	// Touch layout: bottom navigation, its "Mehr" sheet, and the now-playing bar with the
	// prepared track (named by the file's own tags once it played: these tones have none).
	const phone = await browser.newContext({ userAgent: ANDROID_UA, viewport: { width: 412, height: 860 } });
	const mobile = await phone.newPage();
	await watch(mobile);
	await mobile.goto(url, { waitUntil: 'load' });
	const nav = mobile.locator('nav.mobile-nav');
	await nav.waitFor({ timeout: WAIT_MS });
	await mobile.waitForLoadState('networkidle');
	await nav.getByRole('button', { name: 'Mehr' }).click();
	const sheet = mobile.getByRole('dialog', { name: 'Weitere Bereiche' });
	await sheet.waitFor({ timeout: WAIT_MS });
	await sheet.getByRole('button', { name: /Songtexte/ }).click();
	await mobile.locator('.docked-panel[data-panel="lyrics"]').waitFor({ timeout: WAIT_MS });
	if ((await sheet.count()) !== 0) throw new Error('the sheet stayed open after a choice');
	const bar = mobile.locator('.now-playing-bar');
	await until('the now-playing bar naming the prepared track', async () => ({ ok: /tone1|Erster Ton/.test((await bar.textContent()) ?? ''), text: await bar.textContent() }));
	await mobile.screenshot({ path: process.env.MAVELIN_PHONE_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-phone.png') });
	await phone.close();
	console.log('browser test: frame, keys, docking, detached header and touch navigation');
}

/**
 * A page whose "Als Nächstes" queue holds `entries` at its first load (a reload keeps what the
 * page made of it), with the queue tab open.
 */
async function openQueueWith(browser, url, errors, entries) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.addInitScript((list) => {
		if (!sessionStorage.getItem('queue-step')) localStorage.setItem('mavelin_queue', JSON.stringify(list));
		sessionStorage.setItem('queue-step', '1');
	}, entries);
	await page.goto(url, { waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await tabs.getByRole('button', { name: 'Queue' }).click();
	return { page, panel: page.locator('.queue-panel') };
}

/**
 * The queue panel with a file that cannot be played (random bytes named .mp3) before a good
 * one: the broken entry stays, with its reason, and counts as no play; the good one leaves the
 * queue once it sounds.
 */
async function checkQueue(browser, url, dataDir, errors) {
	const dir = join(dataDir, 'queue-music');
	mkdirSync(dir, { recursive: true });
	const broken = join(dir, 'kaputt.mp3');
	let noise = Buffer.alloc(0);
	for (let i = 0; noise.length < 64 * 1024; i++) noise = Buffer.concat([noise, createHash('sha256').update(`not audio ${i}`).digest()]);
	writeFileSync(broken, noise);
	const good = join(dir, 'gut.wav');
	writeTone(good, 10);
	const entries = [broken, good].map((path) => ({ path, title: path === broken ? 'Kaputt' : 'Gut', artist: 'Queue', album: null, duration: 10 }));
	// The broken file's refusals, and the logged failures of its play, are the point of this step.
	expectedRefusals.push((_cmd, body) => body?.path === broken);
	const failedPlay = /^Failed to play (track|queue entry): Error: Die Datei ist beschädigt oder kein abspielbares Audioformat/;
	NOT_BUILT_LOGS.push(failedPlay);
	const { page, panel } = await openQueueWith(browser, url, errors, entries);
	await panel.waitFor({ timeout: WAIT_MS });
	const rows = panel.locator('.row');
	await until('two queue entries', async () => ({ ok: (await rows.count()) === 2 }));
	await rows.first().click();
	await until('the broken entry kept with its reason, and the reason read out once', async () => {
		const failure = rows.first().locator('.failure');
		const reason = (await failure.count()) ? ((await failure.textContent()) ?? '') : '';
		const said = (await panel.locator('[role="alert"]').allTextContents()).join(' | ');
		return { ok: (await rows.count()) === 2 && reason.trim() !== '' && said === `Kaputt: ${reason.trim()}`, reason, said, rows: await rows.count() };
	}, 20000);
	NOT_BUILT_LOGS.splice(NOT_BUILT_LOGS.indexOf(failedPlay), 1);
	const stats = await ipcFromPage(page, 'get_track_stats', { path: broken }).catch(() => null);
	if (Number(stats?.play_count ?? 0) !== 0) throw new Error(`the broken file counts as played: ${JSON.stringify(stats)}`);
	const recorded = playRecorded(page, good);
	await rows.nth(1).click();
	await until('the good entry leaving the queue once it plays', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && s?.current_track?.path === good && (await rows.count()) === 1, rows: await rows.count(), s };
	}, 20000);
	await recorded;
	const closed = playClosed(page, good);
	await page.keyboard.press('Control+KeyS');
	await closed;
	await page.waitForLoadState('networkidle');
	await page.evaluate(() => localStorage.removeItem('mavelin_queue'));
	await page.close();
	console.log('browser test: a broken queue entry stays with its reason and is no play; a good one leaves once it sounds');
}

/**
 * A queue of 10,000 entries, as "Alle in die Warteschlange" fills it from a whole selection:
 * the panel opens drawing only the rows near its view, End reaches the last entry, and taking
 * that one out leaves the entry before it last.
 */
async function checkLongQueue(browser, url, errors) {
	const n = 10000;
	// The heading counts the way the German page writes a count: "10.000".
	const counted = (k) => String(k).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
	const entries = Array.from({ length: n }, (_, i) => ({
		path: `/musik/Künstler ${i % 50}/${String(i + 1).padStart(5, '0')} Lied.flac`,
		title: `Lied ${i + 1}`,
		artist: `Künstler ${i % 50}`,
		album: null,
		duration: 200
	}));
	const { page, panel } = await openQueueWith(browser, url, errors, entries);
	const rows = panel.locator('[role="row"]');
	await panel.getByRole('heading', { name: `Wiedergabe-Queue · ${counted(n)} Tracks` }).waitFor({ timeout: WAIT_MS });
	await until('the rows near the view drawn, not all 10,000', async () => {
		const drawn = await rows.count();
		return { ok: drawn > 0 && drawn < 100, drawn };
	});
	await rows.first().focus();
	await page.keyboard.press('End');
	await until('End focusing the last entry', async () => {
		const focused = await page.evaluate(() => {
			const a = document.activeElement;
			return a?.getAttribute('role') === 'row' ? { pos: a.getAttribute('data-pos'), text: a.textContent } : null;
		});
		return { ok: focused?.pos === String(n - 1) && /^10000\s+Lied 10000/.test(focused.text ?? ''), focused };
	});
	await panel.locator(`[role="row"][data-pos="${n - 1}"]`).getByRole('button', { name: 'Aus Queue entfernen' }).click();
	await panel.getByRole('heading', { name: `Wiedergabe-Queue · ${counted(n - 1)} Tracks` }).waitFor({ timeout: WAIT_MS });
	await until('the entry before it last', async () => {
		const last = (await rows.last().textContent()) ?? '';
		return { ok: /^9999\s+Lied 9999/.test(last), last, drawn: await rows.count() };
	});
	await page.evaluate(() => localStorage.removeItem('mavelin_queue'));
	await page.close();
	console.log('browser test: a queue of 10,000 entries draws the rows in view, reaches its end by key and loses its last entry');
}

/**
 * The player's fixtures, made with ffmpeg: a tagged FLAC with a cover, and a WAV of three
 * channels. Written as the prepared playlist, the FLAC current.
 */
function preparePlayerPlaylist(dataDir) {
	const music = join(dataDir, 'player-music');
	mkdirSync(music, { recursive: true });
	const cover = join(music, 'cover.png');
	const flac = join(music, 'sommer.flac');
	const wav = join(music, 'drei.wav');
	const run = (args) => {
		const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { encoding: 'utf8' });
		if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')} failed: ${r.stderr}`);
	};
	run(['-f', 'lavfi', '-i', 'color=c=orange:s=64x64', '-frames:v', '1', cover]);
	run(['-f', 'lavfi', '-i', 'sine=frequency=330:duration=30:sample_rate=44100', '-i', cover,
		'-map', '0:a', '-map', '1:v', '-c:a', 'flac', '-c:v', 'png', '-disposition:v', 'attached_pic',
		'-metadata', 'title=Sommerlied', '-metadata', 'artist=Testband', '-metadata', 'album=Testalbum', '-metadata', 'date=2021', flac]);
	run(['-f', 'lavfi', '-i', 'sine=frequency=220:duration=5:sample_rate=48000', '-af', 'pan=3c|c0=c0|c1=c0|c2=c0', '-c:a', 'pcm_s16le', wav]);
	const tracks = [
		{ path: flac, title: 'Sommerlied', artist: 'Testband', album: 'Testalbum', year: 2021, duration: 30 },
		{ path: wav, title: 'Drei Kanäle', artist: 'Testband', album: null, duration: 5 }
	];
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }));
	return tracks;
}

/** Reads a number from the text of a locator ("00:07" → 7 s). */
/** Tagged MP3s made by ffmpeg: two albums of one artist and a single of another. */
function prepareLibraryFiles(dataDir) {
	const root = join(dataDir, 'library-music');
	const files = [
		['Nordlicht', 'Polarnacht', 'Eisblau', 1],
		['Nordlicht', 'Polarnacht', 'Schneesturm', 2],
		['Nordlicht', 'Mitternachtssonne', 'Sommerfeld', 1],
		['Wüstenwind', 'Oase', 'Fata Morgana', 1]
	];
	for (const [artist, album, title, n] of files) {
		const dir = join(root, artist, album);
		mkdirSync(dir, { recursive: true });
		const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=8', '-c:a', 'libmp3lame', '-b:a', '96k',
			'-metadata', `artist=${artist}`, '-metadata', `album=${album}`, '-metadata', `title=${title}`, '-metadata', `track=${n}`, '-metadata', 'genre=Ambient',
			join(dir, `${String(n).padStart(2, '0')} ${title}.mp3`)]);
		if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
	}
	return root;
}

/** The library panel: a folder added through the in-app picker, browsed, played and added. */
async function checkLibrary(browser, url, dataDir, errors) {
	const root = prepareLibraryFiles(dataDir);
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.addInitScript((dir) => localStorage.setItem('mavelin_picker_dir_music', dir), root);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	// The welcome notice has been seen: it would cover the panel.
	await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await page.reload({ waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await page.keyboard.press('Control+KeyB');
	const panel = page.locator('.library-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	await panel.getByRole('button', { name: 'Ordner hinzufügen' }).first().click();
	await page.getByRole('button', { name: 'Diesen Ordner wählen' }).click();
	await until('the scanned library', async () => ({ ok: (await panel.locator('.folder-row').count()) === 2, rows: await panel.locator('.folder-row').count() }));

	await panel.getByRole('tab', { name: 'Künstler' }).click();
	await until('two artists', async () => ({ ok: (await panel.locator('.entry').count()) === 2 }));
	await panel.locator('.entry', { hasText: 'Nordlicht' }).click();
	const detail = panel.locator('.right');
	await until('the artist detail', async () => {
		const text = (await detail.textContent()) ?? '';
		return { ok: /2 Alben/.test(text) && /3 Titel/.test(text) && (await detail.locator('[role="row"]').count()) === 3, text };
	});
	// The detail follows the sort chosen while it is open, as every other list does.
	const detailTitles = async () => (await detail.locator('[role="row"] .line1').allTextContents()).map((t) => t.trim());
	const ascending = ['Eisblau', 'Sommerfeld', 'Schneesturm'];
	await until('the detail in file-name order', async () => ({ ok: JSON.stringify(await detailTitles()) === JSON.stringify(ascending), titles: await detailTitles() }));
	const sortOptions = panel.getByRole('button', { name: 'Sortieren und filtern' });
	await sortOptions.click();
	await panel.getByRole('button', { name: 'Reihenfolge umkehren' }).click();
	await until('the detail turned round with the order', async () => ({ ok: JSON.stringify(await detailTitles()) === JSON.stringify([...ascending].reverse()), titles: await detailTitles() }));
	await panel.getByRole('button', { name: 'Reihenfolge umkehren' }).click();
	await until('the detail back in file-name order', async () => ({ ok: JSON.stringify(await detailTitles()) === JSON.stringify(ascending), titles: await detailTitles() }));
	await sortOptions.click();
	await panel.getByRole('tab', { name: 'Alben' }).click();
	await until('three albums', async () => ({ ok: (await panel.locator('.entry').count()) === 3 }));

	// One row played from the library; then the artist's tracks added to playlist and queue.
	await panel.getByRole('tab', { name: 'Titel' }).click();
	const row = panel.locator('[role="row"]', { hasText: 'Fata Morgana' });
	const recorded = playRecorded(page, /Fata Morgana\.mp3$/);
	await row.click();
	const libraryPlay = await until('playing the library track', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && /Fata Morgana\.mp3$/.test(s?.current_track?.path ?? ''), s };
	});
	await panel.getByRole('tab', { name: 'Künstler' }).click();
	await panel.locator('.entry', { hasText: 'Nordlicht' }).click();
	await until('the detail again', async () => ({ ok: (await detail.locator('[role="row"]').count()) === 3 }));
	const before = Number(((await page.locator('.playlist-view h2').textContent()) ?? '').match(/(\d+) Tracks/)?.[1]);
	await detail.getByRole('button', { name: 'Playlist', exact: true }).click();
	await detail.getByRole('button', { name: 'Queue', exact: true }).click();
	await until('the playlist title counting the added tracks', async () => {
		const title = (await page.locator('.playlist-view h2').textContent()) ?? '';
		return { ok: title === `Playlist · ${before + 3} Tracks`, title, before };
	});
	const queued = await page.evaluate(() => JSON.parse(localStorage.getItem('mavelin_queue') ?? '[]').length);
	if (queued !== 3) throw new Error(`the queue holds ${queued} entries, not 3`);
	const shot = process.env.MAVELIN_LIBRARY_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-library.png');
	await page.screenshot({ path: shot });
	// The stop closes the play in the statistics once its row exists.
	await recorded;
	const closed = playClosed(page, libraryPlay.s.current_track.path);
	await page.keyboard.press('Control+KeyS');
	await closed;
	await page.close();
	console.log(`browser test: library added, browsed, played, added to playlist and queue; screenshot ${shot}`);
}

async function clockSeconds(locator) {
	const [m, s] = ((await locator.textContent()) ?? '').trim().split(':').map(Number);
	return m * 60 + s;
}

/** The player window against the real engine: name line, playback, visualizer, rating, information. */
async function checkPlayer(browser, url, dataDir, errors) {
	const tracks = preparePlayerPlaylist(dataDir);
	const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	const player = page.locator('.player-window');
	await player.waitFor({ timeout: WAIT_MS });
	const nameLine = player.getByTestId('name-line');
	await until('the name line of the prepared track', async () => ({ ok: /Testband - Sommerlied/.test((await nameLine.textContent()) ?? ''), text: await nameLine.textContent() }));

	await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
	await until('playing the FLAC', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path, s };
	});
	const elapsed = player.getByTestId('elapsed');
	const seek = player.getByTestId('seek');
	const first = { t: await clockSeconds(elapsed), v: Number(await seek.inputValue()) };
	await until('the elapsed time and the seek position moving', async () => {
		const now = { t: await clockSeconds(elapsed), v: Number(await seek.inputValue()) };
		return { ok: now.t >= first.t + 2 && now.v >= first.v + 2, first, now };
	});
	if ((await player.getByRole('button', { name: 'Pause', exact: true }).count()) !== 1) throw new Error('the play button is not "Pause" while playing');
	// A press on the seek bar that changes nothing (a right click) leaves it following the playback.
	await seek.click({ button: 'right' });
	const pressed = Number(await seek.inputValue());
	await until('the seek position moving on after a press that changed nothing', async () => {
		const v = Number(await seek.inputValue());
		return { ok: v >= pressed + 2, pressed, v };
	});
	const sink = spawnSync('pactl', ['list', 'short', 'sink-inputs'], { env: { ...testEnv(dataDir), PULSE_RUNTIME_PATH: join(dataDir, 'runtime', 'pulse') }, encoding: 'utf8' });
	if (!sink.stdout.trim()) throw new Error('no stream reaches the null sink while playing');

	// Bars: the canvas draws changing frames while the spectrum moves. The fixture has a
	// cover, which fills the slot and opens the full-size view when clicked, so the slot is
	// switched from the keyboard, as a user without a pointer would.
	await player.locator('img.cover').waitFor({ timeout: WAIT_MS });
	await player.getByRole('button', { name: 'Visualizer wechseln' }).press('Enter');
	const canvas = player.locator('.visualizer[data-mode="bars"] canvas');
	await canvas.waitFor({ timeout: WAIT_MS });
	const frames = new Set();
	await until('the bars drawing changing frames', async () => {
		frames.add(await canvas.evaluate((c) => c.toDataURL()));
		return { ok: frames.size >= 3, frames: frames.size };
	});

	// Star 4 is stored.
	await player.getByRole('button', { name: '4 Sterne' }).click();
	await until('rating 4 stored', async () => {
		const row = await ipcFromPage(page, 'get_track_stats', { path: tracks[0].path });
		return { ok: row?.rating === 4, row };
	});

	// Information of the FLAC, then of the three-channel WAV; the page is German, so a size
	// has a decimal comma.
	const info = async (format, channels) => {
		await player.getByRole('button', { name: 'Track-Informationen' }).click();
		const card = page.getByTestId('track-info');
		await card.waitFor({ timeout: WAIT_MS });
		const got = {
			format: (await card.getByTestId('info-format').textContent())?.trim(),
			channels: (await card.getByTestId('info-channels').textContent())?.trim(),
			size: (await card.getByTestId('info-size').textContent())?.trim()
		};
		if (got.format !== format || got.channels !== channels || !/^\d+(,\d)? (B|KB|MB)$/.test(got.size ?? ''))
			throw new Error(`the information card shows ${JSON.stringify(got)}`);
		return card;
	};
	const card = await info('FLAC', 'Mono');
	await page.screenshot({ path: process.env.MAVELIN_PLAYER_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-player.png') });
	await card.getByRole('button', { name: 'Schließen' }).click();
	const recorded = playRecorded(page, tracks[1].path);
	await player.getByRole('button', { name: 'Nächster Titel' }).click();
	// Named by the file's own (missing) tags once it plays.
	await until('the WAV current', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.current_track?.path === tracks[1].path && s?.current_track?.channels === 3 && /drei/.test((await nameLine.textContent()) ?? ''), s };
	});
	await (await info('WAV', '3-ch')).getByRole('button', { name: 'Schließen' }).click();
	await recorded;
	const closed = playClosed(page, tracks[1].path);
	await page.keyboard.press('Control+KeyS');
	await closed;
	await page.waitForLoadState('networkidle');
	await page.close();
	console.log('browser test: player window plays, moves, draws bars, rates and shows the information');
}

function fail(message) {
	console.error(`browser test: FAIL: ${message}`);
	process.exitCode = 1;
}

/**
 * A private session bus with an unlocked keyring, where the program keeps the credentials of
 * the media sources; the program is started on it. Answers a function that stops the bus
 * (the keyring ends with it).
 */
function startKeyring(dataDir) {
	const env = testEnv(dataDir);
	mkdirSync(env.HOME, { recursive: true });
	const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { env, encoding: 'utf8' });
	if (bus.status !== 0) throw new Error('dbus-daemon could not be started; run scripts/setup');
	const [address, pid] = bus.stdout.trim().split('\n');
	const stop = () => {
		try {
			process.kill(Number(pid), 'SIGTERM');
		} catch {
			// already gone
		}
	};
	const keyring = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
		env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
		input: 'pw',
		stdio: ['pipe', 'ignore', 'ignore']
	});
	if (keyring.status !== 0) {
		stop();
		throw new Error('gnome-keyring-daemon could not be started; run scripts/setup');
	}
	process.env.DBUS_SESSION_BUS_ADDRESS = address;
	return stop;
}

/** The settings panel: the audio section first, a folder added through the in-app picker and scanned, a theme switched, About. */
async function checkSettings(browser, url, dataDir, errors) {
	const music = join(dataDir, 'settings-music');
	mkdirSync(music, { recursive: true });
	writeTone(join(music, 'eins.wav'), 2);
	writeTone(join(music, 'zwei.wav'), 2);
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.getByRole('toolbar', { name: 'Sekundäre Panels' }).waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	// The first-run notice would cover the frame.
	await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await page.evaluate((dir) => localStorage.setItem('mavelin_picker_dir_music', dir), dataDir);
	await page.reload({ waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await tabs.getByRole('button', { name: 'Einstellungen' }).click();
	const panel = page.locator('.settings-panel');
	await panel.getByRole('heading', { name: 'Einstellungen' }).waitFor({ timeout: WAIT_MS });
	const sections = await panel.locator('.section-btn').allTextContents();
	if (sections.length !== 10 || sections[0].trim() !== 'Audio') throw new Error(`settings sections: ${JSON.stringify(sections)}`);
	if ((await panel.locator('.section-btn.on').textContent())?.trim() !== 'Audio') throw new Error('the settings did not open on Audio');
	// A focused equaliser band keeps the arrow keys: the band moves, the volume does not.
	const band = panel.getByRole('slider', { name: '1 kHz' });
	await band.waitFor();
	const volumeBefore = (await ipcFromPage(page, 'get_player_state'))?.volume;
	const gainBefore = Number(await band.getAttribute('aria-valuenow'));
	await band.focus();
	await page.keyboard.press('ArrowUp');
	await page.keyboard.press('ArrowUp');
	await until('the band moving by the arrow keys', async () => ({ ok: Number(await band.getAttribute('aria-valuenow')) === gainBefore + 1, gain: await band.getAttribute('aria-valuenow') }));
	const volumeAfter = (await ipcFromPage(page, 'get_player_state'))?.volume;
	if (volumeAfter !== volumeBefore) throw new Error(`the arrow keys on a band changed the volume ${volumeBefore} → ${volumeAfter}`);
	await page.keyboard.press('ArrowDown');
	await page.keyboard.press('ArrowDown');
	await until('the band back at its gain', async () => ({ ok: Number(await band.getAttribute('aria-valuenow')) === gainBefore }));
	// Deleting a preset by keyboard leaves the focus beside it: on the one now in its place,
	// else on "+ Speichern", not on the page.
	const hasFocus = (l) => l.evaluate((el) => el === document.activeElement).catch(() => false);
	const focusedText = () => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80) ?? 'nothing');
	const save = panel.getByRole('button', { name: '+ Speichern' });
	for (let i = 0; i < 2; i++) {
		await save.click();
		const field = panel.getByRole('textbox', { name: 'Name für das Preset' });
		await field.waitFor({ timeout: WAIT_MS });
		if (i === 0) {
			// The Enter an input method takes a composed word into the name with saves nothing.
			for (const init of [{ isComposing: true }, { keyCode: 229 }])
				await field.evaluate((el, k) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...k })), init);
			await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
			if ((await field.count()) !== 1) throw new Error("a composition's Enter saved the preset under its half-typed name");
		}
		await field.press('Enter');
		await field.waitFor({ state: 'detached', timeout: WAIT_MS });
	}
	const dels = panel.getByRole('button', { name: 'Preset löschen' });
	await until('two presets of ours', async () => ({ ok: (await dels.count()) === 2, count: await dels.count() }));
	for (const [left, next] of [[1, dels.first()], [0, save]]) {
		await dels.first().focus();
		await page.keyboard.press('Enter');
		const ask = page.getByRole('alertdialog', { name: 'Preset löschen' });
		await until('the question focused', async () => ({ ok: await ask.evaluate((d) => d.contains(document.activeElement)).catch(() => false) }));
		await page.keyboard.press('Enter');
		await ask.waitFor({ state: 'detached', timeout: WAIT_MS });
		await until(`the focus beside the deleted preset (${left} left)`, async () => ({ ok: (await dels.count()) === left && (await hasFocus(next)), focus: await focusedText() }));
	}

	// Recording a combination that is bound already records it and does not run its action
	// (Ctrl+, would close the settings around the editor).
	await panel.getByRole('button', { name: 'Tastatur', exact: true }).click();
	const muteRow = panel.locator('.shortcut-row[data-action="mute"]');
	await muteRow.getByRole('button', { name: 'Aufnehmen' }).click();
	await muteRow.getByText('Drücke Taste…').waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Control+Comma');
	const storedMute = async () => JSON.parse((await ipcFromPage(page, 'get_setting', { key: 'keyboardShortcuts' })) ?? '{}').mute;
	await until('Ctrl+, recorded for mute', async () => ({ ok: JSON.stringify(await storedMute()) === '{"key":"Comma","ctrl":true}', mute: await storedMute() }));
	if ((await page.locator('.settings-panel').count()) !== 1) throw new Error('recording Ctrl+, closed the settings');
	await muteRow.getByText('Ctrl + ,').waitFor({ timeout: WAIT_MS });
	// The question's "Abbrechen" answers Enter with a no; Enter on the confirm button with a yes.
	const askReset = async () => {
		await panel.getByRole('button', { name: 'Alle zurücksetzen' }).click();
		const ask = page.getByRole('alertdialog', { name: 'Shortcuts zurücksetzen' });
		await until('the confirm button focused', async () => ({ ok: await ask.getByRole('button', { name: 'Zurücksetzen' }).evaluate((b) => b === document.activeElement).catch(() => false) }));
		return ask;
	};
	let ask = await askReset();
	await ask.getByRole('button', { name: 'Abbrechen' }).focus();
	await page.keyboard.press('Enter');
	await ask.waitFor({ state: 'detached', timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	if (JSON.stringify(await storedMute()) !== '{"key":"Comma","ctrl":true}') throw new Error(`Enter on "Abbrechen" reset the shortcuts: mute ${JSON.stringify(await storedMute())}`);
	ask = await askReset();
	await page.keyboard.press('Enter');
	await until('the shortcuts reset', async () => ({ ok: JSON.stringify(await storedMute()) === '{"key":"KeyM"}', mute: await storedMute() }));

	await panel.getByRole('button', { name: 'Bibliothek', exact: true }).click();
	await panel.getByRole('button', { name: 'Ordner hinzufügen' }).click();
	const picker = page.getByRole('dialog', { name: 'Musikordner wählen' });
	await picker.waitFor({ timeout: WAIT_MS });
	await picker.getByRole('button', { name: /settings-music$/ }).click();
	await until('the picker in the music folder', async () => ({ ok: /settings-music$/.test((await picker.locator('.picker-path').textContent()) ?? '') }));
	await picker.getByRole('button', { name: 'Diesen Ordner wählen' }).click();
	const row = panel.locator('.folder-row', { hasText: 'settings-music' });
	await until('the folder listed with its tracks', async () => ({ ok: (await row.count()) === 1 && /2 Tracks/.test((await row.textContent()) ?? ''), text: await row.textContent().catch(() => '') }));
	const folders = await ipcFromPage(page, 'library_get_folders');
	if (!folders.some((f) => f.endsWith('settings-music'))) throw new Error(`library_get_folders: ${JSON.stringify(folders)}`);
	// Taking a folder out by keyboard leaves the focus on the folder now in its place, else
	// on the one before, else on the list's add button.
	const rows = panel.locator('.folder-row');
	const at = await row.evaluate((r) => [...r.parentElement.children].indexOf(r));
	const others = (await rows.count()) - 1;
	const next = others > 0 ? rows.nth(Math.min(at, others - 1)).getByRole('button', { name: 'Entfernen' }) : panel.getByRole('button', { name: 'Ordner hinzufügen' });
	await row.getByRole('button', { name: 'Entfernen' }).focus();
	await page.keyboard.press('Enter');
	await until('the focus beside the folder taken out', async () => ({ ok: (await row.count()) === 0 && (await hasFocus(next)), focus: await focusedText() }));

	// An address or model name pasted with blanks around it is stored and shown without
	// them; a field cleared shows the default now in force.
	await panel.getByRole('button', { name: 'KI', exact: true }).click();
	await panel.getByRole('combobox', { name: 'Anbieter' }).selectOption('ollama');
	const aiField = (name) => panel.locator('label.row', { hasText: name }).getByRole('textbox');
	const storedAi = (key) => ipcFromPage(page, 'get_setting', { key });
	for (const [name, key, typed, kept, shown] of [
		['Ollama-URL', 'ai.ollama_url', ' http://127.0.0.1:11434\t', 'http://127.0.0.1:11434', 'http://127.0.0.1:11434'],
		['Modell', 'ai.ollama_model', '  llama3.1 ', 'llama3.1', 'llama3.1'],
		['Modell', 'ai.ollama_model', '   ', '', 'qwen2.5']
	]) {
		const field = aiField(name);
		await field.fill(typed);
		await field.press('Tab');
		await until(`${key} stored as ${JSON.stringify(kept)}`, async () => ({ ok: (await storedAi(key)) === kept && (await field.inputValue()) === shown, stored: await storedAi(key), shown: await field.inputValue() }));
	}
	await panel.getByRole('combobox', { name: 'Anbieter' }).selectOption('anthropic');

	await panel.getByRole('button', { name: 'Erscheinungsbild' }).click();
	await panel.getByRole('button', { name: /Synthwave/ }).click();
	await page.waitForFunction(() => document.documentElement.dataset.theme === 'synthwave', null, { timeout: WAIT_MS });
	const stored = await ipcFromPage(page, 'get_setting', { key: 'appearance.v8.theme' });
	if (stored !== 'synthwave') throw new Error(`the theme setting is ${JSON.stringify(stored)}`);

	await panel.getByRole('button', { name: 'Über' }).click();
	await panel.getByText('Version 9.1.4').waitFor({ timeout: WAIT_MS });
	await panel.getByRole('button', { name: 'Open-Source-Lizenzen' }).click();
	const licences = page.getByRole('dialog', { name: 'Open-Source-Lizenzen' });
	await licences.getByText(/\d+ von \d+ Einträgen/).waitFor({ timeout: WAIT_MS });
	// A licence text longer than its box is read to its end by keyboard: Tab from its row
	// reaches it, and End scrolls the text itself.
	await licences.getByRole('searchbox', { name: 'Suchen' }).fill('libgtk-3');
	await licences.getByRole('button', { name: /libgtk-3-0/ }).click();
	const licenceText = licences.locator('pre').first();
	await licenceText.waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Tab');
	await page.keyboard.press('End');
	await until('the licence text scrolled to its end by keyboard', async () => {
		const [top, height, shown, focused] = await licenceText.evaluate((p) => [p.scrollTop, p.scrollHeight, p.clientHeight, document.activeElement === p]);
		return { ok: focused && height > shown && top + shown >= height - 1, top, height, shown, focused };
	});
	await licences.getByRole('button', { name: 'Schließen' }).click();
	await page.waitForLoadState('networkidle');
	const shot = join(dirname(program), '..', 'browser-test-settings.png');
	await page.screenshot({ path: shot });
	console.log(`browser test: settings (folder added and scanned, theme synthwave, about); screenshot ${shot}`);
	await page.close();
}

/**
 * A Subsonic server on loopback for the sources section: "ping" and "search3" signed with
 * the salted MD5 of the one password it knows, a failed envelope for any other signature.
 */
async function startSubsonic(password) {
	const seen = [];
	const server = createServer((req, res) => {
		const u = new URL(req.url, 'http://127.0.0.1');
		seen.push(u.pathname);
		const signed = u.searchParams.get('u') === 'anna' && u.searchParams.get('t') === createHash('md5').update(password + (u.searchParams.get('s') ?? '')).digest('hex');
		const answer = (body) => {
			res.writeHead(200, { 'Content-Type': 'application/json' });
			res.end(JSON.stringify({ 'subsonic-response': { status: 'ok', version: '1.16.1', type: 'navidrome', ...body } }));
		};
		if (!signed) {
			res.writeHead(200, { 'Content-Type': 'application/json' });
			res.end(JSON.stringify({ 'subsonic-response': { status: 'failed', version: '1.16.1', error: { code: 40, message: 'Wrong username or password' } } }));
		} else if (u.pathname === '/rest/ping') answer({});
		else if (u.pathname === '/rest/search3')
			answer({
				searchResult3: {
					song: [
						{ id: 's1', title: 'Fernes Lied', artist: 'Die Testband', album: 'Schleife', duration: 187, suffix: 'mp3' },
						// ids written as numbers, as some servers do: both hits come back with the empty id
						{ id: 7, title: 'Lied ohne Kennung', artist: 'Die Testband' },
						{ id: 8, title: 'Noch ein Lied ohne Kennung', artist: 'Die Testband' }
					]
				}
			});
		else {
			res.writeHead(404);
			res.end();
		}
	});
	await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
	return { base: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

/**
 * Settings → Sources against the fake Subsonic server: signed in (a password with blanks
 * around it, which are part of it), "Verbindung OK", a search, a hit added to the playlist
 * by title while its signed address shows nowhere; and Settings → Devices answering without
 * its back end.
 */
async function checkSources(browser, url, errors) {
	const sub = await startSubsonic('  geheim ');
	// every kind is tested on each visit; the ones never configured answer "noch nicht konfiguriert"
	const notConfigured = (cmd) => cmd === 'source_test';
	expectedRefusals.push(notConfigured);
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	try {
		await watchPage(page, errors);
		const panel = await openSettingsAt(page, url, 'Quellen');
		const sources = panel.locator('.media-sources');
		await sources.getByRole('tab', { name: 'Subsonic / Navidrome' }).waitFor({ timeout: WAIT_MS });
		await sources.getByLabel('Server-URL').fill(sub.base);
		await sources.getByLabel('Benutzer').fill('anna');
		await sources.getByLabel('Passwort').fill('  geheim ');
		await sources.getByRole('button', { name: 'Verbinden' }).click();
		await sources.getByText('✓ Verbindung OK').waitFor({ timeout: WAIT_MS });
		if ((await sources.locator('.tab.on .dot.ok').count()) !== 1) throw new Error('the Subsonic tab carries no ok dot');
		if ((await sources.getByLabel('Passwort').inputValue()) !== '') throw new Error('the password field kept the password');
		await sources.getByPlaceholder('Künstler, Titel, Album…').fill('Lied');
		await sources.getByPlaceholder('Künstler, Titel, Album…').press('Enter');
		const hit = sources.locator('.hit', { hasText: 'Fernes Lied' });
		await hit.waitFor({ timeout: WAIT_MS });
		if (!/Die Testband · Schleife/.test((await hit.textContent()) ?? '')) throw new Error(`the hit reads ${await hit.textContent()}`);
		// Hits that share an id (a server may list a song twice, or give ids the mapping cannot
		// read) are each shown: the list must not stop at the first repeated one.
		if ((await sources.locator('.hit').count()) !== 3) throw new Error(`the list shows ${await sources.locator('.hit').count()} of 3 hits`);
		await sources.locator('.hit', { hasText: 'Noch ein Lied ohne Kennung' }).waitFor({ timeout: WAIT_MS });
		await hit.getByRole('button', { name: 'Hinzufügen' }).click();
		await page.locator('.playlist-view').getByText('Fernes Lied').first().waitFor({ timeout: WAIT_MS });
		const html = await page.content();
		if (html.includes(sub.base)) throw new Error('the stream address (with its credentials) is shown in the page');
		if (!sub.seen.includes('/rest/ping') || !sub.seen.includes('/rest/search3')) throw new Error(`the server saw ${JSON.stringify(sub.seen)}`);

		await panel.getByRole('button', { name: 'Geräte', exact: true }).click();
		await panel.getByText(/Geräte konnten nicht geladen werden|Dieses Gerät/).first().waitFor({ timeout: WAIT_MS });
		await panel.getByRole('button', { name: 'Quellen', exact: true }).click();
		await sources.getByText('✓ Verbindung OK').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		const shot = join(dirname(program), '..', 'browser-test-sources.png');
		await page.screenshot({ path: shot });
		console.log(`browser test: sources (Subsonic signed in, searched, a hit added by title); screenshot ${shot}`);
	} finally {
		await page.close();
		expectedRefusals.splice(expectedRefusals.indexOf(notConfigured), 1);
		sub.close();
	}
}

/** Starts the program and resolves with the front end's address from its start-up line. */
const startProgram = (dataDir, extraEnv = {}) => startBrowserProgram(program, dataDir, extraEnv, START_TIMEOUT_MS);

/** The fresh folder's first page: the welcome notice, "Los geht's" storing its flag, none after a reload. */
async function checkWelcome(page, origin) {
	const notice = page.getByTestId('welcome-notice');
	await notice.waitFor({ timeout: WAIT_MS });
	const text = (await notice.textContent()) ?? '';
	if (!text.includes('Neue Statistik-DB wird angelegt')) throw new Error(`the welcome notice reads: ${text}`);
	if (!text.includes(origin.db_path)) throw new Error(`the welcome notice lacks the database path ${origin.db_path}`);
	await notice.getByRole('button', { name: "Los geht's" }).click();
	await until('the notice closing and its flag stored', async () => {
		const flag = await ipcFromPage(page, 'get_setting', { key: 'firstrun.acknowledged' });
		return { ok: flag === 'true' && (await notice.count()) === 0, flag };
	});
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await page.locator('.app-frame').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	if ((await page.getByTestId('welcome-notice').count()) !== 0) throw new Error('the welcome notice came back after a reload');
	console.log('browser test: welcome notice on a fresh folder, acknowledged, gone after a reload');
}

/** Two copies of one song made by ffmpeg: 320 kbps (deleted afterwards) and 128 kbps. */
function prepareDuplicates(dataDir) {
	const dir = join(dataDir, 'duplicates');
	mkdirSync(dir, { recursive: true });
	return [320, 128].map((kbps) => {
		const path = join(dir, `Doppel ${kbps}.mp3`);
		const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:a', 'libmp3lame', '-b:a', `${kbps}k`,
			'-metadata', 'artist=Zwilling', '-metadata', 'title=Doppelgänger', path]);
		if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
		return path;
	});
}

const statsRows = (dataDir, path) =>
	Number(spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), `SELECT count(*) FROM track_stats WHERE path = '${path.replaceAll("'", "''")}'`], { encoding: 'utf8' }).stdout);

/** The player window's theme and output pickers, and the duplicate finder with its purge. */
async function checkDialogs(browser, url, dataDir, errors) {
	const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	const player = page.locator('.player-window');
	await player.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');

	// A theme tile switches the theme and stores it.
	await player.getByRole('button', { name: 'Themes' }).click();
	const picker = page.getByTestId('theme-picker');
	await picker.waitFor({ timeout: WAIT_MS });
	if ((await picker.locator('[data-theme-id]').count()) !== 9) throw new Error('the theme picker does not show nine tiles');
	const shot = process.env.MAVELIN_DIALOGS_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-dialogs.png');
	await page.screenshot({ path: shot });
	await picker.locator('[data-theme-id="aqua"]').click();
	await until('the aqua theme applied and stored', async () => {
		const theme = await page.evaluate(() => document.documentElement.dataset.theme);
		const stored = await ipcFromPage(page, 'get_setting', { key: 'appearance.v8.theme' });
		return { ok: theme === 'aqua' && stored === 'aqua' && (await picker.count()) === 0, theme, stored };
	});

	// The output picker: nothing found here, so the notice with its straight quote.
	await player.getByRole('button', { name: 'Casten' }).click();
	const outputs = page.getByTestId('output-picker');
	await outputs.waitFor({ timeout: WAIT_MS });
	await until('the empty picker notice', async () => ({
		ok: ((await outputs.textContent()) ?? '').includes('klick „↻ Suchen".') && ((await outputs.textContent()) ?? '').includes('Lokal (dieser PC)'),
		text: await outputs.textContent()
	}), 20000);
	// (below the window's drag strip, which catches the mouse while a dialog is open)
	await page.mouse.click(5, 60);
	await until('the picker closed by its backdrop', async () => ({ ok: (await outputs.count()) === 0 }));

	// Duplicates: the missing 320 kbps copy and the existing 128 kbps one, the latter best.
	const [high, low] = prepareDuplicates(dataDir);
	for (const path of [high, low])
		await ipcFromPage(page, 'record_play_start_full', { path, title: 'Doppelgänger', artist: 'Zwilling', album: null, duration: 6 });
	rmSync(high);
	// The finder reads every copy's bit rate; the deleted one's read fails, which marks it missing.
	expectedRefusals.push((cmd, body) => cmd === 'get_metadata' && body?.path === high);
	const open = page.getByRole('button', { name: 'Duplikate' });
	await open.first().click();
	const finder = page.getByTestId('duplicate-finder');
	const group = finder.getByTestId('duplicate-group').filter({ hasText: 'Doppelgänger' });
	await group.waitFor({ timeout: WAIT_MS });
	const rows = group.locator('.row');
	const best = rows.first();
	if ((await best.getAttribute('data-path')) !== low || !((await best.textContent()) ?? '').includes('★ beste'))
		throw new Error(`the best copy is not the existing 128 kbps file: ${await group.textContent()}`);
	if (!((await rows.nth(1).textContent()) ?? '').includes('Datei fehlt')) throw new Error('the deleted copy is not marked missing');
	if (statsRows(dataDir, high) !== 1) throw new Error('the 320 kbps copy has no statistics row to remove');
	await rows.nth(1).getByRole('button', { name: 'Löschen' }).click();
	await page.getByRole('alertdialog').getByRole('button', { name: 'Löschen' }).click();
	await until('the purge of the missing copy', async () => ({ ok: statsRows(dataDir, high) === 0 && (await group.count()) === 0 }));
	if (statsRows(dataDir, low) !== 1) throw new Error('the purge removed the better copy too');
	await finder.getByRole('button', { name: 'Schließen' }).click();
	await page.waitForLoadState('networkidle');
	await page.close();
	console.log(`browser test: theme tile, empty output picker, duplicate finder; screenshot ${shot}`);
}

/** A read of the tags of a file that is gone (earlier steps delete some of theirs). */
const readOfGoneFile = (cmd, body) => cmd === 'get_metadata' && typeof body?.path === 'string' && !existsSync(body.path);

/**
 * An assistant on loopback speaking Ollama's chat call: each request is kept, and every
 * numbered track line is answered with the given year and album.
 */
async function startOllama(year, album) {
	const seen = [];
	const server = createServer((req, res) => {
		let body = '';
		req.on('data', (c) => (body += c));
		req.on('end', () => {
			if (req.method !== 'POST' || req.url !== '/api/chat') {
				res.writeHead(404);
				res.end();
				return;
			}
			const request = JSON.parse(body);
			seen.push(request);
			const user = request.messages?.find((m) => m.role === 'user')?.content ?? '';
			const results = [...user.matchAll(/^(\d+): artist=/gm)].map((m) => ({ index: Number(m[1]), year, release_date: null, album, genre: null, confidence: 0.9 }));
			res.writeHead(200, { 'Content-Type': 'application/json' });
			res.end(JSON.stringify({ model: request.model, message: { role: 'assistant', content: JSON.stringify({ results }) }, done: true }));
		});
	});
	await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
	return { base: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

/** Three short songs made by ffmpeg, each of its own sound, with title and artist but no year. */
function prepareRuleTracks(dataDir) {
	const dir = join(dataDir, 'rules');
	mkdirSync(dir, { recursive: true });
	return [
		['Regel Eins', 'sine=frequency=330:duration=8'],
		['Regel Zwei', 'sine=frequency=660:duration=8'],
		['Regel Drei', 'anoisesrc=color=pink:duration=8:amplitude=0.3']
	].map(([title, source], i) => {
		const path = join(dir, `regel${i + 1}.mp3`);
		const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-c:a', 'libmp3lame', '-b:a', '128k',
			'-metadata', 'artist=Regelband', '-metadata', `title=${title}`, path]);
		if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
		return { path, title, artist: 'Regelband', album: null, duration: 8 };
	});
}

/**
 * The rule playlists, similar tracks, the similarity station and the assistant's proposals
 * against the real back end: a rule previewed, saved twice under one id and taken into the
 * playlist; neighbours found after the audio analysis; the year proposed by a fake Ollama
 * written into the file (read back with ffprobe) and undone again.
 */
async function checkRuleAndAssistantDialogs(browser, url, dataDir, errors) {
	const tracks = prepareRuleTracks(dataDir);
	const ollama = await startOllama(1987, 'Fundstücke');
	// The similarity station reads every neighbour's tags, also of files earlier steps deleted.
	expectedRefusals.push(readOfGoneFile);
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	try {
		await watchPage(page, errors);
		const releaseSaves = await holdPageSaves(page);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		for (const [i, t] of tracks.entries()) {
			await ipcFromPage(page, 'record_play_start_full', { path: t.path, title: t.title, artist: t.artist, album: null, duration: 8 });
			await ipcFromPage(page, 'record_play_end', { path: t.path, playedDuration: 8, totalDuration: 8, wasSkipped: false, naturallyEnded: true });
			await ipcFromPage(page, 'set_track_rating', { path: t.path, rating: i < 2 ? 5 : 2 });
		}
		await ipcFromPage(page, 'save_setting', { key: 'ai.provider', value: 'ollama' });
		await ipcFromPage(page, 'save_setting', { key: 'ai.ollama_url', value: ollama.base });
		const view = page.locator('.playlist-view');
		// The three songs as the playlist: the page's own saves until the reload (its changes as
		// the ratings reach it, after its short delay, and its unload save) are held back, since
		// they would write its old list over them. The reloaded page stores its own again.
		await page.waitForLoadState('networkidle');
		await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
		await page.reload({ waitUntil: 'load' });
		await releaseSaves();
		await until('the three songs shown', async () => ({
			ok: (await view.locator('.row', { hasText: 'Regel Drei' }).count()) === 1,
			rows: await view.locator('.row').allTextContents()
		}), 20000);
		await page.waitForLoadState('networkidle');

		// The rule editor's default copy (rating at least 4): previewed, saved twice under one id.
		await view.getByRole('button', { name: 'Regeln' }).click();
		const rules = page.getByTestId('smart-playlist-editor');
		await rules.waitFor({ timeout: WAIT_MS });
		await rules.getByPlaceholder('z.B. Top 50 Favoriten').fill('Beste Regeln');
		await rules.getByRole('button', { name: 'Vorschau', exact: true }).click();
		const preview = rules.locator('ol.preview');
		await until('the preview of the rated songs', async () => {
			const text = (await preview.textContent().catch(() => '')) ?? '';
			return { ok: text.includes('Regel Eins') && text.includes('Regel Zwei') && !text.includes('Regel Drei'), text };
		});
		const heading = (await rules.getByRole('heading', { name: /^Vorschau \(\d+\)$/ }).textContent()) ?? '';
		const shown = Number(heading.match(/\d+/)?.[0]);
		if (shown !== (await preview.locator('li').count())) throw new Error(`"${heading}" does not count the preview's rows`);
		await rules.getByRole('button', { name: 'Speichern' }).click();
		await rules.getByRole('status').filter({ hasText: /^Gespeichert \(#\d+\)\.$/ }).waitFor({ timeout: WAIT_MS });
		const first = (await rules.getByRole('status').textContent()) ?? '';
		await rules.locator('aside').getByRole('button', { name: 'Beste Regeln' }).waitFor({ timeout: WAIT_MS });
		await rules.getByRole('button', { name: 'Speichern' }).click();
		await until('the second save', async () => ({ ok: ((await rules.getByRole('status').textContent()) ?? '') === first }));
		const saved = (await ipcFromPage(page, 'smart_playlist_list')).filter((s) => s.name === 'Beste Regeln');
		if (saved.length !== 1 || `Gespeichert (#${saved[0].id}).` !== first) throw new Error(`two saves left ${JSON.stringify(saved)} (${first})`);
		await page.screenshot({ path: join(dirname(program), '..', 'browser-test-rules.png') });
		await page.getByTestId('rule-playlists').getByRole('button', { name: 'Schließen' }).first().click();

		// The audio analysis, then the neighbours of the first song.
		await ipcFromPage(page, 'extract_all_features', { force: false });
		await until('the analysis of the three songs', async () => {
			const s = await ipcFromPage(page, 'get_extraction_status');
			return { ok: s?.running === false && s?.done >= 3, s };
		}, 120000);
		await ipcFromPage(page, 'reload_feature_store');
		await view.locator('.row', { hasText: 'Regel Eins' }).first().click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Ähnliche Tracks finden' }).click();
		const similar = page.getByTestId('similar-tracks');
		await similar.waitFor({ timeout: WAIT_MS });
		await until('the neighbours listed', async () => {
			const text = (await similar.textContent()) ?? '';
			return { ok: (await similar.locator('li').count()) > 0 && /Regel (Zwei|Drei)/.test(text) && !text.includes('Suche ähnliche'), text };
		}, 20000);
		const neighbours = await similar.locator('li').allTextContents();
		if (neighbours.some((t) => t.includes('Regel Eins'))) throw new Error(`the song is listed as its own neighbour: ${JSON.stringify(neighbours)}`);
		await similar.getByRole('button', { name: 'Schließen' }).last().click();
		await similar.waitFor({ state: 'detached', timeout: WAIT_MS });

		// The assistant's year written into the third song, then undone.
		const yearOf = () => fileTags(tracks[2].path).date ?? null;
		if (yearOf() !== null) throw new Error('the song has a year before the assistant');
		await view.locator('.row', { hasText: 'Regel Drei' }).first().click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'KI: Infos finden…' }).click();
		const enrich = page.getByTestId('ai-enrich');
		const confirmButton = enrich.getByRole('button', { name: 'Bestätigen (1)' });
		await confirmButton.waitFor({ timeout: WAIT_MS });
		const asked = ollama.seen.at(-1)?.messages?.find((m) => m.role === 'user')?.content ?? '';
		if (!asked.includes('title="Regel Drei"')) throw new Error(`the assistant was asked: ${asked}`);
		if (!((await enrich.textContent()) ?? '').includes('1987')) throw new Error('the proposed year is not shown');
		await page.screenshot({ path: join(dirname(program), '..', 'browser-test-enrich.png') });
		await confirmButton.click();
		await enrich.waitFor({ state: 'detached', timeout: WAIT_MS });
		if (yearOf() !== '1987') throw new Error(`ffprobe reads the year ${yearOf()}`);
		await page.locator('.toast-message', { hasText: '1 Track aktualisiert.' }).waitFor({ timeout: WAIT_MS });
		await page.getByRole('button', { name: 'Rückgängig' }).click();
		await until('the year undone in the file', async () => ({ ok: yearOf() === null, year: yearOf() }));

		// The saved rule taken into the playlist, replacing it.
		await view.getByRole('button', { name: 'Regeln' }).click();
		await rules.locator('aside').getByRole('button', { name: 'Beste Regeln' }).click();
		await rules.getByRole('button', { name: 'Vorschau', exact: true }).click();
		await rules.getByRole('heading', { name: `Vorschau (${shown})` }).waitFor({ timeout: WAIT_MS });
		await rules.getByRole('button', { name: '→ In Playlist' }).click();
		await rules.getByRole('status').filter({ hasText: `${shown} Tracks in die Playlist übernommen.` }).waitFor({ timeout: WAIT_MS });
		await page.getByTestId('rule-playlists').getByRole('button', { name: 'Schließen' }).first().click();
		await until('the playlist holding the rule\'s songs', async () => {
			const state = JSON.parse((await ipcFromPage(page, 'load_playlist_state')) ?? '{}');
			const paths = (state.tracks ?? []).map((t) => t.path);
			return { ok: paths.length === shown && paths.includes(tracks[0].path) && !paths.includes(tracks[2].path), paths };
		});

		// The similarity station: the playlist replaced by the seed and its neighbours, playing.
		await view.locator('.row', { hasText: 'Regel Eins' }).first().click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Ähnlichkeits-Radio starten' }).click();
		const recorded = playRecorded(page, tracks[0].path);
		await page.getByRole('alertdialog').getByRole('button', { name: 'Station starten' }).click();
		await until('the station playing from its seed', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			const state = JSON.parse((await ipcFromPage(page, 'load_playlist_state')) ?? '{}');
			const paths = (state.tracks ?? []).map((t) => t.path);
			return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path && paths[0] === tracks[0].path && paths.length > 1 && new Set(paths).size === paths.length, paths };
		}, 20000);
		await page.locator('.toast-message', { hasText: /^Station mit \d+ Titeln gestartet\.$/ }).waitFor({ timeout: WAIT_MS });
		await recorded;
		await page.keyboard.press('Control+KeyS');
		await until('the station stopped', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === false }));
		await page.waitForLoadState('networkidle');
		console.log('browser test: rule playlist saved under one id and taken over, similar tracks, similarity station, assistant year written and undone');
	} finally {
		await page.close();
		expectedRefusals.splice(expectedRefusals.indexOf(readOfGoneFile), 1);
		ollama.close();
	}
}

/**
 * Two copies of the program paired through Settings → Devices. Their peer API listens on every
 * interface, so the pairing runs in a network namespace of its own with only loopback up:
 * this file runs again there (under `unshare -n -m`) and does the pairing in that copy.
 */
async function checkPairedDevices(dataDir) {
	const dir = join(dataDir, 'devices');
	mkdirSync(dir, { recursive: true });
	const child = spawn('unshare', ['-n', '-m', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"', process.execPath, fileURLToPath(import.meta.url)], {
		env: { ...process.env, MAVELIN_V9: program, MAVELIN_PAIRING_DIR: dir, PULSE_SERVER: `unix:${join(dataDir, 'runtime', 'pulse', 'native')}` },
		stdio: 'inherit'
	});
	const timer = setTimeout(() => child.kill('SIGKILL'), 300000);
	const [code, signal] = await new Promise((r) => child.once('exit', (...a) => r(a)));
	clearTimeout(timer);
	if (code !== 0) throw new Error(`the paired devices failed (${signal ?? `exit ${code}`})`);
}

/** One side of the pairing: its own folder, keyring on its own bus, and port. */
async function startPairingSide(dir, name, port) {
	const side = join(dir, name);
	mkdirSync(join(side, 'runtime'), { mode: 0o700, recursive: true });
	const stopKeyring = startKeyring(side);
	const tracks = preparePlaylist(side);
	const started = startProgram(side, {
		MAVELIN_HTTP_PORT: String(port),
		DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
		PULSE_SERVER: process.env.PULSE_SERVER
	});
	return { ...started, name, port, tracks, stopKeyring };
}

/** The devices section of one side, its name set, the first-run notice acknowledged. */
async function openDevices(browser, side, errors) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	await page.goto(await side.address, { waitUntil: 'load' });
	const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await ipcFromPage(page, 'device_set_name', { name: side.name });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await tabs.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await tabs.getByRole('button', { name: 'Einstellungen' }).click();
	const panel = page.locator('.settings-panel');
	await panel.getByRole('button', { name: 'Geräte', exact: true }).click();
	const devices = panel.locator('.devices-panel');
	await devices.getByRole('heading', { name: 'Dieses Gerät' }).waitFor({ timeout: WAIT_MS });
	return { page, devices };
}

/**
 * Inside the namespace: "Studio" pairs with "Küche" through "Adresse selbst eingeben", the
 * code Küche shows typed with stray characters; each then lists the other, and Studio's
 * remote control plays and pauses Küche's player.
 */
async function pairDevicesInside() {
	const dir = process.env.MAVELIN_PAIRING_DIR;
	const errors = [];
	const sides = [];
	let browser;
	try {
		sides.push(await startPairingSide(dir, 'Studio', 47310), await startPairingSide(dir, 'Küche', 47320));
		const [studio, kitchen] = sides;
		const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
		browser = withLoadedMachineDeadlines(await chromium.launch({ executablePath: browserPath, headless: true, args: asRoot ? ['--no-sandbox'] : [] }));
		const a = await openDevices(browser, studio, errors);
		const b = await openDevices(browser, kitchen, errors);

		// Küche shows its code (the switch for other devices turns on with it).
		await b.devices.getByRole('button', { name: 'Code anzeigen', exact: true }).click();
		const codeText = (await b.devices.getByTestId('pairing-code').textContent({ timeout: WAIT_MS })) ?? '';
		const digits = codeText.replace(/\D/g, '');
		if (!/^\d{3} \d{3}$/.test(codeText.trim())) throw new Error(`the pairing code reads "${codeText}"`);
		const kitchenKey = (await b.devices.locator('.pairing code').textContent())?.trim();
		if (!/gültig noch \d+ s/.test((await b.devices.locator('.pairing').textContent()) ?? '')) throw new Error('the pairing window shows no time left');

		// Studio finds it by address, compares the key, and pairs with the code.
		await a.devices.getByText('Adresse selbst eingeben').click();
		await a.devices.getByRole('textbox', { name: 'Adresse' }).fill('127.0.0.1');
		await a.devices.getByRole('spinbutton', { name: 'Port' }).fill(String(kitchen.port + 2));
		await a.devices.getByRole('button', { name: 'Verbinden' }).click();
		const target = a.devices.locator('.target');
		await target.waitFor({ timeout: WAIT_MS });
		if (!((await target.textContent()) ?? '').includes('Küche')) throw new Error(`the probe shows ${await target.textContent()}`);
		if ((await target.locator('code').textContent())?.trim() !== kitchenKey) throw new Error('the probed key is not the one Küche shows');
		const pair = target.getByRole('button', { name: 'Koppeln' });
		const code = target.getByRole('textbox', { name: 'Code' });
		if (!(await pair.isDisabled()) || !(await code.isDisabled())) throw new Error('pairing is offered before the key is confirmed');
		await target.getByRole('checkbox', { name: 'Ja, identisch' }).check();
		await code.fill(`${digits.slice(0, 2)}a${digits[2]} ${digits.slice(3, 5)} ${digits[5]}`);
		if ((await code.inputValue()) !== digits) throw new Error(`the code field reads "${await code.inputValue()}"`);
		await pair.click();
		const peerRow = (d, name) => d.locator('.peer-row', { hasText: name });
		await peerRow(a.devices, 'Küche').waitFor({ timeout: WAIT_MS });
		await until('Küche listing Studio', async () => {
			const overview = await ipcFromPage(b.page, 'devices_overview');
			return { ok: overview?.peers?.some((p) => p.name === 'Studio') === true, peers: overview?.peers };
		});
		await b.page.locator('.settings-panel').getByRole('button', { name: 'Audio', exact: true }).click();
		await b.page.locator('.settings-panel').getByRole('button', { name: 'Geräte', exact: true }).click();
		await peerRow(b.devices, 'Studio').waitFor({ timeout: WAIT_MS });

		// Studio's remote control plays Küche's prepared track and pauses it again.
		await peerRow(a.devices, 'Küche').getByRole('button', { name: 'Steuern' }).click();
		const remote = a.page.getByRole('dialog', { name: 'Fernsteuerung · Küche' });
		await remote.getByText('Erster Ton').waitFor({ timeout: WAIT_MS });
		await remote.getByRole('button', { name: 'Abspielen' }).click();
		await until('Küche playing', async () => {
			const s = await ipcFromPage(b.page, 'get_player_state');
			return { ok: s?.is_playing === true && s?.current_track?.path === kitchen.tracks[0].path, s };
		}, 20000);
		await remote.getByText('Spielt').waitFor({ timeout: WAIT_MS });
		const shot = join(dirname(program), '..', 'browser-test-devices.png');
		await a.page.screenshot({ path: shot });
		await until('Küche a second into the track', async () => {
			const s = await ipcFromPage(b.page, 'get_player_state');
			return { ok: s?.is_playing === true && s.position >= 1, s };
		}, 20000);
		await remote.getByRole('button', { name: 'Pause' }).click();
		await until('Küche paused', async () => ({ ok: (await ipcFromPage(b.page, 'get_player_state'))?.is_playing === false }));
		await remote.getByText('Pausiert').waitFor({ timeout: WAIT_MS });
		// A screen reader hears which stars are lit, and the volume slider by its name alone.
		const stars = await remote.getByRole('button', { name: /^\d Sterne?$/ }).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-pressed')));
		const lit = stars.filter((v) => v === 'true').length;
		if (stars.length !== 5 || !stars.every((v, i) => v === String(i < lit)))
			throw new Error(`the remote stars read as pressed: ${JSON.stringify(stars)}`);
		await remote.getByRole('slider', { name: 'Lautstärke', exact: true }).waitFor({ timeout: WAIT_MS });
		await checkPeerLibrary({ here: a.page, there: b.page, device: { name: kitchen.name, dir: join(dir, kitchen.name) }, ipc: ipcFromPage, until, prepareLibraryFiles, shot: join(dirname(program), '..', 'browser-test-peer-library.png'), refusals: expectedRefusals });
		await b.page.keyboard.press('Control+KeyS');
		await until('Küche stopped', async () => {
			const s = await ipcFromPage(b.page, 'get_player_state');
			return { ok: s?.is_playing === false && s.position === 0, s };
		}, 20000);
		for (const p of [a.page, b.page]) {
			await p.waitForLoadState('networkidle');
			await p.close();
		}
		if (errors.length) throw new Error(`errors while pairing:\n  ${errors.join('\n  ')}`);
		console.log(`browser test: two programs paired by address and code, each listing the other, remote play and pause; screenshot ${shot}`);
	} catch (e) {
		fail(`${e instanceof Error ? e.message : String(e)}\n${sides.map((s) => `${s.name} output:\n${s.log()}`).join('\n')}`);
	} finally {
		await browser?.close().catch(() => {});
		for (const s of sides) {
			await stopProgram(s.child);
			s.stopKeyring();
		}
	}
}

/**
 * The "Für Dich" tab on the analysed library: the predictor's cards, each shown path reported
 * once however often the list is drawn, one hidden (and ignored by the back end), the rest
 * taken into the playlist, and the profile tab.
 */
async function checkForYou(browser, url, errors) {
	const analysed = (cmd) => cmd === 'extract_all_features';
	// The recommendations may name files earlier steps deleted; taking them in reads their tags.
	expectedRefusals.push(analysed, readOfGoneFile);
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	const reported = [];
	page.on('request', (r) => {
		if (new URL(r.url()).pathname === '/ipc/record_recommendation_impressions')
			for (const i of JSON.parse(r.postData() ?? '{}').impressions ?? []) reported.push(i);
	});
	try {
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		// An empty playlist, to take the cards in.
		await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks: [], currentIndex: -1, shuffle: false, repeat: 'none' }) });
		await page.reload({ waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		// The cards need analysed songs; after an earlier step's analysis the back end answers
		// that there is nothing to do.
		await ipcFromPage(page, 'extract_all_features', { force: false }).catch((e) => {
			if (!/Nichts zu tun/.test(String(e))) throw e;
		});
		await until('the analysis', async () => ({ ok: (await ipcFromPage(page, 'get_extraction_status'))?.running === false }), 120000);
		await ipcFromPage(page, 'reload_feature_store');
		if ((await ipcFromPage(page, 'get_recommendations', { mode: 'for_you', limit: 15 })).length < 2) throw new Error('the predictor recommends less than two songs');

		await page.locator('.tab-bar').getByRole('button', { name: 'Für Dich' }).click();
		const panel = page.locator('.for-you-panel');
		const cards = panel.locator('.rec-card');
		const shownPaths = () => reported.filter((i) => i.source === 'for-you').map((i) => i.track_path);
		await until('the recommended cards, each reported', async () => ({ ok: (await cards.count()) >= 2 && shownPaths().length === (await cards.count()), cards: await cards.count(), reported }));
		const count = await cards.count();
		await panel.locator('.bar').getByText(`${count} Titel`, { exact: true }).waitFor({ timeout: WAIT_MS });
		// The list is loaded and drawn again by "Entdecken" and back: nothing is reported twice.
		await panel.getByRole('button', { name: 'Entdecken' }).click();
		await panel.getByRole('button', { name: 'Für Dich' }).click();
		await until('the cards again', async () => ({ ok: (await cards.count()) === count }));
		await page.waitForLoadState('networkidle');
		if (new Set(shownPaths()).size !== shownPaths().length) throw new Error(`a shown card was reported twice: ${JSON.stringify(reported)}`);
		const shot = join(dirname(program), '..', 'browser-test-for-you.png');
		await page.screenshot({ path: shot });

		// One hidden: gone from the panel and ignored by the back end.
		const ignored = page.waitForRequest((r) => new URL(r.url()).pathname === '/ipc/ignore_track');
		await cards.first().getByRole('button', { name: 'Ausblenden' }).click();
		const hidden = JSON.parse((await ignored).postData() ?? '{}').trackPath;
		if (!shownPaths().includes(hidden)) throw new Error(`the hidden card's path ${hidden} was never shown`);
		await until('the card hidden', async () => ({ ok: (await cards.count()) === count - 1 }));
		await until('the song ignored', async () => {
			const again = (await ipcFromPage(page, 'get_recommendations', { mode: 'for_you', limit: 15 })).map((r) => r.track_path);
			return { ok: !again.includes(hidden), again };
		});

		// The rest into the playlist.
		await panel.getByRole('button', { name: 'Alle zur Playlist' }).click();
		await until('the cards added to the playlist', async () => {
			const added = (JSON.parse((await ipcFromPage(page, 'load_playlist_state')) ?? '{}').tracks ?? []).map((t) => t.path);
			const readable = [...new Set(shownPaths())].filter((p) => p !== hidden && existsSync(p));
			return { ok: added.length === readable.length && readable.every((p) => added.includes(p)), added, readable };
		});

		await panel.getByRole('button', { name: 'Profil' }).click();
		await panel.locator('.body').filter({ hasNotText: 'Empfehlungen werden geladen' }).waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		console.log(`browser test: for-you cards reported once, one hidden and ignored, the rest added to the playlist; screenshot ${shot}`);
	} finally {
		await page.close();
		for (const test of [analysed, readOfGoneFile]) expectedRefusals.splice(expectedRefusals.indexOf(test), 1);
	}
}

/** A finger on the page: put down at a point, moved in steps, held, lifted (touch events through the browser's protocol). */
async function finger(page) {
	const cdp = await page.context().newCDPSession(page);
	let at = { x: 0, y: 0 };
	const send = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
	return {
		down: async (x, y) => {
			at = { x, y };
			await send('touchStart', [{ x, y }]);
		},
		move: async (x, y, steps = 8) => {
			const from = at;
			for (let i = 1; i <= steps; i++) {
				at = { x: from.x + ((x - from.x) * i) / steps, y: from.y + ((y - from.y) * i) / steps };
				await send('touchMove', [at]);
				await page.waitForTimeout(20);
			}
		},
		up: () => send('touchEnd', []),
		cancel: () => send('touchCancel', []),
		detach: () => cdp.detach()
	};
}

const centre = async (locator) => {
	const b = await locator.boundingBox();
	if (!b) throw new Error('a touched element has no box');
	return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

/**
 * A phone page on the prepared playlist: its mobile player showing, the playlist stored through
 * the page and the first-run notice acknowledged, then reloaded so both are read at start.
 */
async function openPhoneWithPlaylist(page, url, dataDir, errors) {
	const tracks = preparePlaylist(dataDir);
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	const player = page.locator('.mobile-player');
	await player.waitFor({ timeout: WAIT_MS });
	await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await player.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	return { tracks, player };
}

/**
 * The touch layout under a finger: a seek drag cancelled by the system leaves the playback where
 * it was; in the playlist sheet a long press on a row starts select mode with that row, and a row
 * dragged by its grip onto the next one moves below it, still the selected one.
 */
async function checkTouchPlaylist(browser, url, dataDir, errors) {
	const phone = await browser.newContext({ userAgent: ANDROID_UA, viewport: { width: 412, height: 860 }, hasTouch: true, isMobile: true });
	const page = await phone.newPage();
	try {
		const { tracks, player } = await openPhoneWithPlaylist(page, url, dataDir, errors);
		const hand = await finger(page);

		// A seek drag that the system cancels seeks nothing, and the bar follows the playback again.
		const recorded = playRecorded(page, tracks[0].path);
		await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
		await until('playing the first track', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === true }));
		await recorded;
		const seekBar = player.getByRole('slider', { name: 'Track-Position' }).first();
		const sb = await seekBar.boundingBox();
		const shown = async () => Number(await seekBar.getAttribute('aria-valuenow'));
		await hand.down(sb.x + sb.width * 0.85, sb.y + sb.height / 2);
		await hand.move(sb.x + sb.width * 0.95, sb.y + sb.height / 2);
		await until('the drag previewed near the end', async () => ({ ok: (await shown()) >= 16, shown: await shown() }));
		await hand.cancel();
		await until('the bar following the playback again, unseeked', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			return { ok: (await shown()) <= 12 && s?.position < 12, shown: await shown(), position: s?.position };
		});
		await player.getByRole('button', { name: 'Pause', exact: true }).click();
		await until('pausing', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === false }));

		await player.getByRole('button', { name: /^Playlist \d+\/\d+$/ }).click();
		// In portrait the playlist slides in as a sheet: rows are pressed where they come to rest.
		await page.waitForFunction(() => document.querySelector('.pl-sheet-open > .playlist-area')?.getAnimations().length === 0);
		const view = page.locator('.playlist-view');
		const rows = view.locator('.row');
		await until('the two rows in the sheet', async () => ({ ok: (await rows.count()) === 2 }));

		// A long press selects the row it rests on, and does not play it.
		const second = await centre(rows.nth(1).locator('.c-title'));
		await hand.down(second.x, second.y);
		// The press is held until the page has taken it as a long one (its timer fires while
		// the finger rests), not for a fixed time a busy page may not have measured yet.
		const bar = view.locator('.select-bar');
		await bar.getByText('1 ausgewählt').waitFor({ timeout: WAIT_MS });
		await hand.up();
		if (!(await rows.nth(1).evaluate((e) => e.classList.contains('selected')))) throw new Error('the long-pressed row is not the selected one');
		if ((await ipcFromPage(page, 'get_player_state'))?.is_playing === true) throw new Error('the long press played the row');
		await bar.getByRole('button', { name: 'Fertig' }).click();
		await until('select mode ended', async () => ({ ok: (await bar.count()) === 0 }));

		// The first row dragged by its grip onto the lower half of the second moves below it.
		const grip = await centre(rows.nth(0).getByRole('button', { name: 'Verschieben' }));
		const target = await rows.nth(1).boundingBox();
		await hand.down(grip.x, grip.y);
		await hand.move(grip.x, target.y + target.height * 0.75);
		if (!(await rows.nth(1).evaluate((e) => e.classList.contains('drop')))) throw new Error('the row under the finger is not marked as the drop target');
		await hand.up();
		await until('the rows in their new order', async () => {
			const stored = JSON.parse((await ipcFromPage(page, 'load_playlist_state')) ?? '{}').tracks?.map((t) => t.path) ?? [];
			const shown = await rows.allTextContents();
			return { ok: stored.join() === [tracks[1].path, tracks[0].path].join() && /Zweiter Ton/.test(shown[0] ?? ''), stored, shown };
		});
		// The selection went with the dragged track: Delete now would take out that one.
		const marked = await rows.evaluateAll((rs) => rs.map((r) => r.classList.contains('selected')));
		if (marked.join() !== 'false,true') throw new Error(`after the drop the selection is not on the moved row: ${JSON.stringify(marked)}`);
		const shot = join(dirname(program), '..', 'browser-test-touch-playlist.png');
		await page.screenshot({ path: shot });
		await page.waitForLoadState('networkidle');
		await hand.detach();
		await page.close();
		await checkLongGripDrag(phone, url, dataDir, errors);
		console.log(`browser test: touch playlist: long press selects, a grip drag moves a row, also far down a long list; screenshot ${shot}`);
	} finally {
		await phone.close();
	}
}

/**
 * In a list long enough for virtual rows, the playing track dragged by its grip with the finger
 * held at the list's bottom edge: the list scrolls on until the dragged row has left the rendered
 * rows (and its grip the page), and the release over a row far below still moves the track there,
 * the current index with it.
 */
async function checkLongGripDrag(phone, url, dataDir, errors) {
	const page = await phone.newPage();
	const {
		tracks: [playing]
	} = await openPhoneWithPlaylist(page, url, dataDir, errors);
	const others = Array.from({ length: 449 }, (_, i) => {
		const n = String(i + 1).padStart(3, '0');
		return { path: `/nowhere/long/lang${n}.wav`, title: `Lang ${n}`, artist: 'Lang', album: 'Lang', duration: 5 };
	});
	const tracks = [playing, ...others];
	// The files after the playing track are not there: lining them up to follow it (also while
	// it is paused) is refused, and the player says so in its log.
	const goneNext = (cmd, body) => cmd === 'queue_next_track' && String(body?.path ?? '').startsWith('/nowhere/long/');
	const goneNextLog = /^Failed to queue next track: .*No such file or directory/;
	expectedRefusals.push(goneNext);
	NOT_BUILT_LOGS.push(goneNextLog);
	await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	const player = page.locator('.mobile-player');
	await player.waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await player.getByRole('button', { name: /^Playlist \d+\/\d+$/ }).click();
	await page.waitForFunction(() => document.querySelector('.pl-sheet-open > .playlist-area')?.getAnimations().length === 0);
	const view = page.locator('.playlist-view');
	const first = view.locator('.row[data-index="0"]');
	await first.waitFor({ timeout: WAIT_MS });
	const list = await view.locator('.rows').boundingBox();
	const hand = await finger(page);
	const grip = await centre(first.getByRole('button', { name: 'Verschieben' }));
	await hand.down(grip.x, grip.y);
	await hand.move(grip.x, list.y + list.height - 10);
	await until('the dragged row scrolled out of the rendered rows', async () => {
		const scrolled = await view.locator('.rows').evaluate((e) => e.scrollTop);
		return { ok: (await first.count()) === 0 && scrolled > 1500, scrolled };
	});
	const rest = { x: grip.x, y: list.y + list.height / 2 };
	await hand.move(rest.x, rest.y);
	const target = await page.evaluate(({ x, y }) => Number(document.elementFromPoint(x, y)?.closest('.row')?.getAttribute('data-index') ?? -1), rest);
	if (!(target > 0)) throw new Error(`no row under the finger after the scroll: ${target}`);
	await hand.up();
	await hand.detach();
	await until('the playing track moved far down the long list', async () => {
		const saved = JSON.parse((await ipcFromPage(page, 'load_playlist_state')) ?? '{}');
		const at = (saved.tracks ?? []).findIndex((t) => t.path === playing.path);
		return { ok: at === target && saved.currentIndex === target, at, target, currentIndex: saved.currentIndex };
	});
	const drops = await view.locator('.row.drop').count();
	if (drops !== 0) throw new Error(`a row is still marked as the drop target after the release: ${drops}`);
	await page.waitForLoadState('networkidle');
	await page.close();
	expectedRefusals.splice(expectedRefusals.indexOf(goneNext), 1);
	NOT_BUILT_LOGS.splice(NOT_BUILT_LOGS.indexOf(goneNextLog), 1);
}

/** A live stream on loopback: an endless MP3 sent in small pieces, as a station sends it. */
async function startStream(dataDir) {
	const file = join(dataDir, 'stream.mp3');
	const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=523:duration=20', '-c:a', 'libmp3lame', '-b:a', '128k', file]);
	if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
	const bytes = readFileSync(file);
	const server = createServer((req, res) => {
		res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
		let at = 0;
		const tick = setInterval(() => {
			if (at >= bytes.length) at = 0;
			res.write(bytes.subarray(at, at + 4000));
			at += 4000;
		}, 200);
		req.on('close', () => clearInterval(tick));
	});
	await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
	return { url: `http://127.0.0.1:${server.address().port}/live.mp3`, close: () => server.close() };
}

/** The radio tab: the built-in list, a station added by hand, played live and stopped. */
async function checkRadio(browser, url, dataDir, errors) {
	const stream = await startStream(dataDir);
	expectedRefusals.push((cmd, body) => cmd === 'record_playback_event' && body?.path === stream.url);
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		await page.locator('.tab-bar').getByRole('button', { name: 'Radio' }).click();
		const panel = page.locator('.radio-panel');
		await panel.waitFor({ timeout: WAIT_MS });
		const rows = panel.getByRole('list', { name: 'Meine Stationen' }).locator('li.row');
		await until('the built-in stations with the refreshed count', async () => {
			const fip = (await rows.filter({ hasText: 'FIP' }).first().textContent()) ?? '';
			return { ok: (await rows.count()) === 12 && fip.includes('12.345'), fip };
		});

		await panel.getByRole('button', { name: 'URL' }).click();
		const form = panel.getByTestId('radio-add');
		await form.getByRole('button', { name: 'Manuell als Favorit hinzufügen' }).click();
		await until('the required fields', async () => ({ ok: ((await form.textContent()) ?? '').includes('Name und URL sind Pflichtfelder.') }));
		await form.getByPlaceholder('z.B. Lieblings-Stream').fill('Loopback FM');
		await form.locator('input[type="url"]').fill(stream.url);
		await form.getByRole('button', { name: 'Manuell als Favorit hinzufügen' }).click();
		await until('the station on top', async () => ({ ok: (await rows.count()) === 13 && ((await rows.first().textContent()) ?? '').includes('Loopback FM') }));

		await rows.first().click();
		await until('the live stream', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			const now = (await panel.getByTestId('radio-now').textContent()) ?? '';
			return { ok: s?.is_playing === true && s?.current_track?.path === stream.url && now.includes('Loopback FM') && !now.includes('Verbinde'), now, s };
		}, 20000);
		await page.keyboard.press('Space');
		await until('the stream stopped or paused', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === false }));
		const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('v7_radio_stations') ?? '[]')[0]);
		if (kept?.url !== stream.url || kept?.favorite !== true) throw new Error(`the stored list does not begin with the new favourite: ${JSON.stringify(kept)}`);
		const shot = join(dirname(program), '..', 'browser-test-radio.png');
		await page.screenshot({ path: shot });
		await page.close();
		console.log(`browser test: radio list, station added by hand, played live and stopped; screenshot ${shot}`);
	} finally {
		stream.close();
	}
}

/** The lyrics tab: the timed lines of the ".lrc" beside the playing file, following it. */
async function checkLyrics(browser, url, dataDir, errors) {
	const track = join(dataDir, 'music', 'tone1.wav');
	writeFileSync(join(dataDir, 'music', 'tone1.lrc'), '[ar:Testkünstler]\n[00:00.00]Erste Zeile\n[00:01.50]Zweite Zeile\n[00:40.00]Viel später\n');
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	// Earlier steps changed the playlist: it begins anew with the one file.
	const playlist = { version: 4, tracks: [{ path: track, title: 'Erster Ton', artist: 'Testkünstler', album: 'Testalbum', duration: 20 }], currentIndex: 0, shuffle: false, repeat: 'none' };
	await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify(playlist) });
	await page.reload({ waitUntil: 'load' });
	await page.locator('.playlist-view .row', { hasText: 'Erster Ton' }).waitFor({ timeout: WAIT_MS });
	await page.locator('.tab-bar').getByRole('button', { name: 'Songtexte' }).click();
	const panel = page.locator('.lyrics-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	await page.locator('.playlist-view .row', { hasText: 'Erster Ton' }).first().click();
	await until('the side file following the position', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		const chip = (await panel.getByTestId('lyrics-source').textContent()) ?? '';
		const current = (await panel.locator('.line.current').textContent()) ?? '';
		return { ok: s?.current_track?.path === track && chip === '.lrc · synchronisiert' && current === 'Zweite Zeile', chip, current };
	}, 20000);
	await page.keyboard.press('Space');
	const shot = join(dirname(program), '..', 'browser-test-lyrics.png');
	await page.screenshot({ path: shot });
	await page.close();
	console.log(`browser test: lyrics of the side file, following the position; screenshot ${shot}`);
}

/** The statistics tab: the totals of the plays recorded so far, the charts and the heatmap. */
async function checkStatistics(browser, url, errors) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1100 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.locator('.tab-bar').getByRole('button', { name: 'Statistik' }).click();
	const panel = page.locator('.stats-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	const plays = panel.locator('.card', { hasText: 'Plays gesamt' }).locator('b');
	await until('the total plays', async () => {
		const text = (await plays.textContent()) ?? '';
		return { ok: Number(text.replace(/\D/g, '')) > 0, text };
	});
	const hourly = panel.getByRole('img', { name: 'Plays nach Stunde' });
	if ((await hourly.count()) !== 1 || (await hourly.evaluate((c) => c.tagName)) !== 'CANVAS') throw new Error('no canvas named "Plays nach Stunde"');
	const box = await hourly.boundingBox();
	if (!box || box.width < 50 || box.height < 30) throw new Error(`the hourly chart is not drawn: ${JSON.stringify(box)}`);
	const artist = ((await panel.locator('.card', { hasText: 'Top Künstler' }).textContent()) ?? '').trim();
	if (!/\d+ Plays? · letzte 30 Tage/.test(artist)) throw new Error(`the top artist card reads: ${artist}`);
	// The plays were recorded just now: their UTC weekday (0 = Monday) holds the busiest cells.
	const hot = await panel.locator('.heat-cell[data-level="3"][data-weekday]').evaluateAll((cells) => cells.map((c) => Number(c.getAttribute('data-weekday'))));
	const today = (new Date().getUTCDay() + 6) % 7;
	if (hot.length === 0 || !hot.every((d) => d === today || d === (today + 6) % 7)) throw new Error(`heatmap cells of level 3 on weekdays ${JSON.stringify(hot)}, today is ${today}`);
	const shot = process.env.MAVELIN_STATISTICS_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-statistics.png');
	await page.screenshot({ path: shot });
	await page.close();
	console.log(`browser test: statistics panel (${hot.length} busiest heatmap cells); screenshot ${shot}`);
}

/** The database tab: the recorded rows, the filter, and a numbered copy renamed on disk. */
async function checkDatabase(browser, url, dataDir, errors) {
	const dir = join(dataDir, 'db-music');
	mkdirSync(dir, { recursive: true });
	const copy = join(dir, 'Testband - Abendlied (2).wav');
	writeTone(copy, 4);
	const page = await browser.newPage({ viewport: { width: 1200, height: 1000 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	// A play of the copy gives it its statistics row, as playing it from a folder would.
	await ipcFromPage(page, 'record_play_start_full', { path: copy, title: null, artist: null, album: null, duration: 4 });
	await ipcFromPage(page, 'record_play_end', { path: copy, playedDuration: 4, totalDuration: 4, wasSkipped: false, naturallyEnded: true });
	await page.locator('.tab-bar').getByRole('button', { name: 'DB', exact: true }).click();
	const panel = page.getByTestId('database-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	const counter = panel.getByTestId('db-counter');
	const total = await until('the recorded rows', async () => {
		const text = (await counter.textContent()) ?? '';
		const m = text.match(/^(\d+) \/ (\d+) Treffer · \d+ms/);
		return { ok: !!m && Number(m[2]) >= 2 && m[1] === m[2] && (await panel.locator('.tr').count()) === Number(m[2]), text, total: m ? Number(m[2]) : 0 };
	});
	await panel.getByPlaceholder('Artist / Title / Path filtern…').fill('abendlied');
	await until('the filtered row', async () => {
		const text = (await counter.textContent()) ?? '';
		return { ok: text.startsWith(`1 / ${total.total} Treffer`) && (await panel.locator('.tr').count()) === 1, text };
	});
	const row = panel.locator('.tr', { hasText: 'Abendlied (2).wav' });
	await row.getByRole('checkbox', { name: 'Auswählen' }).check();
	await panel.getByTestId('db-selection').getByRole('button', { name: /Dateinamen bereinigen/ }).click();
	const dialog = page.getByTestId('rename-dialog');
	await dialog.waitFor({ timeout: WAIT_MS });
	const listed = ((await dialog.textContent()) ?? '').replace(/\s+/g, ' ');
	if (!listed.includes('Testband - Abendlied (2).wav → Testband - Abendlied.wav')) throw new Error(`the rename dialog lists: ${listed}`);
	await dialog.getByRole('button', { name: 'Bestätigen (1)' }).click();
	const renamed = join(dir, 'Testband - Abendlied.wav');
	await until('the file renamed on disk', async () => ({ ok: existsSync(renamed) && !existsSync(copy) }));
	await until('the row under its new name', async () => ({
		ok: (await panel.locator('.tr', { hasText: 'Testband - Abendlied.wav' }).count()) === 1 && (await page.getByTestId('rename-dialog').count()) === 0
	}));
	const shot = process.env.MAVELIN_DATABASE_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-database.png');
	await page.screenshot({ path: shot });
	await page.close();
	console.log(`browser test: database panel (${total.total} rows), filter and a copy renamed on disk; screenshot ${shot}`);
}

/** The file's own tags as ffprobe reads them, keys in lower case. */
function fileTags(path) {
	const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', path], { encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`ffprobe ${path} failed: ${r.stderr}`);
	return Object.fromEntries(Object.entries(JSON.parse(r.stdout).format?.tags ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
}

/**
 * The tags editor and the metadata dialog against the real program, on a tagged FLAC made by
 * ffmpeg: user tags completed, typed, added and removed as the back end stores them; the
 * file's tags written, read back by ffprobe, and undone from the toast.
 */
async function checkTagsAndMetadata(browser, url, dataDir, errors) {
	const music = join(dataDir, 'meta-music');
	mkdirSync(music, { recursive: true });
	const flac = join(music, 'herbst.flac');
	const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=262:duration=20:sample_rate=44100', '-c:a', 'flac',
		'-metadata', 'title=Herbstlied', '-metadata', 'artist=Testband', '-metadata', 'album=Testalbum', '-metadata', 'date=2019', flac], { encoding: 'utf8' });
	if (made.status !== 0) throw new Error(`ffmpeg failed: ${made.stderr}`);
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	const playlist = { version: 4, tracks: [{ path: flac, title: 'Herbstlied', artist: 'Testband', album: 'Testalbum', year: 2019, duration: 20 }], currentIndex: 0, shuffle: false, repeat: 'none' };
	await ipcFromPage(page, 'save_playlist_state', { data: JSON.stringify(playlist) });
	// (The first-run notice would cover the frame when this step runs alone.)
	await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
	// Tags in use elsewhere, for the completions: "sommer" on two files, "somber" on one.
	for (const [path, tag] of [['/elsewhere/a.flac', 'sommer'], ['/elsewhere/b.flac', 'sommer'], ['/elsewhere/c.flac', 'somber']])
		await ipcFromPage(page, 'add_track_tag', { path, tag });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	const row = page.locator('.playlist-view .row', { hasText: 'Herbstlied' });
	await row.first().waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');

	// Tags editor: "som" completes to the tags in use, in order of use; a typed tag is
	// trimmed and lower-cased; the × removes one.
	await page.locator('.player-window').getByRole('button', { name: 'Tags bearbeiten' }).click();
	const editor = page.getByTestId('tags-editor');
	const input = editor.getByRole('combobox', { name: /Neues Tag/ });
	await input.waitFor({ timeout: WAIT_MS });
	await input.fill('som');
	const offered = await until('the completions of "som"', async () => {
		const list = (await editor.getByRole('listbox', { name: 'Vorschläge' }).getByRole('option').allTextContents()).map((t) => t.trim());
		return { ok: list.join() === 'sommer,somber', list };
	});
	console.log(`browser test: tags editor completes "som" to ${offered.list.join(', ')}`);
	await editor.getByRole('option', { name: 'sommer' }).click();
	await input.fill('  Abend ');
	await input.press('Enter');
	const stored = async () => ((await ipcFromPage(page, 'list_track_tags', { path: flac })) ?? []).slice().sort().join();
	await until('two tags stored', async () => ({ ok: (await stored()) === 'abend,sommer', tags: await stored() }));
	const chips = async () => (await editor.locator('.chip.own').allTextContents()).map((t) => t.replace('×', '').trim()).sort().join();
	await until('two chips shown', async () => ({ ok: (await chips()) === 'abend,sommer', chips: await chips() }));
	await page.screenshot({ path: join(dirname(program), '..', 'browser-test-tags.png') });
	await editor.locator('.chip.own', { hasText: 'sommer' }).getByRole('button', { name: 'Entfernen' }).click();
	await until('"sommer" removed', async () => ({ ok: (await stored()) === 'abend' && (await chips()) === 'abend', tags: await stored(), chips: await chips() }));
	await editor.locator('footer').getByRole('button', { name: 'Schließen' }).click();
	await editor.waitFor({ state: 'detached', timeout: WAIT_MS });

	// Metadata dialog: the file's tags, the year from its leading digits, saved into the file
	// and undone from the toast.
	await row.first().click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Tags & Dateiname bearbeiten…' }).click();
	const dialog = page.getByTestId('metadata-edit');
	const title = dialog.getByRole('textbox', { name: 'Titel' });
	await until("the dialog with the file's title", async () => ({ ok: (await title.count()) === 1 && (await title.inputValue()) === 'Herbstlied' }));
	// Its title bar dragged far above the page stops at the page's top edge, so it can be taken again.
	const bar = dialog.locator('header');
	const before = await bar.boundingBox();
	await page.mouse.move(before.x + 40, before.y + before.height / 2);
	await page.mouse.down();
	await page.mouse.move(before.x + 40, -400, { steps: 6 });
	await page.mouse.up();
	const moved = await bar.boundingBox();
	if (Math.abs(moved.y) > 1) throw new Error(`the title bar dragged above the page stands at ${moved.y}, not at its top edge`);
	await title.fill('Herbstweise');
	await dialog.getByRole('textbox', { name: 'Jahr' }).fill('2020 (Remaster)');
	await dialog.getByRole('button', { name: 'Speichern' }).click();
	const saved = page.locator('.toast-message', { hasText: 'Tags gespeichert.' });
	await saved.waitFor({ timeout: WAIT_MS });
	const written = fileTags(flac);
	if (written.title !== 'Herbstweise' || written.date !== '2020' || written.artist !== 'Testband') throw new Error(`the file's tags after saving: ${JSON.stringify(written)}`);
	await until('the playlist row renamed', async () => ({ ok: (await page.locator('.playlist-view .row', { hasText: 'Herbstweise' }).count()) > 0 }));
	await page.screenshot({ path: join(dirname(program), '..', 'browser-test-metadata.png') });
	await page.getByRole('button', { name: 'Rückgängig' }).click();
	await page.locator('.toast-message', { hasText: 'Änderung rückgängig gemacht.' }).waitFor({ timeout: WAIT_MS });
	const undone = fileTags(flac);
	if (undone.title !== 'Herbstlied' || undone.date !== '2019') throw new Error(`the file's tags after the undo: ${JSON.stringify(undone)}`);

	// Escape on the rename question answers it alone: the dialog below stays with its edits.
	await page.locator('.playlist-view .row').first().click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Tags & Dateiname bearbeiten…' }).click();
	await until('the dialog again', async () => ({ ok: (await title.count()) === 1 && (await title.inputValue()) !== '' }));
	await title.fill('Herbstweise');
	await dialog.getByRole('button', { name: /Datei umbenennen/ }).click();
	const question = page.getByRole('alertdialog', { name: 'Datei umbenennen' });
	await question.waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Escape');
	await question.waitFor({ state: 'detached', timeout: WAIT_MS });
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	if ((await dialog.count()) !== 1 || (await title.inputValue()) !== 'Herbstweise') throw new Error('Escape on the rename question closed the metadata dialog');
	// The Escape that drops a word an input method is composing is the method's: the dialog stays.
	await title.evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, bubbles: true, cancelable: true })));
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	if ((await dialog.count()) !== 1 || (await title.inputValue()) !== 'Herbstweise') throw new Error("the Escape of an input method's composition closed the metadata dialog");
	// Delete in the dialog is no Delete of the playlist row that the right click selected.
	const cancel = dialog.getByRole('button', { name: 'Abbrechen' });
	await cancel.focus();
	await page.keyboard.press('Delete');
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	if ((await page.locator('.playlist-view .row').count()) !== 1) throw new Error('Delete in the metadata dialog removed the playlist row behind it');
	await cancel.click();
	await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
	if (fileTags(flac).title !== 'Herbstlied') throw new Error('the file changed without a save');

	// A rename with an edit not saved yet: the dialog stays on the renamed file, and Save
	// writes the edit there.
	await page.locator('.playlist-view .row').first().click({ button: 'right' });
	await page.getByRole('menuitem', { name: 'Tags & Dateiname bearbeiten…' }).click();
	await until('the dialog once more', async () => ({ ok: (await title.count()) === 1 && (await title.inputValue()) === 'Herbstlied' }));
	await title.fill('Herbstweise');
	await dialog.getByRole('button', { name: /Datei umbenennen/ }).click();
	await question.waitFor({ timeout: WAIT_MS });
	await question.getByRole('button', { name: 'Umbenennen' }).click();
	const renamed = join(music, 'Testband - Herbstweise.flac');
	await until('the file under its new name', async () => ({ ok: existsSync(renamed) && !existsSync(flac) }));
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	if ((await dialog.count()) !== 1 || (await title.inputValue()) !== 'Herbstweise') throw new Error('the rename closed the metadata dialog with its edit not saved');
	await dialog.getByRole('button', { name: 'Speichern' }).click();
	await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
	const kept = fileTags(renamed);
	if (kept.title !== 'Herbstweise' || kept.artist !== 'Testband') throw new Error(`the renamed file's tags after saving: ${JSON.stringify(kept)}`);
	await until('the playlist row of the renamed file', async () => ({ ok: (await page.locator('.playlist-view .row', { hasText: 'Herbstweise' }).count()) > 0 }));
	await page.waitForLoadState('networkidle');
	await page.close();
	console.log('browser test: tags editor completes, stores and removes; metadata dialog writes the file, undoes it and keeps its edits over a rename');
}

/**
 * The mobile player under an Android user agent: the current track's title and play through
 * the null sink in the standard layout; in the compact one the search over the playlist
 * (accents folded) playing its hit on Enter.
 */
async function checkMobilePlayer(browser, url, dataDir, errors) {
	const phone = await browser.newContext({ userAgent: ANDROID_UA, viewport: { width: 412, height: 860 } });
	const page = await phone.newPage();
	const { tracks, player } = await openPhoneWithPlaylist(page, url, dataDir, errors);
	const title = player.getByTestId('mobile-title').first();
	await until('the mobile title of the current track', async () => ({ ok: /Erster Ton/.test((await title.textContent()) ?? ''), text: await title.textContent() }));

	const recorded = playRecorded(page, tracks[0].path);
	await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
	await until('playing the first track', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path, s };
	});
	await until('the play button turning into "Pause"', async () => ({ ok: (await player.getByRole('button', { name: 'Pause', exact: true }).count()) === 1 }));
	await recorded;
	await player.getByRole('button', { name: 'Pause', exact: true }).click();
	await until('pausing', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === false }));

	// The compact layout holds the search over the playlist: "kunstler" finds the second track
	// by its artist, accents folded (the playing one is named by its file's own, missing, tags).
	await ipcFromPage(page, 'save_setting', { key: 'appearance.v8.mobile_layout', value: 'compact' });
	await page.waitForLoadState('networkidle');
	await page.reload({ waitUntil: 'load' });
	await page.locator('.mobile-player[data-layout="compact"]').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	const search = player.getByRole('searchbox', { name: 'Playlist durchsuchen' });
	await search.fill('kunstler');
	await player.locator('.up-head', { hasText: '1 TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN' }).waitFor({ timeout: WAIT_MS });
	// A screen reader hears the count from the status region beside the list.
	await player.getByRole('status').filter({ hasText: '1 TREFFER · TIPPEN ODER ENTER ZUM ABSPIELEN' }).waitFor({ state: 'attached', timeout: WAIT_MS });
	await player.locator('.up-row', { hasText: 'Zweiter Ton' }).waitFor({ timeout: WAIT_MS });
	// (The first play's statistics row, which the track change needs, was awaited before its pause.)
	// The Enter an input method takes a composed word into the field with is the method's: it
	// plays nothing and leaves the search as it stands (as typed in a browser, then in WebKit).
	for (const init of [{ isComposing: true }, { keyCode: 229 }])
		await search.evaluate((el, i) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...i })), init);
	await until('a composition\'s Enter leaving the search be', async () => ({ ok: (await search.inputValue()) === 'kunstler', value: await search.inputValue() }));
	const hitRecorded = playRecorded(page, tracks[1].path);
	await search.press('Enter');
	await until('Enter playing the hit', async () => {
		const s = await ipcFromPage(page, 'get_player_state');
		return { ok: s?.is_playing === true && s?.current_track?.path === tracks[1].path, s };
	});
	await until('the mobile title following', async () => ({ ok: /Zweiter Ton|tone2/.test((await title.textContent()) ?? ''), text: await title.textContent() }));
	await page.screenshot({ path: join(dirname(program), '..', 'browser-test-mobile-player.png') });
	await hitRecorded;
	await player.getByRole('button', { name: 'Stopp' }).click();
	await until('stopping', async () => ({ ok: (await ipcFromPage(page, 'get_player_state'))?.is_playing === false }));
	await ipcFromPage(page, 'save_setting', { key: 'appearance.v8.mobile_layout', value: 'standard' });
	await page.waitForLoadState('networkidle');
	await phone.close();
	console.log('browser test: mobile player plays, searches with accents folded and plays the hit on Enter');
}

/**
 * A private session bus in `dir`: resolves with its address and a function that ends it. It
 * starts no services on demand, so the program meets no keyring there.
 */
async function startSessionBus(dir) {
	const config = join(dir, 'session-bus.conf');
	writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
`);
	const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
	const address = await new Promise((resolveAddress, reject) => {
		let out = '';
		const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address')), WAIT_MS);
		bus.stdout.on('data', (chunk) => {
			out += chunk.toString();
			const line = out.split('\n');
			if (line.length > 1) {
				clearTimeout(timer);
				resolveAddress(line[0].trim());
			}
		});
		bus.on('error', (e) => {
			clearTimeout(timer);
			reject(e);
		});
	});
	return { address, stop: () => bus.kill('SIGTERM') };
}

/** Ends a program started by startProgram, killing it only if it has not ended within the deadline. */
async function stopProgram(child) {
	if (child.exitCode !== null || child.signalCode !== null) return;
	const ended = new Promise((r) => child.once('exit', r));
	child.kill('SIGTERM');
	const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
	await ended;
	clearTimeout(timer);
}

/**
 * The desktop's media keys: a second copy of the program (a folder of its own) on a private
 * session bus, its page playing through the test's null sink; `PlayPause` sent by gdbus pauses
 * the page's player and starts it again, and the bus reads back the state the page reported.
 */
async function checkMediaKeys(browser, dataDir, errors) {
	const dir = join(dataDir, 'media-keys');
	mkdirSync(dir, { recursive: true });
	const tracks = preparePlaylist(dir);
	const bus = await startSessionBus(dir);
	const { child, address, log } = startProgram(dir, {
		DBUS_SESSION_BUS_ADDRESS: bus.address,
		PULSE_SERVER: `unix:${join(dataDir, 'runtime', 'pulse', 'native')}`
	});
	const gdbus = (...args) => {
		const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.mpris.MediaPlayer2.com.mavelin.v9', '--object-path', '/org/mpris/MediaPlayer2', ...args], {
			env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
			encoding: 'utf8'
		});
		if (r.status !== 0) throw new Error(`gdbus ${args.join(' ')} failed: ${r.stderr}`);
		return r.stdout.trim();
	};
	const status = () => gdbus('--method', 'org.freedesktop.DBus.Properties.Get', 'org.mpris.MediaPlayer2.Player', 'PlaybackStatus');
	try {
		const url = await address;
		const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.player-window').waitFor({ timeout: WAIT_MS });
		await ipcFromPage(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		const player = page.locator('.player-window');
		await player.waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');

		const recorded = playRecorded(page, tracks[0].path);
		await page.keyboard.press('Space');
		await until('playing the first track', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path, s };
		});
		await until('the bus reading "Playing"', async () => ({ ok: status().includes("'Playing'"), status: status() }));
		await recorded;

		gdbus('--method', 'org.mpris.MediaPlayer2.Player.PlayPause');
		await until('PlayPause pausing the page\'s player', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			const button = await player.getByRole('button', { name: 'Wiedergabe', exact: true }).count();
			return { ok: s?.is_playing === false && button === 1, s, button };
		});
		await until('the bus reading "Paused"', async () => ({ ok: status().includes("'Paused'"), status: status() }));

		gdbus('--method', 'org.mpris.MediaPlayer2.Player.PlayPause');
		await until('PlayPause playing again', async () => {
			const s = await ipcFromPage(page, 'get_player_state');
			return { ok: s?.is_playing === true && s?.current_track?.path === tracks[0].path, s };
		});
		await until('the bus reading "Playing" again', async () => ({ ok: status().includes("'Playing'"), status: status() }));
		await until('the page\'s player following the resume', async () => ({ ok: (await player.getByRole('button', { name: 'Pause', exact: true }).count()) === 1 }));
		const closed = playClosed(page, tracks[0].path);
		await page.keyboard.press('Control+KeyS');
		await closed;
		await page.waitForLoadState('networkidle');
		await page.close();
		console.log('browser test: PlayPause over a private session bus pauses the page\'s player and plays it again');
	} catch (e) {
		throw new Error(`${e instanceof Error ? e.message : String(e)}\nmedia-keys program output:\n${log()}`);
	} finally {
		await stopProgram(child);
		bus.stop();
	}
}

async function main() {
	if (!existsSync(program)) {
		if (!existsSync(join(repo, 'backend/src/main.cpp'))) {
			console.log(`browser test: SKIP: the desktop program is not part of this tree yet (${program})`);
			return;
		}
		fail(`${program} not found; build mavelin_v9 first`);
		return;
	}
	if (!existsSync(browserPath)) {
		fail(`${browserPath} not found; run scripts/setup`);
		return;
	}

	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-browser-test-'));
	mkdirSync(join(dataDir, 'runtime'), { mode: 0o700 });
	let stopPulse = () => {};
	let stopKeyring = () => {};
	try {
		stopPulse = startPulse(dataDir, 'mavelin_test');
		stopKeyring = startKeyring(dataDir);
	} catch (e) {
		stopPulse();
		fail(e.message);
		rmSync(dataDir, { recursive: true, force: true });
		return;
	}
	preparePlaylist(dataDir);
	const { child, address, log } = startProgram(dataDir);
	let browser;
	try {
		const url = await address;
		const parsed = new URL(url);
		if (parsed.hostname !== '127.0.0.1') throw new Error(`front end not on loopback: ${url}`);

		const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
		browser = withLoadedMachineDeadlines(
			await chromium.launch({
				executablePath: browserPath,
				headless: true,
				args: asRoot ? ['--no-sandbox'] : []
			})
		);
		const page = await browser.newPage();
		const errors = [];
		await watchPage(page, errors);
		page.on('requestfailed', (r) => {
			// The page tells the back end it is hidden as it unloads; a reload cuts that call off.
			if (r.url().endsWith('/ipc/visualizer_set_visible') && r.postData() === '{"visible":false}') return;
			errors.push(`request failed: ${r.url()} ${r.failure()?.errorText} ${r.postData() ?? ''}`);
		});

		const response = await page.goto(url, { waitUntil: 'load' });
		if (!response || response.status() !== 200) throw new Error(`page answered ${response?.status()}`);
		const policy = response.headers()['content-security-policy'] ?? '';
		if (!/script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+/.test(policy)) {
			throw new Error(`page served without its script policy: "${policy}"`);
		}

		const frame = page.locator('.app-frame');
		await frame.waitFor({ timeout: WAIT_MS });
		const value = await ipcFromPage(page, 'get_db_origin');
		if (value === null || typeof value !== 'object') throw new Error(`get_db_origin answered ${JSON.stringify(value)}`);
		console.log(`browser test: get_db_origin answered ${JSON.stringify(value)}`);
		await step('checkWelcome', () => checkWelcome(page, value));

		if (page.url().includes('token=')) throw new Error(`the token stayed in the address: ${page.url()}`);
		if (errors.length) throw new Error(`errors while the page started:\n  ${errors.join('\n  ')}`);

		// A reload of the stripped address still reaches the back end (the tab kept the token).
		// (Once the start-up reads are done: a reload would abort them.)
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await frame.waitFor({ timeout: WAIT_MS });
		await ipcFromPage(page, 'get_db_origin');
		if (errors.length) throw new Error(`errors after a reload:\n  ${errors.join('\n  ')}`);

		// The policy is enforced: a script element added at run time does not run.
		const ran = await page.evaluate(async () => {
			const s = document.createElement('script');
			s.textContent = 'window.__injected = true';
			document.body.appendChild(s);
			await new Promise((r) => setTimeout(r, 100));
			return window.__injected === true;
		});
		if (ran) throw new Error('an injected inline script ran: the policy is not enforced');

		// Only the page carries the policy; every other file comes as itself, and an
		// escaped path names the same file.
		const origin = parsed.origin;
		const version = await page.request.get(`${origin}/_app/version.json`);
		if (version.status() !== 200 || !version.headers()['content-type']?.startsWith('application/json'))
			throw new Error(`/_app/version.json answered ${version.status()} ${version.headers()['content-type']}`);
		if ('content-security-policy' in version.headers()) throw new Error('/_app/version.json carries a page policy');
		if (typeof (await version.json()).version !== 'string') throw new Error('/_app/version.json has no version');
		const font = await page.request.get(`${origin}/fonts/Inter%2Dvar%2Dlatin.woff2`);
		if (font.status() !== 200 || font.headers()['content-type'] !== 'font/woff2')
			throw new Error(`an escaped font path answered ${font.status()} ${font.headers()['content-type']}`);
		const deep = await page.request.get(`${origin}/no/such/route/`);
		if (deep.status() !== 200 || deep.headers()['content-security-policy'] !== policy)
			throw new Error(`an unknown route answered ${deep.status()} without the page's policy`);
		const root = await page.request.get(`${origin}/`);
		if ((await deep.text()) !== (await root.text())) throw new Error('an unknown route is not the page');

		// The bootstrap runs only by its hash: one character of it changed (a tab for a
		// space) and the same policy keeps the page blank.
		const tampered = await browser.newPage();
		const blocked = [];
		tampered.on('console', (m) => {
			if (m.type() === 'error') blocked.push(m.text());
		});
		await tampered.route(`${origin}/`, async (route) => {
			const original = await route.fetch();
			const body = (await original.text()).replace('base: ""', 'base:\t""');
			if (!body.includes('base:\t""')) throw new Error('the page has no bootstrap to change');
			await route.fulfill({ response: original, body });
		});
		const refusal = tampered.waitForEvent('console', { predicate: (m) => m.type() === 'error' && /Content Security Policy/i.test(m.text()), timeout: WAIT_MS });
		refusal.catch(() => {});
		await tampered.goto(`${origin}/`, { waitUntil: 'load' });
		await refusal.catch(() => null);
		if ((await tampered.locator('.app-frame').count()) !== 0) throw new Error('a changed bootstrap still started the page');
		if (!blocked.some((t) => /Content Security Policy/i.test(t)))
			throw new Error(`no policy refusal reported for the changed bootstrap: ${blocked.join(' | ')}`);
		await tampered.close();

		// The page opens in the theme and language of the settings (they win over the
		// values the last visit left in local storage). (The refused script above was ours.)
		errors.length = 0;
		await page.evaluate(async () => {
			const token = sessionStorage.getItem('mavelin_ipc_token');
			for (const [key, value] of [['appearance.v8.theme', 'matrix'], ['appearance.v8.language', 'de']]) {
				const r = await fetch('/ipc/save_setting', {
					method: 'POST',
					headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
					body: JSON.stringify({ key, value })
				});
				const body = await r.text();
				if (r.status !== 200) throw new Error(`save_setting ${key} answered ${r.status}: ${body}`);
			}
		});
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await page.waitForFunction(() => document.documentElement.dataset.theme === 'matrix', null, { timeout: WAIT_MS });
		const look = await page.evaluate(() => ({
			lang: document.documentElement.lang,
			accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
			background: getComputedStyle(document.body).backgroundColor
		}));
		if (look.lang !== 'de') throw new Error(`the page opened in "${look.lang}", not "de"`);
		if (look.accent !== '#39ff7a') throw new Error(`the matrix accent is "${look.accent}"`);
		if (look.background !== 'rgb(0, 0, 0)') throw new Error(`the matrix background is "${look.background}"`);
		await frame.waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		const shot = process.env.MAVELIN_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-matrix.png');
		await page.screenshot({ path: shot });
		console.log(`browser test: theme matrix, language de; screenshot ${shot}`);
		if (errors.length) throw new Error(`errors in the themed page:\n  ${errors.join('\n  ')}`);

		// An open frame follows the engine (a track's end plays its playlist's next one): it
		// must not take part in the stores' plays.
		await page.close();

		// The stores' tests against this program.
		const stores = spawnSync('npx', ['vitest', 'run', 'src/lib/shared/stores.real.test.ts'], {
			cwd: resolve(here, '../..'),
			env: {
				...process.env,
				MAVELIN_TEST_URL: url,
				MAVELIN_TEST_DB: join(dataDir, 'db'),
				NODE_OPTIONS: `${process.env.NODE_OPTIONS ?? ''} --experimental-websocket`.trim()
			},
			stdio: 'inherit',
			timeout: STEP_MS
		});
		if (stores.status !== 0) throw new Error(stores.error ? `the stores' tests: ${stores.error.message}` : 'the stores failed against the program');
		const played = spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), 'SELECT count(*) FROM play_sessions'], { encoding: 'utf8' });
		if (!(Number(played.stdout) > 0)) throw new Error('the stores recorded no play session');

		// The frame last, on the prepared playlist again (the stores' checks left their own):
		// its plays leave rows that those checks do not expect.
		await step('checkFrame', () => checkFrame(browser, url, preparePlaylist(dataDir), errors));
		if (errors.length) throw new Error(`errors in the frame:\n  ${errors.join('\n  ')}`);

		await step('checkDeepLinks', () => checkDeepLinks({ browser, url, watchPage, errors }));
		if (errors.length) throw new Error(`errors on the deep links:\n  ${errors.join('\n  ')}`);

		await step('checkPanelLoad', () => checkPanelLoad({ browser, url, watchPage, errors }));
		if (errors.length) throw new Error(`errors around the panel that did not load:\n  ${errors.join('\n  ')}`);

		await step('checkPlayer', () => checkPlayer(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the player:\n  ${errors.join('\n  ')}`);

		await step('checkLibrary', () => checkLibrary(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the library:\n  ${errors.join('\n  ')}`);
		await step('checkLibrarySelection', () => checkLibrarySelection({ browser, startProgram, stopProgram, watchPage, until, userAgent: ANDROID_UA, errors }));
		if (errors.length) throw new Error(`errors in the library's selection:\n  ${errors.join('\n  ')}`);
		await step('checkLibraryReload', () => checkLibraryReload({ browser, startProgram, stopProgram, watchPage, until, userAgent: ANDROID_UA, errors }));
		if (errors.length) throw new Error(`errors in the library read anew:\n  ${errors.join('\n  ')}`);

		await step('checkQueue', () => checkQueue(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the queue panel:\n  ${errors.join('\n  ')}`);
		await step('checkLongQueue', () => checkLongQueue(browser, url, errors));
		if (errors.length) throw new Error(`errors in the long queue:\n  ${errors.join('\n  ')}`);

		await step('checkSettings', () => checkSettings(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the settings:\n  ${errors.join('\n  ')}`);

		await step('checkSources', () => checkSources(browser, url, errors));
		if (errors.length) throw new Error(`errors in the sources section:\n  ${errors.join('\n  ')}`);

		await step('checkDialogs', () => checkDialogs(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the dialogs:\n  ${errors.join('\n  ')}`);

		await step('checkRuleAndAssistantDialogs', () => checkRuleAndAssistantDialogs(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the rule, similar-track and assistant dialogs:\n  ${errors.join('\n  ')}`);

		await step('checkForYou', () => checkForYou(browser, url, errors));
		if (errors.length) throw new Error(`errors in the for-you panel:\n  ${errors.join('\n  ')}`);
		await step('checkRecommendationCard', () => checkRecommendationCard({ browser, url, until }));
		await step('checkProfileNames', () => checkProfileNames({ browser, url }));

		await step('checkPurgeAndEnglish', () => checkPurgeAndEnglish({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, holdPageSaves, errors }));
		await step('checkLooks', () => checkLooks({ browser, url, watchPage, expectedRefusals, errors, outDir: join(dirname(program), '..') }));
		await step('checkAccess', () => checkAccess({ browser, url, watchPage, errors, ipc: ipcFromPage, until, libraryRoot: prepareLibraryFiles(dataDir), userAgent: ANDROID_UA }));
		if (errors.length) throw new Error(`errors while checking the views' access:\n  ${errors.join('\n  ')}`);
		await step('checkLayouts', () => checkLayouts({ browser, url, userAgent: ANDROID_UA, watchPage, errors, ipc: ipcFromPage, tones: ['tone1.wav', 'tone2.wav'].map((f) => join(dataDir, 'music', f)) }));
		if (errors.length) throw new Error(`errors in the layouts:\n  ${errors.join('\n  ')}`);
		await step('checkZoom', () => checkZoom({ browser, url, watchPage, errors, ipc: ipcFromPage, tones: ['tone1.wav', 'tone2.wav'].map((f) => join(dataDir, 'music', f)) }));
		if (errors.length) throw new Error(`errors at 200 % zoom:\n  ${errors.join('\n  ')}`);

		await step('checkStatistics', () => checkStatistics(browser, url, errors));
		if (errors.length) throw new Error(`errors in the statistics panel:\n  ${errors.join('\n  ')}`);
		await step('checkReportOpen', () => checkReportOpen({ browser, url, watchPage, until, errors }));

		// The panel on fixed data compared with its committed reference image
		// (MAVELIN_UPDATE_REFERENCE=1 writes the reference instead).
		await step('checkStatisticsReference', () => checkStatisticsReference({ browser, startProgram, stopProgram, watchPage, errors, outDir: join(dirname(program), '..') }));
		if (errors.length) throw new Error(`errors in the statistics panel on fixed data:\n  ${errors.join('\n  ')}`);

		await step('checkLyrics', () => checkLyrics(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the lyrics panel:\n  ${errors.join('\n  ')}`);

		await step('checkRadio', () => checkRadio(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the radio panel:\n  ${errors.join('\n  ')}`);

		await step('checkDatabase', () => checkDatabase(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the database panel:\n  ${errors.join('\n  ')}`);

		await step('checkTagsAndMetadata', () => checkTagsAndMetadata(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the tags and metadata editors:\n  ${errors.join('\n  ')}`);
		await step('checkTagsFollowTrack', () => checkTagsFollowTrack({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors }));
		if (errors.length) throw new Error(`errors in the tags dialog across a track change:\n  ${errors.join('\n  ')}`);
		await step('checkPlaylistOrder', () => checkPlaylistOrder({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors }));
		if (errors.length) throw new Error(`errors in the sorted playlist:\n  ${errors.join('\n  ')}`);
		await step('checkPlaylistView', () => checkPlaylistView({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors }));
		if (errors.length) throw new Error(`errors in the playlist's rows and menus:\n  ${errors.join('\n  ')}`);
		await step('checkSleepTimer', () => checkSleepTimer({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors }));
		if (errors.length) throw new Error(`errors with the sleep timer:\n  ${errors.join('\n  ')}`);
		await step('checkOnePlayer', () => checkOnePlayer({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors }));
		if (errors.length) throw new Error(`errors with two tabs on one program:\n  ${errors.join('\n  ')}`);

		await step('checkMobilePlayer', () => checkMobilePlayer(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the mobile player:\n  ${errors.join('\n  ')}`);

		await step('checkTouchPlaylist', () => checkTouchPlaylist(browser, url, dataDir, errors));
		if (errors.length) throw new Error(`errors in the touch playlist:\n  ${errors.join('\n  ')}`);

		await step('checkTouchPanels', () => checkTouchPanels({ browser, userAgent: ANDROID_UA, startProgram, stopProgram, programEnv: { PULSE_SERVER: `unix:${join(dataDir, 'runtime', 'pulse', 'native')}` }, watchPage, ipc: ipcFromPage, until, finger, centre, errors, outDir: join(dirname(program), '..'), expectRefusal: (test, on = true) => (on ? expectedRefusals.push(test) : expectedRefusals.splice(expectedRefusals.indexOf(test), 1)) }));
		if (errors.length) throw new Error(`errors in the touch panels:\n  ${errors.join('\n  ')}`);

		await step('checkMediaKeys', () => checkMediaKeys(browser, dataDir, errors));
		if (errors.length) throw new Error(`errors with the media keys:\n  ${errors.join('\n  ')}`);

		await step('checkRemovalFocus', () => checkRemovalFocus({ browser, url, dataDir, watchPage, until, ipc: ipcFromPage, errors, openQueue: (entries) => openQueueWith(browser, url, errors, entries), userAgent: ANDROID_UA, expectRefusal: (test) => expectedRefusals.push(test) }));
		if (errors.length) throw new Error(`errors while taking things out by keyboard:\n  ${errors.join('\n  ')}`);

		await step('checkPairedDevices', () => checkPairedDevices(dataDir));

		console.log('browser test: PASS');
	} catch (e) {
		fail(e instanceof Error ? e.message : String(e));
		if (!String(e).includes(log())) console.error(`program output:\n${log()}`);
	} finally {
		await browser?.close().catch(() => {});
		child.kill('SIGTERM');
		await new Promise((r) => {
			const t = setTimeout(() => {
				child.kill('SIGKILL');
				r();
			}, 5000);
			child.once('exit', () => {
				clearTimeout(t);
				r();
			});
			if (child.exitCode !== null || child.signalCode !== null) {
				clearTimeout(t);
				r();
			}
		});
		stopPulse();
		stopKeyring();
		rmSync(dataDir, { recursive: true, force: true });
	}
}

if (process.env.MAVELIN_PAIRING_DIR) await pairDevicesInside();
else await main();
