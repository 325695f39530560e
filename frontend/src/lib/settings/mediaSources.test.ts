// Remote music servers in the settings: the tests on opening, the sign-in forms, signing
// out, the Plex PIN wait, the search and adding a hit as a stream.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

let bridge: FakeBridge;
let ops: { op: string; args: Record<string, unknown> }[];
let added: unknown[];

beforeEach(() => {
	bridge = installFakeBridge();
	ops = [];
	added = [];
	const call = g.webkit.messageHandlers.ipc.postMessage;
	g.webkit.messageHandlers.ipc.postMessage = async (msg: { op?: string; args: Record<string, unknown> }) => {
		if (!msg.op) return call(msg);
		ops.push({ op: msg.op, args: msg.args });
		return { ok: true, value: null };
	};
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.restoreAllMocks();
});

const OK = { ok: true, server_name: 'navidrome', server_version: '1.16.1', message: 'Verbindung OK' };

async function make() {
	const { MediaSourcesState } = await import('./mediaSources.svelte');
	return new MediaSourcesState({ addTrack: (t) => void added.push(t) });
}

function deferred<T>() {
	let resolve!: (v: T) => void;
	const promise = new Promise<T>((res) => (resolve = res));
	return { promise, resolve };
}

describe('opening and testing', () => {
	it('tests the five kinds in turn; an unconfigured kind gets no dot', async () => {
		bridge.on('source_test', (a) => {
			if (a.kind === 'subsonic') return OK;
			if (a.kind === 'emby') return { ok: false, message: 'HTTP 401' };
			throw `${a.kind} noch nicht konfiguriert`;
		});
		const { statusDot } = await import('./mediaSources.svelte');
		const src = await make();
		await src.start();
		expect(bridge.callsOf('source_test').map((a) => a.kind)).toEqual(['subsonic', 'jellyfin', 'emby', 'plex', 'lms']);
		expect((['subsonic', 'jellyfin', 'emby', 'plex', 'lms'] as const).map((k) => statusDot(src.status[k]))).toEqual(['ok', null, 'err', null, null]);
	});

	it('a test of filled but unsaved fields says to save them first; an empty form keeps the answer', async () => {
		bridge.on('source_test', () => {
			throw 'Subsonic noch nicht konfiguriert';
		});
		const src = await make();
		src.selectTab('subsonic');
		await src.test();
		expect(src.status.subsonic).toEqual({ ok: false, message: 'Subsonic noch nicht konfiguriert' });
		Object.assign(src.subsonic, { url: 'http://127.0.0.1:4533', user: 'anna', password: 'sesam' });
		await src.test();
		expect(src.status.subsonic?.message).toBe('Noch nicht gespeichert — erst „Verbinden“ wählen; „Test“ prüft die gespeicherte Verbindung.');
	});

	it('a failed test shows the err dot with its text; signing out removes the dot', async () => {
		bridge.on('source_test', () => {
			throw 'Jellyfin nicht erreichbar';
		});
		bridge.on('source_disconnect', () => null);
		const { statusDot } = await import('./mediaSources.svelte');
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const src = await make();
		src.selectTab('jellyfin');
		await src.test();
		expect(src.status.jellyfin).toEqual({ ok: false, message: 'Jellyfin nicht erreichbar' });
		expect(statusDot(src.status.jellyfin)).toBe('err');
		const out = src.disconnect('jellyfin');
		await settle();
		const asked = get(confirmRequest);
		expect([asked?.message, asked?.title, asked?.confirmLabel]).toEqual(['Quelle „jellyfin" abmelden?', 'Quelle abmelden', 'Abmelden']);
		resolveConfirm(true);
		await out;
		expect(bridge.callsOf('source_disconnect')).toEqual([{ kind: 'jellyfin' }]);
		expect(statusDot(src.status.jellyfin)).toBeNull();
	});

	it('a kept connection whose server is gone or whose record no longer reads can be signed out', async () => {
		bridge.on('source_test', (a) => {
			if (a.kind === 'subsonic') throw 'ping: Zeitüberschreitung (15 s)';
			if (a.kind === 'jellyfin') throw 'jellyfin config malformed: missing field `base_url`';
			if (a.kind === 'plex') return { ok: true, server_name: 'Box', server_version: '1', message: 'Verbindung OK' };
			throw `${a.kind === 'emby' ? 'Emby' : 'LMS'} noch nicht konfiguriert`;
		});
		bridge.on('source_disconnect', () => null);
		const { statusDot } = await import('./mediaSources.svelte');
		const { resolveConfirm } = await import('../shared/confirm');
		const src = await make();
		await src.start();
		const kinds = ['subsonic', 'jellyfin', 'emby', 'plex', 'lms'] as const;
		expect(kinds.map((k) => [statusDot(src.status[k]), src.canSignOut(k)])).toEqual([
			[null, true],
			[null, true],
			[null, false],
			['ok', true],
			[null, false]
		]);

		const out = src.disconnect('subsonic');
		await settle();
		resolveConfirm(true);
		await out;
		expect(bridge.callsOf('source_disconnect')).toEqual([{ kind: 'subsonic' }]);
		expect(src.canSignOut('subsonic')).toBe(false);

		// A test the user starts says the same: a failure keeps the button, "not configured" does not.
		src.selectTab('jellyfin');
		await src.test();
		expect([src.status.jellyfin?.ok, src.canSignOut('jellyfin')]).toEqual([false, true]);
		src.selectTab('emby');
		await src.test();
		expect([src.status.emby?.ok, src.canSignOut('emby')]).toEqual([false, false]);
	});

	it('signing out while a search is under way asks nothing, so no confirmed sign-out is dropped', async () => {
		const answer = deferred<unknown>();
		bridge.on('source_search', () => answer.promise);
		bridge.on('source_disconnect', () => null);
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const src = await make();
		src.status.subsonic = OK;
		src.query = 'x';
		const running = src.search();
		await settle();
		await src.disconnect('subsonic');
		expect(get(confirmRequest)).toBeNull();
		answer.resolve([]);
		await running;
		const out = src.disconnect('subsonic');
		await settle();
		expect(get(confirmRequest)).not.toBeNull();
		resolveConfirm(true);
		await out;
		expect([bridge.callsOf('source_disconnect'), src.status.subsonic]).toEqual([[{ kind: 'subsonic' }], null]);
	});

	it('a visit while the tests of the visit before still wait shares them; the next visit tests again', async () => {
		const dead = deferred<unknown>();
		bridge.on('source_test', (a) => (a.kind === 'subsonic' ? dead.promise : Promise.reject(`${a.kind} noch nicht konfiguriert`)));
		const src = await make();
		const first = src.start();
		await settle();
		const second = src.start();
		await settle();
		expect(bridge.callsOf('source_test')).toEqual([{ kind: 'subsonic' }]);
		dead.resolve(OK);
		await Promise.all([first, second]);
		expect(bridge.callsOf('source_test')).toHaveLength(5);
		await src.start();
		expect(bridge.callsOf('source_test')).toHaveLength(10);
	});

	it('a sign-in made while the opening test still waits on the old server keeps its answer', async () => {
		// The old address of a server that moved hangs until the time-out; the user signs in
		// at the new one meanwhile.
		const old = deferred<unknown>();
		bridge.on('source_test', (a) => (a.kind === 'subsonic' ? old.promise : Promise.reject(`${a.kind} noch nicht konfiguriert`)));
		bridge.on('configure_subsonic', () => OK);
		const { statusDot } = await import('./mediaSources.svelte');
		const src = await make();
		const opening = src.start();
		await settle();
		Object.assign(src.subsonic, { url: 'https://new.example.com', user: 'anna', password: 'sesam' });
		await src.connect('subsonic');
		old.resolve({ ok: false, message: 'old.example.com ist nicht erreichbar' });
		await opening;
		expect(src.status.subsonic).toEqual(OK);
		expect([statusDot(src.status.subsonic), src.ok]).toEqual(['ok', true]);
	});
});

