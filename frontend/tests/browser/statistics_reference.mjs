// The statistics panel as a picture: its own program on a fresh data folder with plays at
// known UTC times, the panel opened at a fixed size, theme and language, and its screenshot
// compared with the committed reference pixel by pixel (decoded and counted in the browser,
// so no image library is needed).
//
// MAVELIN_UPDATE_REFERENCE=1 writes the new screenshot as the reference instead of comparing:
// do so after a deliberate change of the panel's look, look at the image, and commit it.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ipc } from '../../bench/program.mjs';
import { sqlText as q, stamp, TOTALS_FROM_SESSIONS } from './stats_fixture.mjs';
import { WAIT_MS } from './deadline.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const REFERENCE = join(here, 'reference', 'statistics-panel.png');

// A pixel differs when one of its channels is off by more than this (out of 255): text
// antialiasing that shifts by a shade is not a change of the panel.
export const CHANNEL_THRESHOLD = 24;
// The share of differing pixels a run may show, about 25 of the panel's 1.26 million. Over
// repeated runs of the same code, on an idle machine and on one busy with more processes
// than cores, no pixel differed beyond the threshold (some glyph edges did, by a shade or
// two); one changed digit in a card (a "0" becoming a "1") differs in 90 pixels, so a wrong
// figure does not pass unseen.
export const TOLERANCE = 0.00002;

const DAY = 86400;
const VIEWPORT = { width: 1000, height: 1300 };

// The tracks the plays are of: title, artist, genre, year, bitrate (kbps).
const TRACKS = [
	['Nordlicht', 'Aurora Kollektiv', 'Ambient', 2019, 320],
	['Kupferregen', 'Aurora Kollektiv', 'Ambient', 2019, 320],
	['Stadtrand', 'Die Pendler', 'Indie', 2008, 192],
	['Nachtbus', 'Die Pendler', 'Indie', 2011, 192],
	['Glasklar', 'Ferro', 'Elektro', 2022, 1411],
	['Morgengrau', 'Ferro', 'Elektro', 2022, 128],
	['Wellenbrecher', 'Kap Horn', 'Rock', 1997, 256],
	['Leuchtturm', 'Kap Horn', 'Rock', 1994, 128]
];
const pathOf = (i) => `/music/stats-fixture/${String(i + 1).padStart(2, '0')}.mp3`;

// Plays per day in the last four weeks, by week back from yesterday. The 30-day chart counts
// days back from today while the weekday and hour figures count weekdays, and the back end's
// day is the real one: a count that depends only on the week keeps every weekday's total (one
// day of each week) the same whichever weekday today is, so both pictures hold on any day.
const PER_DAY_BY_WEEK = [4, 1, 3, 2];
// Older plays (40 to 95 days back, out of the 30-day window) on the first n days of each
// weekday counted back from there (0 = Monday), so the weekday chart has a shape of its own.
const OLDER_DAYS_BY_WEEKDAY = [8, 5, 3, 6, 2, 7, 4];

const weekdayOf = (t) => (new Date(t * 1000).getUTCDay() + 6) % 7;

/**
 * The plays: each on a whole day back from the current UTC day (never today, so a run just
 * after midnight shows the same), its track chosen by the day back and its hour by the weekday.
 */
export function fixturePlays(nowSeconds) {
	const today = Math.floor(nowSeconds / DAY) * DAY;
	const plays = [];
	for (let back = 1; back <= 28; back++) {
		const day = today - back * DAY;
		const w = weekdayOf(day);
		const n = PER_DAY_BY_WEEK[Math.floor((back - 1) / 7)];
		for (let j = 0; j < n; j++) {
			const hour = [7 + w, 13 + (w % 3), 20 + (w % 2), 22 + (w % 2)][j];
			const track = (back * 3 + j * 5) % TRACKS.length;
			plays.push({ track, t: day + hour * 3600 + 17 * 60, skipped: (back + j) % 6 === 0 });
		}
	}
	const seen = [0, 0, 0, 0, 0, 0, 0];
	for (let back = 40; back < 96; back++) {
		const day = today - back * DAY;
		const w = weekdayOf(day);
		if (seen[w]++ >= OLDER_DAYS_BY_WEEKDAY[w]) continue;
		for (let j = 0; j < 2; j++) plays.push({ track: (w + j * 3) % TRACKS.length, t: day + (9 + w + j * 8) * 3600, skipped: false });
	}
	return plays;
}

