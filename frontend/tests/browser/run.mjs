// Browser test: starts mavelin_v9 in browser mode on a temporary data folder, opens the
// printed address in Debian's chromium (headless) and checks that the page starts under
// its content security policy with no console errors and shows a real command's answer,
// that it opens in the theme and language of the settings, and runs the stores' tests
// against the same program (with a PulseAudio null sink of its own for playback).
//
//   node tests/browser/run.mjs [path/to/mavelin_v9]
// The program also comes from $MAVELIN_V9; the browser from $CHROMIUM (/usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');
const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? join(repo, 'build-test/bin/mavelin_v9'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const START_TIMEOUT_MS = 60000;

function fail(message) {
	console.error(`browser test: FAIL: ${message}`);
	process.exitCode = 1;
}

/** The environment of the program and its sound server: everything in the test's folder. */
function testEnv(dataDir) {
	const home = join(dataDir, 'home');
	const env = {
		...process.env,
		HOME: home,
		XDG_CONFIG_HOME: join(home, 'config'),
		XDG_DATA_HOME: join(home, 'data'),
		XDG_CACHE_HOME: join(home, 'cache'),
		// A runtime folder of its own: the sound library would otherwise make one in /tmp.
		XDG_RUNTIME_DIR: join(dataDir, 'runtime')
	};
	delete env.PULSE_SERVER;
	return env;
}

/**
 * A private PulseAudio daemon with a null sink, in the test's runtime folder, where the
 * program's sound library finds it. Answers a function that stops it.
 */
function startPulse(dataDir) {
	const env = { ...testEnv(dataDir), PULSE_RUNTIME_PATH: join(dataDir, 'runtime', 'pulse') };
	mkdirSync(env.HOME, { recursive: true });
	const started = spawnSync(
		'pulseaudio',
		['-n', '--daemonize=yes', '--exit-idle-time=-1', '--system=false', '--use-pid-file=yes',
			`--log-target=file:${join(dataDir, 'pulse.log')}`, '-L', 'module-native-protocol-unix',
			'-L', 'module-null-sink sink_name=mavelin_test rate=48000'],
		{ env, stdio: 'ignore' }
	);
	if (started.status !== 0) throw new Error('pulseaudio could not be started; run scripts/setup');
	for (let i = 0; i < 50; i++) {
		if (spawnSync('pactl', ['info'], { env, stdio: 'ignore' }).status === 0) break;
		spawnSync('sleep', ['0.1']);
	}
	spawnSync('pactl', ['set-default-sink', 'mavelin_test'], { env, stdio: 'ignore' });
	return () => {
		try {
			process.kill(Number(readFileSync(join(env.PULSE_RUNTIME_PATH, 'pid'), 'utf8').trim()), 'SIGTERM');
		} catch {
			// already gone
		}
	};
}

/** Starts the program and resolves with the front end's address from its start-up line. */
function startProgram(dataDir) {
	mkdirSync(join(dataDir, 'runtime'), { mode: 0o700, recursive: true });
	const child = spawn(program, [], {
		env: {
			...testEnv(dataDir),
			MAVELIN_SHELL: 'browser',
			MAVELIN_DATA_DIR: join(dataDir, 'db'),
			DISPLAY: ''
		},
		stdio: ['ignore', 'pipe', 'pipe']
	});
	let output = '';
	const address = new Promise((resolveAddress, reject) => {
		const timer = setTimeout(() => reject(new Error(`no front-end address within ${START_TIMEOUT_MS} ms:\n${output}`)), START_TIMEOUT_MS);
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
	try {
		stopPulse = startPulse(dataDir);
	} catch (e) {
		fail(e.message);
		rmSync(dataDir, { recursive: true, force: true });
		return;
	}
	const { child, address, log } = startProgram(dataDir);
	let browser;
	try {
		const url = await address;
		const parsed = new URL(url);
		if (parsed.hostname !== '127.0.0.1') throw new Error(`front end not on loopback: ${url}`);

		const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
		browser = await chromium.launch({
			executablePath: browserPath,
			headless: true,
			args: asRoot ? ['--no-sandbox'] : []
		});
		const page = await browser.newPage();
		const errors = [];
		page.on('console', (m) => {
			if (m.type() === 'error') errors.push(`console: ${m.text()}`);
		});
		page.on('pageerror', (e) => errors.push(`page: ${e.message}`));
		page.on('requestfailed', (r) => errors.push(`request failed: ${r.url()} ${r.failure()?.errorText} ${r.postData() ?? ''}`));

		const response = await page.goto(url, { waitUntil: 'load' });
		if (!response || response.status() !== 200) throw new Error(`page answered ${response?.status()}`);
		const policy = response.headers()['content-security-policy'] ?? '';
		if (!/script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+/.test(policy)) {
			throw new Error(`page served without its script policy: "${policy}"`);
		}

		const answer = page.getByTestId('db-origin');
		const failure = page.getByTestId('db-origin-error');
		await Promise.race([answer.waitFor({ timeout: 20000 }), failure.waitFor({ timeout: 20000 })]);
		if (await failure.count()) throw new Error(`get_db_origin failed: ${await failure.textContent()}`);
		const text = (await answer.textContent())?.trim() ?? '';
		let value;
		try {
			value = JSON.parse(text);
		} catch {
			throw new Error(`answer is not JSON: ${text}`);
		}
		if (value === null || value === undefined || text === '') throw new Error(`empty answer: ${text}`);
		console.log(`browser test: get_db_origin answered ${JSON.stringify(value)}`);

		if (page.url().includes('token=')) throw new Error(`the token stayed in the address: ${page.url()}`);
		if (errors.length) throw new Error(`errors while the page started:\n  ${errors.join('\n  ')}`);

		// A reload of the stripped address still reaches the back end (the tab kept the token).
		// (Once the start-up reads are done: a reload would abort them.)
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await Promise.race([answer.waitFor({ timeout: 20000 }), failure.waitFor({ timeout: 20000 })]);
		if (await failure.count()) throw new Error(`after a reload get_db_origin failed: ${await failure.textContent()}`);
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
		await tampered.goto(`${origin}/`, { waitUntil: 'load' });
		await tampered.waitForTimeout(1500);
		if ((await tampered.locator('main').count()) !== 0) throw new Error('a changed bootstrap still started the page');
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
		await page.waitForFunction(() => document.documentElement.dataset.theme === 'matrix', null, { timeout: 10000 });
		const look = await page.evaluate(() => ({
			lang: document.documentElement.lang,
			accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
			background: getComputedStyle(document.body).backgroundColor
		}));
		if (look.lang !== 'de') throw new Error(`the page opened in "${look.lang}", not "de"`);
		if (look.accent !== '#39ff7a') throw new Error(`the matrix accent is "${look.accent}"`);
		if (look.background !== 'rgb(0, 0, 0)') throw new Error(`the matrix background is "${look.background}"`);
		await answer.waitFor({ timeout: 20000 });
		await page.waitForLoadState('networkidle');
		const shot = process.env.MAVELIN_SCREENSHOT ?? join(dirname(program), '..', 'browser-test-matrix.png');
		await page.screenshot({ path: shot });
		console.log(`browser test: theme matrix, language de; screenshot ${shot}`);
		if (errors.length) throw new Error(`errors in the themed page:\n  ${errors.join('\n  ')}`);

		// The stores' tests against this program.
		const stores = spawnSync('npx', ['vitest', 'run', 'src/lib/stores.real.test.ts'], {
			cwd: resolve(here, '../..'),
			env: {
				...process.env,
				MAVELIN_TEST_URL: url,
				MAVELIN_TEST_DB: join(dataDir, 'db'),
				NODE_OPTIONS: `${process.env.NODE_OPTIONS ?? ''} --experimental-websocket`.trim()
			},
			stdio: 'inherit'
		});
		if (stores.status !== 0) throw new Error('the stores failed against the program');
		const played = spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), 'SELECT count(*) FROM play_sessions'], { encoding: 'utf8' });
		if (!(Number(played.stdout) > 0)) throw new Error('the stores recorded no play session');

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
		rmSync(dataDir, { recursive: true, force: true });
	}
}

await main();