describe('sign-in forms', () => {
	it('Subsonic needs all three fields, sends address and user trimmed and the password as typed; the password is emptied once the server took it', async () => {
		bridge.on('configure_subsonic', () => OK);
		const src = await make();
		src.subsonic.url = ' https://music.example.com/ ';
		src.subsonic.user = ' anna ';
		expect(src.canConnect('subsonic')).toBe(false);
		src.subsonic.password = ' geheim ';
		expect(src.canConnect('subsonic')).toBe(true);
		await src.connect('subsonic');
		expect(bridge.callsOf('configure_subsonic')).toEqual([{ baseUrl: 'https://music.example.com/', username: 'anna', password: ' geheim ' }]);
		expect(src.status.subsonic).toEqual(OK);
		expect(src.subsonic.password).toBe('');
		expect(src.busy).toBe(false);
	});

	// Jellyfin and Emby let an account go without a password, as a home server's often does;
	// the server checks it either way. Subsonic signs every request with the password.
	it.each([
		['jellyfin', true],
		['emby', true],
		['subsonic', false]
	] as const)('%s takes an empty password: %s', async (kind, takes) => {
		bridge.on(`configure_${kind}`, () => OK);
		const src = await make();
		src.selectTab(kind);
		Object.assign(kind === 'subsonic' ? src.subsonic : src.jellyfin, { url: 'http://nas:8096', user: 'kinder', password: '' });
		expect(src.canConnect(kind)).toBe(takes);
		await src.connect(kind);
		expect(bridge.callsOf(`configure_${kind}`)).toEqual(takes ? [{ baseUrl: 'http://nas:8096', username: 'kinder', password: '' }] : []);
		expect(src.status[kind]).toEqual(takes ? OK : undefined);
		if (kind !== 'subsonic') {
			// Signed in, the form holds nothing new for this kind; the shared form still serves the other.
			expect([src.canConnect(kind), src.canConnect(kind === 'jellyfin' ? 'emby' : 'jellyfin')]).toEqual([false, true]);
			src.jellyfin.user = 'eltern';
			expect(src.canConnect(kind)).toBe(true);
		}
		Object.assign(src.jellyfin, { url: 'http://nas:8096', user: '  ' });
		expect(src.canConnect('jellyfin')).toBe(false);
	});

	it('a refused sign-in keeps the typed password and shows the failure', async () => {
		bridge.on('configure_emby', () => {
			throw 'Anmeldung fehlgeschlagen (HTTP 401)';
		});
		const src = await make();
		src.selectTab('emby');
		Object.assign(src.jellyfin, { url: 'http://emby:8096', user: 'u', password: 'p' });
		await src.connect('emby');
		expect(src.error).toBe('Anmeldung fehlgeschlagen (HTTP 401)');
		expect(src.jellyfin.password).toBe('p');
		expect(src.status.emby).toBeUndefined();
	});

	it.each([
		['without user and password', '  ', '', { baseUrl: 'http://lms:9000', username: null, password: null }],
		['with both', 'bob', 'pw', { baseUrl: 'http://lms:9000', username: 'bob', password: 'pw' }],
		['with a password that ends in a blank', 'bob', 'pw ', { baseUrl: 'http://lms:9000', username: 'bob', password: 'pw ' }]
	])('LMS signs in %s', async (_name, user, password, args) => {
		bridge.on('configure_lms', () => ({ ok: true, server_name: 'LMS', server_version: '8', message: 'Verbindung OK' }));
		const src = await make();
		Object.assign(src.lms, { url: 'http://lms:9000', user, password });
		expect(src.canConnect('lms')).toBe(true);
		await src.connectLms();
		expect(bridge.callsOf('configure_lms')).toEqual([args]);
	});

	it("a kind's failure shows under its own tab only, and stays there while another is used", async () => {
		bridge.on('configure_subsonic', () => {
			throw 'Subsonic (200 OK): Wrong username or password';
		});
		bridge.on('configure_jellyfin', () => OK);
		const src = await make();
		Object.assign(src.subsonic, { url: 'https://music.example.com', user: 'anna', password: 'falsch' });
		await src.connect('subsonic');
		expect(src.error).toBe('Subsonic (200 OK): Wrong username or password');
		src.selectTab('jellyfin');
		expect(src.error).toBeNull();
		Object.assign(src.jellyfin, { url: 'https://jf.example.com', user: 'anna', password: 'richtig' });
		await src.connect('jellyfin');
		src.selectTab('subsonic');
		expect(src.error).toBe('Subsonic (200 OK): Wrong username or password');
	});
});