/** The fixture's SQL: tracks, plays, their breakdowns, and ratings `ratedAt` seconds before. */
function fixtureSql(nowSeconds, ratedAt) {
	const today = Math.floor(nowSeconds / DAY) * DAY;
	const plays = fixturePlays(nowSeconds);
	// First played well before every play, so this week's and this calendar month's
	// discoveries are 0 on any day (a month test would change with the day of the month).
	const first = stamp(today - 120 * DAY + 10 * 3600);
	const lines = ['PRAGMA busy_timeout = 20000;', 'BEGIN;'];
	TRACKS.forEach(([title, artist], i) => {
		lines.push(`INSERT INTO track_stats (path, title, artist, album, duration, first_played) VALUES (${q(pathOf(i))}, ${q(title)}, ${q(artist)}, ${q(`${artist} Album`)}, 200.0, ${q(first)});`);
	});
	for (const p of plays) {
		const [, , genre, year, bitrate] = TRACKS[p.track];
		const d = new Date(p.t * 1000);
		lines.push(
			`INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, play_hour, play_weekday, genre, year, bitrate) VALUES (${q(pathOf(p.track))}, ${q(stamp(p.t))}, ${q(stamp(p.t + (p.skipped ? 30 : 200)))}, ${p.skipped ? 30.0 : 200.0}, ${p.skipped ? 1 : 0}, ${p.skipped ? 0 : 1}, ${d.getUTCHours()}, ${weekdayOf(p.t)}, ${q(genre)}, ${year}, ${bitrate});`
		);
	}
	lines.push(TOTALS_FROM_SESSIONS);
	lines.push(`INSERT INTO genre_stats (genre, track_count, total_plays, first_played, last_played)
	SELECT genre, COUNT(DISTINCT path), COUNT(*), MIN(started_at), MAX(started_at) FROM play_sessions GROUP BY genre;`);
	lines.push('INSERT INTO year_stats (year, track_count, total_plays) SELECT year, COUNT(DISTINCT path), COUNT(*) FROM play_sessions GROUP BY year;');
	lines.push(`INSERT INTO quality_stats (bitrate_range, play_count) SELECT CASE
	WHEN bitrate <= 128 THEN 'Low (≤128 kbps)' WHEN bitrate <= 256 THEN 'Medium (129-256 kbps)'
	WHEN bitrate <= 320 THEN 'High (257-320 kbps)' ELSE 'Lossless (>320 kbps)' END AS r, COUNT(*) FROM play_sessions GROUP BY r;`);
	// Ratings minutes and hours before the page's fixed clock: the list writes them as "vor … Min."
	// and "vor … Std." (a rating older than a day would be written as its date).
	for (const [i, stars, minutes] of [[4, 5, 40], [0, 4, 3 * 60], [6, 3, 7 * 60], [2, 1, 20 * 60]]) {
		lines.push(`UPDATE track_stats SET rating = ${stars}, rating_updated_at = ${q(stamp(ratedAt - minutes * 60))} WHERE path = ${q(pathOf(i))};`);
	}
	lines.push('COMMIT;');
	return { sql: lines.join('\n'), plays: plays.length };
}

/**
 * The two PNGs decoded in `page` and compared: the pixels with a channel off by more than the
 * threshold, and a diff image (the reference dimmed, the differing pixels red) as PNG bytes.
 */
