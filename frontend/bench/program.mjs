// What the browser benchmarks share: the program started in browser mode on a data folder of
// its own, headless chromium, a command from inside a page, and the median.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

/** Starts the program on a data folder; `address` resolves with the front end's address. */
export function startProgram(program, dataDir) {
	const home = join(dataDir, 'home');
	mkdirSync(join(dataDir, 'runtime'), { mode: 0o700, recursive: true });
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const env = {
		...process.env,
		HOME: home,
		XDG_CONFIG_HOME: join(home, 'config'),
		XDG_DATA_HOME: join(home, 'data'),
		XDG_CACHE_HOME: join(home, 'cache'),
		XDG_RUNTIME_DIR: join(dataDir, 'runtime'),
		MAVELIN_SHELL: 'browser',
		MAVELIN_DATA_DIR: join(dataDir, 'db'),
		DISPLAY: ''
	};
	const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
	let output = '';
	const address = new Promise((resolveAddress, reject) => {
		const timer = setTimeout(() => reject(new Error(`no front-end address:\n${output}`)), 60000);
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
		child.on('exit', (code) => reject(new Error(`mavelin_v9 ended (code ${code}):\n${output}`)));
	});
	return { child, address };
}

export function launchBrowser() {
	const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
	return chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: asRoot ? ['--no-sandbox'] : [] });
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

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