describe('Plex sign-in', () => {
	it('polls every 3 s and gives up after 5 minutes, the code staying shown', async () => {
		vi.useFakeTimers({ now: 0 });
		bridge.on('configure_plex_request_pin', () => ({ id: 42, code: 'AB12' }));
		let polls = 0;
		bridge.on('configure_plex_poll_pin', () => {
			polls++;
			if (polls === 2) throw 'poll pin: timeout';
			return null;
		});
		const src = await make();
		expect(src.offersPin).toBe(true);
		await src.requestPlexPin();
		// The PIN is a strong one, which only the account's sign-in page takes, handed to it
		// with the client it is for (the page for typed codes knows four-letter codes only).
		expect(ops).toEqual([
			{ op: 'opener:open_url', args: { url: 'https://app.plex.tv/auth#?clientID=mavelin-v4&code=AB12&context%5Bdevice%5D%5Bproduct%5D=Mavelin' } }
		]);
		expect(src.busy).toBe(false);
		expect([src.plexWaiting, src.offersPin]).toEqual([true, false]);
		await vi.advanceTimersByTimeAsync(0);
		expect(polls).toBe(1);
		await vi.advanceTimersByTimeAsync(3000);
		expect(polls).toBe(2);
		await vi.advanceTimersByTimeAsync(297_000);
		expect(polls).toBe(101);
		expect(src.plexWaiting).toBe(true);
		await vi.advanceTimersByTimeAsync(3000);
		expect(polls).toBe(101);
		expect(src.plexWaiting).toBe(false);
		expect(src.plexPin).toEqual({ id: 42, code: 'AB12' });
		expect(bridge.callsOf('configure_plex_poll_pin')[0]).toEqual({ pinId: 42 });
		// The wait is over: a new PIN can be asked for, the old code still shown.
		expect(src.offersPin).toBe(true);
	});

	it('gives up after 5 minutes also when the clock was set back meanwhile', async () => {
		vi.useFakeTimers({ now: 1_000_000_000 });
		bridge.on('configure_plex_request_pin', () => ({ id: 42, code: 'AB12' }));
		bridge.on('configure_plex_poll_pin', () => null);
		const src = await make();
		await src.requestPlexPin();
		await vi.advanceTimersByTimeAsync(60_000);
		vi.setSystemTime(Date.now() - 3_600_000);
		await vi.advanceTimersByTimeAsync(243_000);
		expect(src.plexWaiting).toBe(false);
		const polls = bridge.callsOf('configure_plex_poll_pin').length;
		await vi.advanceTimersByTimeAsync(60_000);
		expect(bridge.callsOf('configure_plex_poll_pin')).toHaveLength(polls);
	});

	it('a confirmed PIN signs in with its token and is dropped', async () => {
		vi.useFakeTimers({ now: 0 });
		bridge.on('configure_plex_request_pin', () => ({ id: 7, code: 'ZZ99' }));
		let polls = 0;
		bridge.on('configure_plex_poll_pin', () => (++polls < 3 ? null : 'plex-token'));
		bridge.on('configure_plex_finalize', () => ({ ok: true, server_name: 'Keller', server_version: '1.40', message: 'Plex verbunden' }));
		const src = await make();
		await src.requestPlexPin();
		await vi.advanceTimersByTimeAsync(6000);
		expect(bridge.callsOf('configure_plex_finalize')).toEqual([{ authToken: 'plex-token' }]);
		expect(src.status.plex?.server_name).toBe('Keller');
		expect([src.plexPin, src.plexWaiting]).toEqual([null, false]);
		await vi.advanceTimersByTimeAsync(30_000);
		expect(polls).toBe(3);
	});

	it('a refused sign-in with a confirmed PIN is said while it is retried, and cleared once one succeeds', async () => {
		vi.useFakeTimers({ now: 0 });
		bridge.on('configure_plex_request_pin', () => ({ id: 7, code: 'ZZ99' }));
		bridge.on('configure_plex_poll_pin', () => 'plex-token');
		let owns = false;
		bridge.on('configure_plex_finalize', () => {
			if (!owns) throw 'Kein eigener Plex-Server gefunden';
			return { ok: true, server_name: 'Keller', server_version: '1.40', message: 'Plex verbunden' };
		});
		const src = await make();
		src.selectTab('plex');
		await src.requestPlexPin();
		await vi.advanceTimersByTimeAsync(0);
		expect(src.error).toBe('Kein eigener Plex-Server gefunden');
		expect(src.plexWaiting).toBe(true);
		// Retried while another tab is open: the refusal stays with Plex.
		src.selectTab('jellyfin');
		await vi.advanceTimersByTimeAsync(3000);
		expect(src.error).toBeNull();
		src.selectTab('plex');
		expect(src.error).toBe('Kein eigener Plex-Server gefunden');
		owns = true;
		await vi.advanceTimersByTimeAsync(3000);
		expect(bridge.callsOf('configure_plex_finalize')).toHaveLength(3);
		expect([src.error, src.status.plex?.server_name, src.plexWaiting]).toEqual([null, 'Keller', false]);
	});

	it('a PIN asked for again while the first is awaited is the only one polled and signs in once', async () => {
		vi.useFakeTimers({ now: 0 });
		let pins = 0;
		bridge.on('configure_plex_request_pin', () => ({ id: ++pins, code: `PIN${pins}` }));
		let signedIn = false;
		bridge.on('configure_plex_poll_pin', () => (signedIn ? 'plex-token' : null));
		bridge.on('configure_plex_finalize', () => ({ ok: true, server_name: 'Keller', server_version: '1.40', message: 'Plex verbunden' }));
		const src = await make();
		await src.requestPlexPin();
		await vi.advanceTimersByTimeAsync(4000);
		await src.requestPlexPin();
		await vi.advanceTimersByTimeAsync(10_000);
		// One poll every 3 s, for the new PIN only (0, 3 s, 6 s, 9 s after it).
		expect(bridge.callsOf('configure_plex_poll_pin').slice(2)).toEqual(Array(4).fill({ pinId: 2 }));
		// The first PIN's time runs out before the second's: it must not end the wait.
		await vi.advanceTimersByTimeAsync(289_000);
		expect(src.plexWaiting).toBe(true);
		signedIn = true;
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('configure_plex_finalize')).toEqual([{ authToken: 'plex-token' }]);
		expect([src.plexPin, src.plexWaiting]).toEqual([null, false]);
	});
});

