import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

type Ipc = typeof import('./ipc');

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

/** A fresh copy of the bridge inside a fake desktop window whose handler answers `reply`. */
async function desktopBridge(reply: (msg: { cmd: string; args: unknown }) => unknown): Promise<Ipc> {
	vi.resetModules();
	const postMessage = vi.fn(async (msg: { cmd: string; args: unknown }) => reply(msg));
	g.webkit = { messageHandlers: { ipc: { postMessage } } };
	return import('./ipc');
}

afterEach(() => {
	delete g.webkit;
	delete g.__mavelinEvent;
	vi.unstubAllGlobals();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('invoke through the desktop window', () => {
	it('sends name and arguments and resolves with the value', async () => {
		const seen: unknown[] = [];
		const ipc = await desktopBridge((m) => {
			seen.push(m);
			return m.cmd === 'get_db_origin' ? { ok: true, value: { origin: 'x' } } : { ok: true };
		});
		await expect(ipc.invoke('get_db_origin')).resolves.toEqual({ origin: 'x' });
		await expect(ipc.invoke('player_seek', { positionSeconds: 12.5 })).resolves.toBeNull();
		expect(seen).toEqual([
			{ cmd: 'get_db_origin', args: {} },
			{ cmd: 'player_seek', args: { positionSeconds: 12.5 } }
		]);
	});

	it('rejects with the back end error text', async () => {
		const ipc = await desktopBridge(() => ({ ok: false, error: 'Failed to get artists: disk I/O error' }));
		await expect(ipc.invoke('library_get_artists')).rejects.toBe('Failed to get artists: disk I/O error');
	});

	it('rejects malformed replies instead of resolving them', async () => {
		const ipc = await desktopBridge(() => ({ value: 1 }));
		await expect(ipc.invoke('x')).rejects.toBe('Malformed reply to x');
	});
});

describe('invoke through the loopback bridge', () => {
	async function browserBridge(fetchImpl: (url: string, init: RequestInit) => Promise<Response>) {
		vi.resetModules();
		const store = new Map<string, string>();
		const replaced: string[] = [];
		vi.stubGlobal('location', new URL('http://127.0.0.1:4711/?panel=queue&token=s3cret'));
		vi.stubGlobal('history', { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) });
		vi.stubGlobal('sessionStorage', {
			getItem: (k: string) => store.get(k) ?? null,
			setItem: (k: string, v: string) => store.set(k, v)
		});
		const fetchMock = vi.fn(fetchImpl);
		vi.stubGlobal('fetch', fetchMock);
		const ipc: Ipc = await import('./ipc');
		return { ipc, fetchMock, replaced, store };
	}

	it('posts the arguments with the token and strips the token from the address', async () => {
		const { ipc, fetchMock, replaced, store } = await browserBridge(
			async () => new Response('{"a":1}', { status: 200 })
		);
		await expect(ipc.invoke('get_setting', { key: 'k' })).resolves.toEqual({ a: 1 });
		const [url, init] = fetchMock.mock.calls[0];
		expect(url).toBe('/ipc/get_setting');
		expect(init.method).toBe('POST');
		expect((init.headers as Record<string, string>).Authorization).toBe('Bearer s3cret');
		expect(init.body).toBe('{"key":"k"}');
		expect(replaced).toEqual(['/?panel=queue']);
		expect([...store.values()]).toEqual(['s3cret']);
	});

	it('maps 400 to the error text and other statuses to a refusal', async () => {
		const answers = [
			new Response('"Setting apikeys.x is not accessible here"', { status: 400 }),
			new Response('nope', { status: 401 })
		];
		const { ipc } = await browserBridge(async () => answers.shift()!);
		await expect(ipc.invoke('get_setting', { key: 'apikeys.x' })).rejects.toBe(
			'Setting apikeys.x is not accessible here'
		);
		await expect(ipc.invoke('get_setting')).rejects.toBe('Programm lehnt get_setting ab: HTTP 401');
	});

	it('a connection lost before or during the answer rejects with text', async () => {
		const cut = () =>
			new Response(
				new ReadableStream({
					start(c) {
						c.enqueue(new TextEncoder().encode('[{"path":"/m/1.mp3"},'));
						c.error(new TypeError('terminated'));
					}
				}),
				{ status: 200 }
			);
		const answers: (() => Promise<Response>)[] = [
			() => Promise.reject(new TypeError('Failed to fetch')),
			async () => cut()
		];
		const { ipc } = await browserBridge(() => answers.shift()!());
		await expect(ipc.invoke('library_get_all_tracks')).rejects.toBe('Programm nicht erreichbar: Failed to fetch');
		await expect(ipc.invoke('library_get_all_tracks')).rejects.toBe('Programm nicht erreichbar: terminated');
	});
});

describe('events', () => {
	it('delivers back-end events to every registration until it stops', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		const got: string[] = [];
		const stopA = await ipc.listen<number>('player:position', (e) => got.push(`a:${e.payload}`));
		await ipc.listen<number>('player:position', (e) => got.push(`b:${e.payload}:${e.event}`));
		g.__mavelinEvent('player:position', 1.5);
		stopA();
		g.__mavelinEvent('player:position', 2);
		g.__mavelinEvent('player:paused', { position: 2 });
		expect(got).toEqual(['a:1.5', 'b:1.5:player:position', 'b:2:player:position']);
	});

	it('a registration takes effect when listen resolves, not before', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		const got: unknown[] = [];
		const pending = ipc.listen('player:position', (e) => got.push(e.payload));
		g.__mavelinEvent('player:position', 1);
		await ipc.emit('player:position', 2);
		await pending;
		g.__mavelinEvent('player:position', 3);
		await ipc.emit('player:position', 4);
		expect(got).toEqual([3, 4]);
	});

	it('emit reaches the sender\'s own listeners and a throwing handler stops no other', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const got: unknown[] = [];
		await ipc.listen('panel:dock', () => {
			throw new Error('boom');
		});
		await ipc.listen('panel:dock', (e) => got.push(e.payload));
		await ipc.emit('panel:dock', { panel: 'queue' });
		await ipc.emit('panel:dock');
		expect(got).toEqual([{ panel: 'queue' }, null]);
	});
});

