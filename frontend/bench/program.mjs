// What the browser benchmarks share: the desktop program in browser mode with everything it
// keeps in one temporary folder, its sound in a private null sink, Debian's chromium reading
// its page (also opened on prepared data), a command and a bare fetch from inside a page, and
// the median.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

/** The environment of the program and its sound server: everything in `dataDir`. */
export function programEnv(dataDir) {
	const home = join(dataDir, 'home');
	const env = {
		...process.env,
		HOME: home,
		XDG_CONFIG_HOME: join(home, 'config'),
		XDG_DATA_HOME: join(home, 'data'),
		XDG_CACHE_HOME: join(home, 'cache'),
		XDG_RUNTIME_DIR: join(dataDir, 'runtime')
	};
	delete env.PULSE_SERVER;
	return env;
}

/**
 * `mavelin_v9` in browser mode on `dataDir/db`, with `extraEnv` on top; `address` resolves with
 * the page's address from its start-up line, `log` answers what it has printed so far.
 */
export function startProgram(program, dataDir, extraEnv = {}, timeoutMs = 60000) {
	mkdirSync(join(dataDir, 'runtime'), { mode: 0o700, recursive: true });
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const env = { ...programEnv(dataDir), MAVELIN_SHELL: 'browser', MAVELIN_DATA_DIR: join(dataDir, 'db'), DISPLAY: '', ...extraEnv };
	const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
	let output = '';
	const address = new Promise((resolveAddress, reject) => {
		const timer = setTimeout(() => reject(new Error(`no front-end address within ${timeoutMs} ms:\n${output}`)), timeoutMs);
		const onData = (chunk) => {
			output += chunk.toString();
			const m = output.match(/\[Mavelin v9\] Front end at (\S+)/);
			if (m) {
				clearTimeout(timer);
				resolveAddress(m[1]);
			}
		};
		child.stdout.on('data', onData);
		child.stderr.on('data', onData);
		child.on('exit', (code, signal) => {
			clearTimeout(timer);
			reject(new Error(`mavelin_v9 ended early (code ${code}, signal ${signal}):\n${output}`));
		});
		child.on('error', (e) => {
			clearTimeout(timer);
			reject(e);
		});
	});
	return { child, address, log: () => output };
}

/**
 * A private PulseAudio daemon with a null sink in `dataDir`'s runtime folder, where the
 * program's sound library finds it. Answers a function that stops it.
 */
export function startPulse(dataDir, sink = 'mavelin_bench') {
	const env = { ...programEnv(dataDir), PULSE_RUNTIME_PATH: join(dataDir, 'runtime', 'pulse') };
	mkdirSync(env.HOME, { recursive: true });
	mkdirSync(join(dataDir, 'runtime'), { mode: 0o700, recursive: true });
	const started = spawnSync(
		'pulseaudio',
		['-n', '--daemonize=yes', '--exit-idle-time=-1', '--system=false', '--use-pid-file=yes',
			`--log-target=file:${join(dataDir, 'pulse.log')}`, '-L', 'module-native-protocol-unix',
			'-L', `module-null-sink sink_name=${sink} rate=48000`],
		{ env, stdio: 'ignore' }
	);
	if (started.status !== 0) throw new Error('pulseaudio could not be started; run scripts/setup');
	for (let i = 0; i < 50; i++) {
		if (spawnSync('pactl', ['info'], { env, stdio: 'ignore' }).status === 0) break;
		spawnSync('sleep', ['0.1']);
	}
	spawnSync('pactl', ['set-default-sink', sink], { env, stdio: 'ignore' });
	return () => {
		try {
			process.kill(Number(readFileSync(join(env.PULSE_RUNTIME_PATH, 'pid'), 'utf8').trim()), 'SIGTERM');
		} catch {
			// already gone
		}
	};
}

/** Debian's chromium, headless (without its sandbox when run as root). */
export function launchBrowser() {
	const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
	return chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: asRoot ? ['--no-sandbox'] : [] });
}

/** Stops the program and gives it a moment to let its files go. */
export async function stopProgram(child) {
	child.kill('SIGTERM');
	await new Promise((r) => setTimeout(r, 500));
}

/** A command from inside a page, with the tab's start token. */
export function ipc(page, cmd, args = {}) {
	return page.evaluate(
		async ([c, a]) => {
			const r = await fetch(`/ipc/${c}`, {
				method: 'POST',
				headers: { Authorization: `Bearer ${sessionStorage.getItem('mavelin_ipc_token')}`, 'Content-Type': 'application/json' },
				body: JSON.stringify(a)
			});
			const body = await r.text();
			if (r.status !== 200) throw new Error(`${c} answered ${r.status}: ${body}`);
			return body === '' ? null : JSON.parse(body);
		},
		[cmd, args]
	);
}

/** Time in the page from running `act` until `done` holds, checked after each frame. */
export const timed = (page, act, done, arg) =>
	page.evaluate(
		async ([actText, doneText, a]) => {
			const act = new Function('a', actText);
			const done = new Function('a', doneText);
			const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
			const t0 = performance.now();
			act(a);
			for (let n = 0; !done(a); n++) {
				if (n > 3000) throw new Error(`never done: ${JSON.stringify(a)}`);
				await frame();
			}
			return performance.now() - t0;
		},
		[act, done, arg]
	);

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * The program on a fresh data folder with a page of its front end past the first-run notice:
 * `fill(dataDir)` writes the data the program is to show, then the page is loaded again and
 * left until its own requests are done. `close` stops the browser and the program and
 * removes the folder.
 */
export async function openWithData(program, prefix, fill, { initScript } = {}) {
	const dataDir = mkdtempSync(join(tmpdir(), prefix));
	const { child, address } = startProgram(program, dataDir);
	let browser;
	const close = async () => {
		await browser?.close().catch(() => {});
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	};
	try {
		const url = await address;
		browser = await launchBrowser();
		const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
		if (initScript) await context.addInitScript(initScript);
		const page = await context.newPage();
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.app-frame').waitFor({ timeout: 20000 });
		await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		fill(dataDir);
		await page.reload({ waitUntil: 'load' });
		await page.locator('.tab-bar').waitFor({ timeout: 20000 });
		await page.waitForLoadState('networkidle');
		return { dataDir, page, close };
	} catch (e) {
		await close();
		throw e;
	}
}

/** Milliseconds in the page to fetch one command's answer and parse it, as a view's reference. */
export const bareFetch = (page, cmd, args = {}) =>
	page.evaluate(
		async ([c, a]) => {
			const t0 = performance.now();
			const r = await fetch(`/ipc/${c}`, {
				method: 'POST',
				headers: { Authorization: `Bearer ${sessionStorage.getItem('mavelin_ipc_token')}`, 'Content-Type': 'application/json' },
				body: JSON.stringify(a)
			});
			const value = JSON.parse(await r.text());
			if (!Array.isArray(value) || value.length === 0) throw new Error(`${c} answered no rows`);
			return performance.now() - t0;
		},
		[cmd, args]
	);