describe('search and adding', () => {
	const hit = { id: 't1', title: 'Song', artist: 'Band', album: 'Platte', duration: 201.5 };

	it('"Keine Treffer." only once the answer for the current query is in', async () => {
		const answer = deferred<unknown>();
		bridge.on('source_search', () => answer.promise);
		const src = await make();
		src.query = ' nichts ';
		const first = src.search();
		await settle();
		expect(bridge.callsOf('source_search')).toEqual([{ kind: 'subsonic', query: 'nichts', limit: 50 }]);
		expect(src.showsNoHits).toBe(false);
		answer.resolve([]);
		await first;
		expect(src.showsNoHits).toBe(true);
		src.query = 'nichts mehr';
		expect(src.showsNoHits).toBe(false);
		src.query = 'nichts';
		const again = deferred<unknown>();
		bridge.on('source_search', () => again.promise);
		const second = src.search();
		await settle();
		expect(src.showsNoHits).toBe(false);
		again.resolve([]);
		await second;
		expect(src.showsNoHits).toBe(true);
	});

	it('a search answered after a tab change is dropped; a failed one empties the hits', async () => {
		const answer = deferred<unknown>();
		bridge.on('source_search', () => answer.promise);
		const src = await make();
		src.query = 'x';
		const running = src.search();
		await settle();
		src.selectTab('jellyfin');
		answer.resolve([hit]);
		await running;
		expect([src.results, src.lastQuery, src.query]).toEqual([[], null, '']);

		bridge.on('source_search', () => {
			throw 'search3: timeout';
		});
		src.results = [hit];
		src.query = 'y';
		await src.search();
		expect(src.results).toEqual([]);
		expect(src.error).toBe('search3: timeout');
	});

	it('signing out or in anew drops the hits of the connection before', async () => {
		// Each case: hits found on the old connection, then the connection changes.
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const cases: [string, (src: Awaited<ReturnType<typeof make>>) => Promise<void>][] = [
			[
				'sign-out',
				async (src) => {
					const out = src.disconnect('subsonic');
					await settle();
					expect(get(confirmRequest)).not.toBeNull();
					resolveConfirm(true);
					await out;
				}
			],
			[
				'sign-in at another server',
				async (src) => {
					Object.assign(src.subsonic, { url: 'https://other.example.com', user: 'ben', password: 'pw' });
					await src.connect('subsonic');
				}
			]
		];
		bridge.on('source_disconnect', () => null);
		bridge.on('configure_subsonic', () => OK);
		for (const [name, change] of cases) {
			const src = await make();
			src.status.subsonic = OK;
			bridge.on('source_search', () => [hit]);
			src.query = 'song';
			await src.search();
			expect(src.results, name).toEqual([hit]);
			await change(src);
			expect([src.results, src.lastQuery, src.query], name).toEqual([[], null, '']);
		}
	});

	it('a hit goes into the playlist with the stream address as its path only', async () => {
		const url = 'source://subsonic/t1';
		bridge.on('source_stream_url', () => url);
		const src = await make();
		await src.add(hit);
		expect(bridge.callsOf('source_stream_url')).toEqual([{ kind: 'subsonic', trackId: 't1' }]);
		expect(added).toHaveLength(1);
		const t = added[0] as Record<string, unknown>;
		expect([t.path, t.title, t.artist, t.album, t.duration]).toEqual([url, 'Song', 'Band', 'Platte', 201.5]);
		expect(Object.entries(t).filter(([k, v]) => v === url && k !== 'path')).toEqual([]);
		expect([t.genre, t.year, t.bitrate, t.comment]).toEqual([null, null, null, null]);
	});

	it('a failed address shows "Add fehlgeschlagen"', async () => {
		bridge.on('source_stream_url', () => {
			throw 'Subsonic noch nicht konfiguriert';
		});
		const src = await make();
		await src.add(hit);
		expect(added).toEqual([]);
		expect(src.error).toBe('Add fehlgeschlagen: Subsonic noch nicht konfiguriert');

		// The next hit that goes in clears the failure of the one before.
		bridge.on('source_stream_url', () => 'source://subsonic/t1');
		await src.add(hit);
		expect([added.length, src.error]).toEqual([1, null]);
	});
});