describe('events in a browser', () => {
	class FakeSocket {
		static last: FakeSocket | null = null;
		readyState = 0;
		onopen: (() => void) | null = null;
		onmessage: ((m: { data: string }) => void) | null = null;
		onclose: (() => void) | null = null;
		constructor(public url: string) {
			FakeSocket.last = this;
		}
		open() {
			this.readyState = 1;
			this.onopen?.();
		}
	}

	it('listen resolves once the event socket is open and delivers its messages', async () => {
		vi.resetModules();
		vi.stubGlobal('location', new URL('http://127.0.0.1:4711/?token=t%2B1'));
		vi.stubGlobal('history', { state: null, replaceState: () => {} });
		vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => {} });
		vi.stubGlobal('WebSocket', FakeSocket);
		const ipc: Ipc = await import('./ipc');
		const got: unknown[] = [];
		let registered = false;
		const pending = ipc.listen('player:position', (e) => got.push(e.payload)).then(() => (registered = true));
		await Promise.resolve();
		expect(registered).toBe(false);
		const socket = FakeSocket.last!;
		expect(socket.url).toBe(`ws://127.0.0.1:4711/ipc/events?token=t%2B1&page=${encodeURIComponent(ipc.pageId)}`);
		socket.open();
		await pending;
		vi.spyOn(console, 'error').mockImplementation(() => {});
		socket.onmessage!({ data: '{"event":"player:position","payload":3.25}' });
		socket.onmessage!({ data: 'not json' });
		socket.onmessage!({ data: '{"event":"player:paused","payload":{}}' });
		expect(got).toEqual([3.25]);
	});

	it('a page that restarted the program loads anew once it is back; a return it did not ask for keeps the page', async () => {
		vi.resetModules();
		vi.useFakeTimers();
		const reload = vi.fn();
		vi.stubGlobal('location', Object.assign(new URL('http://127.0.0.1:4711/?token=t'), { reload }));
		vi.stubGlobal('history', { state: null, replaceState: () => {} });
		vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => {} });
		vi.stubGlobal('WebSocket', FakeSocket);
		const posted: string[] = [];
		// The restart is never answered: the connection goes with the program.
		vi.stubGlobal('fetch', (url: string) => (posted.push(url), new Promise(() => {})));
		const ipc: Ipc = await import('./ipc');
		const pending = ipc.listen('player:position', () => {});
		FakeSocket.last!.open();
		await pending;
		const dropAndReturn = async () => {
			FakeSocket.last!.onclose!();
			await vi.runOnlyPendingTimersAsync();
			FakeSocket.last!.open();
		};

		await dropAndReturn();
		expect(get(ipc.bridgeConnection)).toEqual({ connected: true, reconnects: 1 });
		expect(reload).not.toHaveBeenCalled();

		ipc.restartProgram();
		expect(posted).toEqual(['/ipc/restart_app']);
		FakeSocket.last!.onclose!();
		expect(reload).not.toHaveBeenCalled();
		await vi.runOnlyPendingTimersAsync();
		FakeSocket.last!.open();
		expect(reload).toHaveBeenCalledTimes(1);
		await dropAndReturn();
		expect(reload).toHaveBeenCalledTimes(1);
	});

	it('the other tabs load anew as well when the program is back from a restart one tab asked for', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const reload = vi.fn();
		vi.stubGlobal('location', Object.assign(new URL('http://127.0.0.1:4711/?token=t'), { reload }));
		vi.stubGlobal('history', { state: null, replaceState: () => {} });
		vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => {} });
		vi.stubGlobal('fetch', () => new Promise(() => {}));
		const tab = async () => {
			vi.resetModules();
			const sockets: FakeSocket[] = [];
			vi.stubGlobal('WebSocket', class extends FakeSocket {
				constructor(url: string) {
					super(url);
					sockets.push(this);
				}
			});
			const ipc: Ipc = await import('./ipc');
			const pending = ipc.listen('player:position', () => {});
			sockets.at(-1)!.open();
			await pending;
			return { ipc, sockets };
		};
		const asking = await tab();
		const other = await tab();
		asking.ipc.restartProgram();
		// The word reaches the other tab before the program goes.
		for (let i = 0; i < 2; i++) await new Promise<void>((r) => g.setImmediate(r));
		for (const t of [asking, other]) t.sockets.at(-1)!.onclose!();
		await vi.runOnlyPendingTimersAsync();
		expect(reload).not.toHaveBeenCalled();
		for (const t of [asking, other]) t.sockets.at(-1)!.open();
		expect(reload).toHaveBeenCalledTimes(2);
	});
});

