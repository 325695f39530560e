// Browser test: starts mavelin_v9 in browser mode on a temporary data folder, opens the
// printed address in Debian's chromium (headless) and checks that the page starts under
// its content security policy with no console errors and shows a real command's answer.
//
//   node tests/browser/run.mjs [path/to/mavelin_v9]
// The program also comes from $MAVELIN_V9; the browser from $CHROMIUM (/usr/bin/chromium).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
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

/** Starts the program and resolves with the front end's address from its start-up line. */
function startProgram(dataDir) {
	const home = join(dataDir, 'home');
	// A runtime folder of its own: the sound library would otherwise make one in /tmp.
	const runtime = join(dataDir, 'runtime');
	mkdirSync(runtime, { mode: 0o700 });
	const child = spawn(program, [], {
		env: {
			...process.env,
			MAVELIN_SHELL: 'browser',
			MAVELIN_DATA_DIR: join(dataDir, 'db'),
			HOME: home,
			XDG_CONFIG_HOME: join(home, 'config'),
			XDG_DATA_HOME: join(home, 'data'),
			XDG_CACHE_HOME: join(home, 'cache'),
			XDG_RUNTIME_DIR: runtime,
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
		page.on('requestfailed', (r) => errors.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));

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
		rmSync(dataDir, { recursive: true, force: true });
	}
}

await main();