// What the Test, sign-in and search buttons lead to showed beside them unheard: "✓ Verbindung
// OK" and the hits' count came with no status, a refusal with no alert. Each outcome's status
// is there with the form before its first answer.
describe('what a screen reader is told', () => {
	type Preset = Partial<{ kind: string; status: Record<string, unknown>; errors: Record<string, string>; results: unknown[]; query: string; lastQuery: string | null }>;
	async function view(preset: Preset): Promise<string> {
		vi.resetModules();
		vi.doMock('$lib/settings/mediaSources.svelte', async (original) => {
			const real = await original<typeof import('./mediaSources.svelte')>();
			class Preset extends real.MediaSourcesState {
				constructor() {
					super();
					Object.assign(this, preset);
				}
			}
			return { ...real, MediaSourcesState: Preset };
		});
		try {
			const { render } = await import('svelte/server');
			const { default: View } = await import('$lib/components/settings/MediaSourcesSettings.svelte');
			return render(View).body.replace(/<!--[^>]*-->/g, '');
		} finally {
			vi.doUnmock('$lib/settings/mediaSources.svelte');
			vi.resetModules();
		}
	}
	const said = (body: string, role: string) => [...body.matchAll(new RegExp(`<(?:p|span) class="[^"]*" role="${role}">([^<]*)</`, 'g'))].map((m) => m[1]);

	it.each([
		['a server not yet tested', {}, ['', '']],
		['a passed test', { status: { subsonic: { ok: true, message: 'Verbindung OK' } } }, ['', '✓ Verbindung OK']],
		['a Plex connection', { kind: 'plex', status: { plex: { ok: true, message: 'ok', server_name: 'Wohnzimmer' } } }, ['', '✓ Verbunden mit Wohnzimmer']],
		['a Plex tab not signed in', { kind: 'plex' }, ['', '']],
		['a search with hits', { status: { subsonic: { ok: true, message: 'Verbindung OK' } }, results: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }], query: 'x', lastQuery: 'x' }, ['2 Titel gefunden', '✓ Verbindung OK']],
		['a search without', { status: { subsonic: { ok: true, message: 'Verbindung OK' } }, query: 'x', lastQuery: 'x' }, ['Keine Treffer.', '✓ Verbindung OK']]
	] as [string, Preset, string[]][])('%s', async (_, preset, expected) => {
		expect(said(await view(preset), 'status')).toEqual(expected);
	});

	it('alerts a failed test and a refused sign-in', async () => {
		const body = await view({ status: { subsonic: { ok: false, message: 'Server antwortet nicht' } }, errors: { subsonic: 'Anmeldung abgelehnt' } });
		expect(said(body, 'alert')).toEqual(['Server antwortet nicht', 'Anmeldung abgelehnt']);
	});
});