describe('events between windows', () => {
	it('emit in one window reaches the listeners of another', async () => {
		const a = await desktopBridge(() => ({ ok: true, value: null }));
		const b = await desktopBridge(() => ({ ok: true, value: null }));
		const got = new Promise((resolve) => void b.listen('panel:state', (e) => resolve(e.payload)));
		await new Promise((r) => setTimeout(r, 0));
		await a.emit('panel:state', { panel: 'lyrics', docked: false });
		await expect(got).resolves.toEqual({ panel: 'lyrics', docked: false });
	});
});

describe('shared signals between windows', () => {
	/** Resolves with what `signal` holds once `ready` accepts it. */
	const next = <T>(signal: { subscribe(run: (v: T) => void): () => void }, ready: (v: T) => boolean) =>
		new Promise<T>((resolve) => {
			let stop: (() => void) | undefined = undefined;
			let done = false;
			stop = signal.subscribe((v) => {
				if (done || !ready(v)) return;
				done = true;
				resolve(v);
				queueMicrotask(() => stop?.());
			});
		});

	it('a rating or a statistics change made in one window reaches the views of the others', async () => {
		const main = await desktopBridge(() => ({ ok: true, value: null }));
		const stats = await desktopBridge(() => ({ ok: true, value: null }));
		const rated = next(stats.ratingChanged, (r) => r !== null);
		const bumped = next(stats.statsEpoch, (n) => n > 0);
		main.broadcastRating('C:\\Musik\\Björk\\Jóga.flac', 5);
		main.bumpStatsEpoch();
		await expect(rated).resolves.toMatchObject({ path: 'C:\\Musik\\Björk\\Jóga.flac', rating: 5 });
		await expect(bumped).resolves.toBe(1);
		// The sender saw its own change once, not back again from the others: anything sent
		// back would arrive before this mark.
		const mark = new Promise((resolve) => void main.listen('test:mark', resolve));
		await new Promise((r) => setTimeout(r, 0));
		await stats.emit('test:mark', {});
		await mark;
		expect(get(main.statsEpoch)).toBe(1);
		expect(get(main.ratingChanged)).toMatchObject({ rating: 5 });
	});

	// A ratings import tells thousands at once: one message for them all, taken in as one change.
	it('ratings of many paths reach the other windows as one change, each still told in order', async () => {
		const main = await desktopBridge(() => ({ ok: true, value: null }));
		const stats = await desktopBridge(() => ({ ok: true, value: null }));
		const seen: unknown[] = [];
		const told: string[] = [];
		const stops = [
			stats.ratingChanged.subscribe((r) => r && seen.push(r)),
			stats.onRatingChange((r) => told.push(`${r.path}:${r.rating}`), { held: false })
		];
		const rated = next(stats.ratingChanged, (r) => r !== null);
		const ratings = [{ path: 'C:\\a.mp3', rating: 4 }, { path: 'C:\\b.mp3', rating: 0 }, { path: 'C:\\a.mp3', rating: 5 }];
		main.broadcastRatings(ratings);
		await expect(rated).resolves.toMatchObject({ path: 'C:\\a.mp3', rating: 5, ratings });
		expect(seen).toHaveLength(1);
		expect(told).toEqual(['C:\\a.mp3:4', 'C:\\b.mp3:0', 'C:\\a.mp3:5']);
		// An import that rated files no view here names says so all the same, naming none.
		const unnamed = next(stats.ratingChanged, (r) => r?.unnamed === true);
		main.broadcastRatings([], { unnamed: true });
		await expect(unnamed).resolves.toMatchObject({ ratings: [], unnamed: true });
		stops.forEach((stop) => stop());
		expect(told).toHaveLength(3);
	});

	it('what every window hears from the back end itself stays in the window', async () => {
		const a = await desktopBridge(() => ({ ok: true, value: null }));
		const b = await desktopBridge(() => ({ ok: true, value: null }));
		const seen: unknown[] = [];
		const stop = b.ratingChanged.subscribe((r) => r && seen.push(r));
		const stopEpoch = b.statsEpoch.subscribe((n) => n && seen.push(n));
		a.broadcastRating('C:\\a.mp3', 2, { otherWindows: false });
		a.bumpStatsEpoch({ otherWindows: false });
		// Changes between windows arrive in the order sent: the later one comes alone.
		const later = next(b.ratingChanged, (r) => r !== null);
		a.broadcastRating('C:\\b.mp3', 4);
		await expect(later).resolves.toMatchObject({ path: 'C:\\b.mp3', rating: 4 });
		stop();
		stopEpoch();
		expect(seen).toEqual([expect.objectContaining({ path: 'C:\\b.mp3' })]);
		expect(get(b.statsEpoch)).toBe(0);
		expect(get(a.statsEpoch)).toBe(1);
	});
});

