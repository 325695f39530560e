// Script time of the player window while it plays with the visualizer (bars) and the VU
// meter on, beside the same page idle, in one browser run against the program with its
// own null sink: the share of one core that the page's scripts take in each window, the
// difference, and in how many animation frames the VU bars moved while a steady tone played.
//
//   node bench/script_time.mjs [path/to/mavelin_v9] [seconds per window]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchBrowser, startProgram, startPulse, stopProgram } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const windowSeconds = Number(process.argv[3] ?? 8);
const GOAL_SHARE = 0.1;

/** A steady tone without a cover (so the slot shows the visualizer), as the current track. */
function preparePlaylist(dataDir) {
	const music = join(dataDir, 'music');
	mkdirSync(music, { recursive: true });
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const path = join(music, 'ton.flac');
	const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${4 * windowSeconds + 20}:sample_rate=44100`, '-c:a', 'flac', path], { encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
	const tracks = [{ path, title: 'Ton', artist: 'Messung', album: null, duration: 4 * windowSeconds + 20 }];
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }));
}

/** The page's script time over `seconds`, as a share of one core, from the browser's own counters. */
async function scriptShare(cdp, page, seconds) {
	const metric = async () => {
		const { metrics } = await cdp.send('Performance.getMetrics');
		const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
		return { script: m.ScriptDuration, at: m.Timestamp };
	};
	const a = await metric();
	await page.waitForTimeout(seconds * 1000);
	const b = await metric();
	return (b.script - a.script) / (b.at - a.at);
}

/** Counts animation frames, and those in which a VU bar's height changed, until stopped. */
const watchVu = (page) =>
	page.evaluate(() => {
		const w = window;
		w.__vu = { frames: 0, moved: 0, on: true };
		let last = '';
		const tick = () => {
			if (!w.__vu.on) return;
			w.__vu.frames++;
			const now = [...document.querySelectorAll('.vu .vu-bar')].map((b) => b.style.height).join(',');
			if (now !== last) w.__vu.moved++;
			last = now;
			requestAnimationFrame(tick);
		};
		requestAnimationFrame(tick);
	});
const visualizerDraws = (page) => page.evaluate(() => window.__vizDraws);
const vuCounts = (page) => page.evaluate(() => ((window.__vu.on = false), { frames: window.__vu.frames, moved: window.__vu.moved }));

async function main() {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-script-bench-'));
	let stopPulse = () => {};
	let child;
	let browser;
	try {
		stopPulse = startPulse(dataDir);
		preparePlaylist(dataDir);
		const started = startProgram(program, dataDir);
		child = started.child;
		const url = await started.address;
		browser = await launchBrowser();
		const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
		// Every drawing of the visualizer starts with its background gradient.
		await page.addInitScript(() => {
			const proto = CanvasRenderingContext2D.prototype;
			const create = proto.createLinearGradient;
			window.__vizDraws = 0;
			proto.createLinearGradient = function (...a) {
				window.__vizDraws++;
				return create.apply(this, a);
			};
		});
		await page.goto(url, { waitUntil: 'load' });
		const player = page.locator('.player-window');
		await player.waitFor({ timeout: 20000 });
		// Past the first-run notice, so that nothing covers the player.
		await page.evaluate(async () => {
			await fetch('/ipc/save_setting', {
				method: 'POST',
				headers: { Authorization: `Bearer ${sessionStorage.getItem('mavelin_ipc_token')}`, 'Content-Type': 'application/json' },
				body: JSON.stringify({ key: 'firstrun.acknowledged', value: 'true' })
			});
		});
		await page.reload({ waitUntil: 'load' });
		await player.waitFor({ timeout: 20000 });
		for (let n = 0; (await player.locator('.visualizer[data-mode="bars"] canvas').count()) === 0; n++) {
			if (n === 5) throw new Error('the visualizer never showed its bars');
			await player.getByRole('button', { name: 'Visualizer wechseln' }).press('Enter');
		}
		const cdp = await page.context().newCDPSession(page);
		await cdp.send('Performance.enable');
		await page.waitForLoadState('networkidle');

		const idle = await scriptShare(cdp, page, windowSeconds);

		await player.getByRole('button', { name: 'Wiedergabe', exact: true }).click();
		await player.locator('.vu .vu-bar').first().waitFor({ timeout: 10000 });
		// The bars rise to the tone's level first.
		await page.waitForTimeout(2000);
		await watchVu(page);
		const drawsBefore = await visualizerDraws(page);
		const playing = await scriptShare(cdp, page, windowSeconds);
		const vu = await vuCounts(page);
		const draws = (await visualizerDraws(page)) - drawsBefore;
		// The window measured a drawing visualizer: spectrum frames arrive every 50 ms.
		if (draws < 2 * windowSeconds) throw new Error(`the visualizer drew ${draws} times while playing`);
		if ((await player.getByRole('button', { name: 'Pause', exact: true }).count()) !== 1) throw new Error('the player did not play through the window');

		const cost = playing - idle;
		const pct = (x) => `${(100 * x).toFixed(1)} %`;
		console.log(`script time, ${windowSeconds} s windows: playing ${pct(playing)} of one core, idle ${pct(idle)}`);
		console.log(`playing with the visualizer and VU meter costs ${pct(cost)} of one core (goal under ${pct(GOAL_SHARE)})`);
		console.log(`the visualizer drew ${(draws / windowSeconds).toFixed(1)} frames per second while playing`);
		console.log(`VU bars moved in ${vu.moved} of ${vu.frames} animation frames while a steady tone played`);
		if (cost >= GOAL_SHARE) process.exitCode = 1;
	} finally {
		await browser?.close().catch(() => {});
		if (child) await stopProgram(child);
		stopPulse();
		rmSync(dataDir, { recursive: true, force: true });
	}
}

await main();
