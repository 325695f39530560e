// Test double of the desktop window for the stores' unit tests: the bridge's own desktop
// road with a script handler that answers from a table, a memory local storage and a root
// element. Modules are imported fresh after `install`, so each test starts its stores anew.
import { afterEach, beforeEach, vi } from 'vitest';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
	calls: { cmd: string; args: Record<string, unknown> }[];
	handlers: Map<string, Handler>;
	storage: Map<string, string>;
	root: { lang: string; attributes: Map<string, string> };
	/** Answers `cmd` with `fn` (a thrown value, or a rejected promise, becomes the error text). */
	on(cmd: string, fn: Handler): void;
	/** Delivers a back-end event to the page. */
	fire(event: string, payload: unknown): void;
	callsOf(cmd: string): Record<string, unknown>[];
	uninstall(): void;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

export function installFakeBridge(opts: { page?: boolean } = {}): FakeBridge {
	vi.resetModules();
	const calls: FakeBridge['calls'] = [];
	const handlers = new Map<string, Handler>();
	const storage = new Map<string, string>();
	const attributes = new Map<string, string>();
	const root = {
		lang: 'en',
		attributes,
		setAttribute: (k: string, v: string) => attributes.set(k, String(v)),
		removeAttribute: (k: string) => attributes.delete(k),
		getAttribute: (k: string) => attributes.get(k) ?? null,
		classList: { add() {}, remove() {}, contains: () => false }
	};
	g.webkit = {
		messageHandlers: {
			ipc: {
				postMessage: async (msg: { cmd: string; args: Record<string, unknown> }) => {
					calls.push({ cmd: msg.cmd, args: msg.args });
					const h = handlers.get(msg.cmd);
					if (!h) return { ok: false, error: `no fake for ${msg.cmd}` };
					try {
						return { ok: true, value: (await h(msg.args)) ?? null };
					} catch (e) {
						return { ok: false, error: String(e) };
					}
				}
			}
		}
	};
	vi.stubGlobal('localStorage', {
		getItem: (k: string) => storage.get(k) ?? null,
		setItem: (k: string, v: string) => void storage.set(k, String(v)),
		removeItem: (k: string) => void storage.delete(k)
	});
	if (opts.page !== false) vi.stubGlobal('document', { documentElement: root });
	return {
		calls,
		handlers,
		storage,
		root,
		on: (cmd, fn) => void handlers.set(cmd, fn),
		fire: (event, payload) => g.__mavelinEvent?.(event, payload),
		callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
		uninstall() {
			delete g.webkit;
			delete g.__mavelinEvent;
			vi.unstubAllGlobals();
		}
	};
}

/** Lets pending promise chains run (several turns of the microtask queue). */
/**
 * A fresh fake bridge for each test of the file, with the views' logged failures kept off
 * the console and every spy restored afterwards. The returned object always stands for the
 * current test's bridge.
 */
export function useFakeBridge(opts: { page?: boolean; setUp?: (bridge: FakeBridge) => void } = {}): FakeBridge {
	let current: FakeBridge | null = null;
	beforeEach(() => {
		current = installFakeBridge({ page: opts.page });
		opts.setUp?.(current);
		vi.spyOn(console, 'error').mockImplementation(() => {});
	});
	afterEach(() => {
		current?.uninstall();
		current = null;
		vi.restoreAllMocks();
	});
	return new Proxy({} as FakeBridge, {
		get(_target, key) {
			if (!current) throw new Error('the fake bridge is used outside a test');
			return Reflect.get(current, key);
		}
	});
}

/** The quiet answers the playlist store needs whenever tracks enter it: its saves, and no
 * statistics or tags for any track. */
export function answerPlaylistReads(bridge: FakeBridge): void {
	bridge.on('save_playlist_state', () => null);
	bridge.on('get_track_stats_batch', () => ({}));
	bridge.on('get_track_tags_batch', () => ({}));
}

/** A store that stays busy for `refusals` tries of the rating and then takes each; the
 * ratings it took, in order. */
export function ratingsStoredAfterBusy(bridge: FakeBridge, refusals: number): number[] {
	const stored: number[] = [];
	bridge.on('set_track_rating', ({ rating }) => {
		if (refusals-- > 0) throw 'Failed to set rating: database is locked';
		stored.push(Number(rating));
		return null;
	});
	return stored;
}

export async function settle(turns = 20): Promise<void> {
	for (let i = 0; i < turns; i++) await Promise.resolve();
}