describe('shared signals', () => {
	it('two ratings in one millisecond differ by 1', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		vi.useFakeTimers();
		vi.setSystemTime(1_700_000_000_000);
		const seen: number[] = [];
		const stop = ipc.ratingChanged.subscribe((r) => r && seen.push(r.timestamp));
		ipc.broadcastRating('C:\\a.mp3', 4);
		ipc.broadcastRating('C:\\a.mp3', 5);
		ipc.broadcastRating('C:\\b.mp3', 1);
		stop();
		expect(seen).toEqual([1_700_000_000_000, 1_700_000_000_001, 1_700_000_000_002]);
		expect(get(ipc.ratingChanged)).toEqual({ path: 'C:\\b.mp3', rating: 1, timestamp: 1_700_000_000_002 });
		// Once the clock has moved past them, the clock wins again.
		vi.setSystemTime(1_700_000_000_500);
		ipc.broadcastRating('C:\\a.mp3', 3);
		expect(get(ipc.ratingChanged)?.timestamp).toBe(1_700_000_000_500);
	});

	it('the lag notice stays on until 5 s after the last lag event', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		vi.useFakeTimers();
		await ipc.listenRemoteLag();
		expect(get(ipc.remoteLag)).toEqual({ lagging: false, dropped: 0 });
		g.__mavelinEvent('remote:ws-lagging', 3);
		vi.advanceTimersByTime(3000);
		g.__mavelinEvent('remote:ws-lagging', 7);
		vi.advanceTimersByTime(3000);
		g.__mavelinEvent('remote:ws-lagging', 12);
		vi.advanceTimersByTime(4999);
		expect(get(ipc.remoteLag)).toEqual({ lagging: true, dropped: 12 });
		vi.advanceTimersByTime(1);
		expect(get(ipc.remoteLag)).toEqual({ lagging: false, dropped: 12 });
	});

	// The exchange with a paired device runs every minute in the background, and a device
	// pushes whenever it likes: the views showing ratings and plays reload in every window,
	// not only in one that has the devices panel open.
	it('an exchange that changed tracks reloads the statistics views; one that changed nothing does not', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		const stop = await ipc.listenPeerSync();
		const epoch = get(ipc.statsEpoch);
		g.__mavelinEvent('peers:changed', 'status');
		g.__mavelinEvent('peers:changed', 'paired');
		expect(get(ipc.statsEpoch)).toBe(epoch);
		g.__mavelinEvent('peers:changed', 'synced');
		expect(get(ipc.statsEpoch)).toBe(epoch + 1);
		stop();
		g.__mavelinEvent('peers:changed', 'synced');
		expect(get(ipc.statsEpoch)).toBe(epoch + 1);
	});

	it('the statistics epoch only grows', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		expect(get(ipc.statsEpoch)).toBe(0);
		ipc.bumpStatsEpoch();
		ipc.bumpStatsEpoch();
		expect(get(ipc.statsEpoch)).toBe(2);
	});
});

