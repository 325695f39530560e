// The statistics panel's refresh on 1,000,000 play sessions beside the sum of its bare
// commands, in one browser run against the program: the panel from its first read going
// out until every figure is written and drawn, and the same reads fetched and parsed one
// after another in the same page (goal at most 1.2x).
//
//   node bench/statistics_refresh.mjs [path/to/mavelin_v9] [rounds]
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { median, openWithData } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const rounds = Number(process.argv[3] ?? 5);
const TRACKS = 20000;
const SESSIONS = 1000000;
const RATIO_GOAL = 1.2;

// Every read the panel sends when it opens, for the first period ("letzte 30 Tage"): its
// figures, the report's and the analysis's state, and the first page of the recently rated
// list (the inline record of all rated tracks, newest rating first).
const RATED = {
	id: null,
	inline: {
		id: null,
		name: 'Zuletzt bewertet',
		rules: { kind: 'group', op: 'AND', children: [{ kind: 'cond', field: 'rating', op: '>=', value: 1 }] },
		limit_n: 100,
		order_by: 'recently_rated',
		created_at: null,
		updated_at: null
	},
	offset: 0
};
const READS = [
	['smart_playlist_evaluate', RATED],
	['get_top_tracks_last_n_days', { days: 30, limit: 6 }],
	['library_get_stats', {}],
	['get_genre_stats', { limit: 8 }],
	['report_status', {}],
	['get_extraction_status', {}],
	['get_top_artists_last_n_days', { days: 30, limit: 1 }],
	['get_global_stats', {}],
	['get_year_stats', {}],
	['get_listening_heatmap', {}],
	['get_weekday_stats', {}],
	['get_daily_play_counts', { days: 30 }],
	['get_hourly_stats', {}],
	['get_most_skipped', { limit: 6 }],
	['get_discovery_stats', {}],
	['get_time_of_day_stats', {}],
	['get_quality_stats', {}]
];