export async function comparePng(page, actual, reference, threshold = CHANNEL_THRESHOLD) {
	const out = await page.evaluate(
		async ([a, b, threshold]) => {
			const decode = async (base64) => {
				const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
				const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
				const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
				const ctx = canvas.getContext('2d');
				ctx.drawImage(bitmap, 0, 0);
				return ctx.getImageData(0, 0, bitmap.width, bitmap.height);
			};
			const [x, y] = await Promise.all([decode(a), decode(b)]);
			if (x.width !== y.width || x.height !== y.height) return { size: [x.width, x.height, y.width, y.height] };
			const diff = new ImageData(x.width, x.height);
			let differing = 0;
			for (let i = 0; i < x.data.length; i += 4) {
				let off = false;
				for (let c = 0; c < 4; c++) if (Math.abs(x.data[i + c] - y.data[i + c]) > threshold) off = true;
				if (off) differing++;
				diff.data[i] = off ? 255 : y.data[i] >> 2;
				diff.data[i + 1] = off ? 0 : y.data[i + 1] >> 2;
				diff.data[i + 2] = off ? 0 : y.data[i + 2] >> 2;
				diff.data[i + 3] = 255;
			}
			const canvas = new OffscreenCanvas(x.width, x.height);
			canvas.getContext('2d').putImageData(diff, 0, 0);
			const blob = await canvas.convertToBlob({ type: 'image/png' });
			const raw = new Uint8Array(await blob.arrayBuffer());
			let text = '';
			for (let i = 0; i < raw.length; i += 0x8000) text += String.fromCharCode(...raw.subarray(i, i + 0x8000));
			return { differing, pixels: x.width * x.height, diff: btoa(text) };
		},
		[actual.toString('base64'), reference.toString('base64'), threshold]
	);
	if (out.size) return { size: out.size };
	return { differing: out.differing, pixels: out.pixels, share: out.differing / out.pixels, diff: Buffer.from(out.diff, 'base64') };
}

/**
 * The step: `startProgram(dataDir, env)` and `stopProgram(child)` run the program,
 * `watchPage(page, errors)` collects console errors, `outDir` takes the screenshots.
 */
export async function checkStatisticsReference({ browser, startProgram, stopProgram, watchPage, errors, outDir }) {
	const { shot, page, done } = await panelOnFixture({ browser, startProgram, stopProgram, watchPage, errors });
	try {
		await compareWithReference(page, shot, outDir);
		await checkFillsWindow(page);
	} finally {
		await done();
	}
}

/**
 * The panel in its own window fills it below the header, and follows as the window is made
 * larger or smaller: sized once from the window as it opened, it left a strip under it, kept
 * that height in a larger window and had its foot cut off in a smaller one.
 */
async function checkFillsWindow(page) {
	const edges = () =>
		page.evaluate(() => ({ panel: Math.round(document.querySelector('.stats-panel').getBoundingClientRect().bottom), window: innerHeight }));
	for (const [width, height] of [[VIEWPORT.width, VIEWPORT.height], [1100, 1500], [800, 600]]) {
		await page.setViewportSize({ width, height });
		await page.waitForFunction(
			(h) => innerHeight === h && Math.abs(document.querySelector('.stats-panel').getBoundingClientRect().bottom - h) <= 1,
			height,
			{ timeout: WAIT_MS }
		).catch(async () => {
			throw new Error(`the statistics panel does not fill its ${width} × ${height} window: ${JSON.stringify(await edges())}`);
		});
	}
}