describe('safeSetItem', () => {
	let warn: ReturnType<typeof vi.spyOn>;
	beforeEach(() => {
		warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
	});

	const failing = (err: unknown) => ({
		setItem: () => {
			throw err;
		}
	});

	it.each([
		['QuotaExceededError by name', Object.assign(new Error('full'), { name: 'QuotaExceededError' }), 'quota'],
		['Firefox quota name', Object.assign(new Error('full'), { name: 'NS_ERROR_DOM_QUOTA_REACHED' }), 'quota'],
		['legacy code 22', { name: 'Error', code: 22 }, 'quota'],
		['legacy code 1014', { name: 'Error', code: 1014 }, 'quota'],
		['any other failure', new TypeError('broken'), 'unknown']
	])('a failed write (%s) returns false and logs the reason', async (_label, err, reason) => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		vi.stubGlobal('localStorage', failing(err));
		expect(ipc.safeSetItem('mavelin_queue', 'abcde')).toBe(false);
		expect(warn).toHaveBeenCalledWith(`[storage] failed to save 'mavelin_queue' (${reason}), size=5`, err);
	});

	it('without local storage it returns false with the reason "unavailable"', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		vi.stubGlobal('localStorage', undefined);
		expect(ipc.safeSetItem('k', 'xy')).toBe(false);
		expect(warn).toHaveBeenCalledWith("[storage] failed to save 'k' (unavailable), size=2");
	});

	it('a good write returns true', async () => {
		const ipc = await desktopBridge(() => ({ ok: true, value: null }));
		const data = new Map<string, string>();
		vi.stubGlobal('localStorage', { setItem: (k: string, v: string) => data.set(k, v) });
		expect(ipc.safeSetItem('k', 'v')).toBe(true);
		expect(data.get('k')).toBe('v');
		expect(warn).not.toHaveBeenCalled();
	});
});

describe('failure modes', () => {
	it('silent drops, logged logs (and rethrows on request), shown toasts the made text', async () => {
		const ipc = await desktopBridge(() => ({ ok: false, error: 'kaputt' }));
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		await expect(ipc.silent(ipc.invoke('a'))).resolves.toBeUndefined();
		expect(error).not.toHaveBeenCalled();

		await expect(ipc.logged('Failed to pause:', ipc.invoke('player_pause'))).resolves.toBeUndefined();
		expect(error).toHaveBeenCalledWith('Failed to pause:', 'kaputt');
		await expect(ipc.logged('Failed to pause:', ipc.invoke('player_pause'), true)).rejects.toBe('kaputt');

		const toasts: string[] = [];
		ipc.setErrorToast((m) => toasts.push(m));
		await ipc.shown(ipc.invoke('x'), (e) => `Speichern fehlgeschlagen: ${e}`);
		expect(toasts).toEqual(['Speichern fehlgeschlagen: kaputt']);
	});
});