/** 20,000 tracks and 1,000,000 plays over ten years up to now, written into the running program's statistics. */
function fillStats(dataDir) {
	const now = Math.floor(Date.now() / 1000);
	const sql = `PRAGMA busy_timeout = 20000;
BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ${TRACKS})
INSERT INTO track_stats (path, title, artist, album, play_count, skip_count, complete_count, total_play_time, duration, first_played, last_played, rating)
SELECT '/music/a' || (i % 500) || '/t' || i || '.mp3', 'Titel ' || i, 'Künstler ' || (i % 500), 'Album ' || (i % 2000), i % 97, i % 7, i % 11,
	(i % 97) * 180.0, 200.0, strftime('%Y-%m-%dT%H:%M:%S+00:00', ${now} - (i % 3650) * 86400, 'unixepoch'),
	strftime('%Y-%m-%dT%H:%M:%S+00:00', ${now} - (i % 365) * 86400, 'unixepoch'), i % 6 FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ${SESSIONS}),
plays(i, t) AS (SELECT i, ${now} - i * (315360000 / ${SESSIONS}) - (i * 7919) % 600 FROM seq)
INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, play_hour, play_weekday)
SELECT '/music/a' || (((i * 2654435761) % ${TRACKS}) % 500) || '/t' || ((i * 2654435761) % ${TRACKS}) || '.mp3',
	strftime('%Y-%m-%dT%H:%M:%S+00:00', t, 'unixepoch'), NULL, CASE WHEN i % 17 = 0 THEN 0.0 ELSE 180.0 END, i % 5 = 0, i % 3 = 0,
	CAST(strftime('%H', t, 'unixepoch') AS INTEGER), (CAST(strftime('%w', t, 'unixepoch') AS INTEGER) + 6) % 7 FROM plays;
COMMIT;`;
	const r = spawnSync('sqlite3', [join(dataDir, 'db', 'stats.db')], { input: sql, encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
}

async function main() {
	const { page, close } = await openWithData(program, 'mavelin-stats-bench-', fillStats);
	try {
		const bare = [];
		const panel = [];
		const opened = [];
		const tab = "[...document.querySelectorAll('.tab-bar button')].find((b) => b.textContent.trim() === 'Statistik')";
		for (let i = 0; i < rounds; i++) {
			const { ms, shows } = await page.evaluate(async (reads) => {
				const answers = {};
				const t0 = performance.now();
				for (const [cmd, args] of reads) {
					const r = await fetch(`/ipc/${cmd}`, {
						method: 'POST',
						headers: { Authorization: `Bearer ${sessionStorage.getItem('mavelin_ipc_token')}`, 'Content-Type': 'application/json' },
						body: JSON.stringify(args)
					});
					if (r.status !== 200) throw new Error(`${cmd} answered ${r.status}`);
					answers[cmd] = JSON.parse((await r.text()) || 'null');
				}
				const ms = performance.now() - t0;
				// What the panel shows once it has written these answers.
				const shows = {
					plays: String(answers.get_global_stats.total_plays),
					quality: answers.get_quality_stats.map((q) => `${q.bitrate_range}: ${q.play_count}`),
					topTracks: answers.get_top_tracks_last_n_days.length,
					rated: answers.smart_playlist_evaluate.length > 0
				};
				return { ms, shows };
			}, READS);
			bare.push(ms);
			// The tab opens the panel, which reads: timed from its first read going out until the
			// figures of every read are on the page and a frame is drawn with them, so the charts
			// are drawn too (they draw in the frame after their figures change). The panel's mount
			// before its first read is counted apart.
			const t = await page.evaluate(
				async ([tabText, names, shows]) => {
					const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
					const values = (name) => [...(document.querySelector(`.stats-panel canvas[aria-label="${name}"]`)?.parentElement?.querySelectorAll('.values li') ?? [])].map((li) => li.textContent);
					const shown = () => {
						const panel = document.querySelector('.stats-panel');
						if (!panel) return false;
						const plays = [...panel.querySelectorAll('.card')].find((c) => c.textContent.includes('Plays gesamt'))?.querySelector('b')?.textContent ?? '';
						const quality = values('Qualität (Bitrate)');
						return (
							plays.replace(/\D/g, '') === shows.plays &&
							quality.length === shows.quality.length &&
							quality.every((q, i) => q === shows.quality[i]) &&
							values('Top Tracks · letzte 30 Tage').length === shows.topTracks &&
							(!shows.rated || panel.querySelector('.rated .row') !== null)
						);
					};
					const seen = new Promise((resolve, reject) => {
						const watch = new MutationObserver(() => shown() && (watch.disconnect(), clearTimeout(late), resolve()));
						const late = setTimeout(() => (watch.disconnect(), reject(new Error('the panel never showed its figures'))), 20000);
						watch.observe(document.body, { childList: true, subtree: true, characterData: true });
					});
					const t0 = performance.now();
					new Function(`${tabText}.click()`)();
					await seen;
					await frame();
					const end = performance.now();
					const first = Math.min(...performance.getEntriesByType('resource').filter((e) => e.startTime >= t0 && names.some((n) => e.name.endsWith(`/ipc/${n}`))).map((e) => e.startTime));
					return { refresh: end - first, open: end - t0 };
				},
				[tab, READS.map(([c]) => c), shows]
			);
			panel.push(t.refresh);
			opened.push(t.open);
			await page.waitForLoadState('networkidle');
			await page.evaluate(`${tab}.click()`);
			await page.waitForFunction(() => document.querySelector('.docked-panel') === null);
			await page.evaluate(() => performance.clearResourceTimings());
		}
		const b = median(bare);
		const p = median(panel);
		console.log(`statistics refresh on ${SESSIONS} sessions, median of ${rounds}: panel ${p.toFixed(0)} ms, its ${READS.length} bare commands one after another ${b.toFixed(0)} ms; ratio ${(p / b).toFixed(2)} (goal at most ${RATIO_GOAL})`);
		console.log(`(tab click to the refreshed panel, its mount included: ${median(opened).toFixed(0)} ms)`);
		if (p / b > RATIO_GOAL) process.exitCode = 1;
	} finally {
		await close();
	}
}

await main();