/** The panel's screenshot on the fixture; `done` stops the program and removes its folder. */
async function panelOnFixture({ browser, startProgram, stopProgram, watchPage, errors }) {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-stats-reference-'));
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	// UTC for the program as for the page: the hour and weekday figures are UTC ones.
	const { child, address, log } = startProgram(dataDir, { TZ: 'UTC' });
	const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1, timezoneId: 'UTC', locale: 'de-DE', colorScheme: 'dark', reducedMotion: 'reduce' });
	const done = async () => {
		await context.close().catch(() => {});
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	};
	try {
		const url = await address;
		const page = await context.newPage();
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.app-frame').waitFor({ timeout: WAIT_MS });
		for (const [key, value] of [['firstrun.acknowledged', 'true'], ['appearance.v8.theme', 'tunecrest'], ['appearance.v8.language', 'de']])
			await ipc(page, 'save_setting', { key, value });
		await page.waitForLoadState('networkidle');

		// The plays are placed from the UTC day as it is now and read on the back end's day: a
		// run that would cross midnight in between waits for the new day first.
		const toMidnight = DAY - (Math.floor(Date.now() / 1000) % DAY);
		if (toMidnight < 120) await new Promise((r) => setTimeout(r, (toMidnight + 1) * 1000));
		const now = Math.floor(Date.now() / 1000);
		// The page's clock stands still a minute from now: the rated list writes its times from it.
		const pageNow = (Math.floor(now / 60) + 1) * 60;
		const { sql, plays } = fixtureSql(now, pageNow);
		const filled = spawnSync('sqlite3', [join(dataDir, 'db', 'stats.db')], { input: sql, encoding: 'utf8' });
		if (filled.status !== 0) throw new Error(`sqlite3 could not write the statistics fixture: ${filled.stderr}`);
		await page.clock.setFixedTime(pageNow * 1000);

		// The panel in a window of its own: its height is the window's, not a docked panel's
		// (which the frame sizes from what is stored), so the whole panel is in the picture.
		const alone = new URL(url);
		alone.searchParams.set('panel', 'statistics');
		await page.goto(alone.href, { waitUntil: 'load' });
		const panel = page.locator('.stats-panel');
		await panel.waitFor({ timeout: WAIT_MS });
		const total = panel.locator('.card', { hasText: 'Plays gesamt' }).locator('b');
		await page.waitForFunction(
			([n]) => {
				const p = document.querySelector('.stats-panel');
				const card = [...(p?.querySelectorAll('.card') ?? [])].find((c) => c.textContent.includes('Plays gesamt'));
				return card?.querySelector('b')?.textContent?.replace(/\D/g, '') === String(n) && p.querySelectorAll('.rated .row').length > 0;
			},
			[plays],
			{ timeout: WAIT_MS }
		);
		await page.waitForLoadState('networkidle');
		// Every chart in view drawn, the fonts in, and two frames for the last paint.
		await page.waitForFunction(
			() => {
				const view = document.querySelector('.stats-panel .body')?.getBoundingClientRect();
				const canvases = [...document.querySelectorAll('.stats-panel canvas')].filter((c) => {
					const r = c.getBoundingClientRect();
					return view && r.top < view.bottom && r.bottom > view.top;
				});
				return canvases.length > 0 && canvases.every((c) => c.width > 0 && c.height > 0) && document.fonts.status === 'loaded';
			},
			null,
			{ timeout: WAIT_MS }
		);
		await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
		if ((await total.textContent())?.replace(/\D/g, '') !== String(plays)) throw new Error('the total plays changed while the panel was drawn');

		// Nothing is masked: the 30-day chart counts days back (its labels are not dates), the
		// weekday and hour figures hold on any weekday (see PER_DAY_BY_WEEK), the discoveries
		// are 0 on any day of the month, and the rated list's times follow the fixed page clock.
		return { shot: await panel.screenshot({ animations: 'disabled', caret: 'hide' }), page, done };
	} catch (e) {
		await done();
		throw new Error(`${e instanceof Error ? e.message : String(e)}\nstatistics fixture program output:\n${log()}`);
	}
}

/** The screenshot written beside the build's others and compared with the reference (or made it). */
async function compareWithReference(page, shot, outDir) {
	const actualPath = join(outDir, 'browser-test-statistics-fixed.png');
	const diffPath = join(outDir, 'browser-test-statistics-diff.png');
	writeFileSync(actualPath, shot);
	rmSync(diffPath, { force: true });
	if (process.env.MAVELIN_UPDATE_REFERENCE === '1') {
		mkdirSync(dirname(REFERENCE), { recursive: true });
		writeFileSync(REFERENCE, shot);
		console.log(`browser test: statistics reference written to ${REFERENCE} (MAVELIN_UPDATE_REFERENCE=1); look at it and commit it`);
		return;
	}
	if (!existsSync(REFERENCE)) throw new Error(`no statistics reference at ${REFERENCE}; run with MAVELIN_UPDATE_REFERENCE=1 to write it`);
	const compared = await comparePng(page, shot, readFileSync(REFERENCE));
	if (compared.size) {
		const [w, h, rw, rh] = compared.size;
		throw new Error(`the statistics panel is ${w}×${h} px, its reference ${rw}×${rh} px; new image ${actualPath}`);
	}
	const percent = (compared.share * 100).toFixed(4);
	console.log(`browser test: statistics panel against its reference: ${compared.differing} of ${compared.pixels} pixels differ (${percent} %, tolerance ${(TOLERANCE * 100).toFixed(4)} %)`);
	if (compared.share > TOLERANCE) {
		writeFileSync(diffPath, compared.diff);
		throw new Error(
			`the statistics panel differs from its reference in ${percent} % of its pixels (tolerance ${(TOLERANCE * 100).toFixed(4)} %): new image ${actualPath}, differences in red ${diffPath}; after a deliberate change run with MAVELIN_UPDATE_REFERENCE=1 and commit ${REFERENCE}`
		);
	}
}
