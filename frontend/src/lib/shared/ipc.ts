// The one road from the page to the back end, and the few signals every window shares.
//
// Two hosts carry the page:
// - the desktop window (WebKitGTK): calls go through the "ipc" script message handler,
//   which answers each call once with {ok, value} or {ok: false, error}; back-end events
//   arrive as calls of window.__mavelinEvent(name, payload);
// - a browser on loopback: calls are POST /ipc/<command> with the start token, events
//   come over the WebSocket /ipc/events.
// The shell's own operations (windows, dialogs, shortcuts, the opener) travel the same
// road under an "<area>:<operation>" name and come back in the same answer forms.
// Events that windows of the front end send each other never leave the page: they go
// over a BroadcastChannel to the other windows of the origin and straight to the
// sender's own listeners.
import { get, writable, type Readable } from 'svelte/store';

export type EventName = string;

/** What a handler receives: the event's name, its payload and the registration's id. */
export interface MavelinEvent<T> {
	event: EventName;
	id: number;
	payload: T;
}
export type EventCallback<T> = (event: MavelinEvent<T>) => void;
export type UnlistenFn = () => void;

type Args = Record<string, unknown>;

interface Host {
	call(command: string, args: Args): Promise<unknown>;
	/** A shell operation on the window `label` (the calling window's own when undefined). */
	operate(operation: string, label: string | undefined, args: Args): Promise<unknown>;
	/** Resolves once back-end events reach this window (at once where nothing is to open). */
	connectEvents(): Promise<void>;
}

const TOKEN_KEY = 'mavelin_ipc_token';
const CHANNEL_NAME = 'mavelin:events';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

// ---------------------------------------------------------------- event registry

interface Registration {
	id: number;
	handler: EventCallback<unknown>;
}
const registry = new Map<EventName, Registration[]>();
let nextRegistrationId = 1;

function deliver(event: EventName, payload: unknown): void {
	const list = registry.get(event);
	if (!list) return;
	// A handler may unlisten (itself or others) while we walk the list.
	for (const r of [...list]) {
		try {
			r.handler({ event, id: r.id, payload });
		} catch (e) {
			console.error(`Event handler for ${event} failed:`, e);
		}
	}
}

// ---------------------------------------------------------------- hosts

/** The text of a failed call's error (the back end sends text; anything else is described). */
export function errorText(e: unknown): string {
	if (typeof e === 'string') return e;
	if (e instanceof Error) return e.message;
	try {
		return JSON.stringify(e);
	} catch {
		return String(e);
	}
}

type MessageHandler = { postMessage(message: unknown): Promise<unknown> };

/** One message to the script handler; `cmd` names the call in the malformed-reply text. */
async function postToShell(handler: MessageHandler, message: unknown, cmd: string): Promise<unknown> {
	let reply: unknown;
	try {
		reply = await handler.postMessage(message);
	} catch (e) {
		throw errorText(e);
	}
	if (typeof reply === 'string') {
		try {
			reply = JSON.parse(reply);
		} catch {
			throw `Malformed reply to ${cmd}`;
		}
	}
	const r = reply as { ok?: unknown; value?: unknown; error?: unknown } | null;
	if (r && r.ok === true) return r.value ?? null;
	if (r && r.ok === false) throw errorText(r.error);
	throw `Malformed reply to ${cmd}`;
}

function webkitHost(handler: MessageHandler): Host {
	g.__mavelinEvent = (name: string, payload: unknown) => deliver(name, payload);
	return {
		call: (cmd, args) => postToShell(handler, { cmd, args }, cmd),
		operate: (op, label, args) => postToShell(handler, label === undefined ? { op, args } : { op, label, args }, op),
		connectEvents: () => Promise.resolve()
	};
}

/** Takes the start token from the address (and removes it there), else from this tab's session. */
function takeToken(): string {
	let token: string | null = null;
	try {
		const url = new URL(g.location.href);
		token = url.searchParams.get('token');
		if (token) {
			url.searchParams.delete('token');
			g.history?.replaceState(g.history.state, '', url.pathname + url.search + url.hash);
		}
	} catch {
		// no address to read
	}
	try {
		if (token) g.sessionStorage?.setItem(TOKEN_KEY, token);
		else token = g.sessionStorage?.getItem(TOKEN_KEY) ?? null;
	} catch {
		// session storage refused: the token lives in memory for this page only
	}
	return token ?? '';
}

let browserToken = '';

function newPageId(): string {
	try {
		if (typeof g.crypto?.randomUUID === 'function') return g.crypto.randomUUID();
	} catch {
		// not a secure context: fall through
	}
	return `p-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

/**
 * This page's name towards the bridge, new at every load: the bridge lets one page be the
 * player and needs to know which page calls (a reload is a new page).
 */
export const pageId: string = newPageId();

/** Whether back-end events reach this page: false from a lost bridge until it is back. */
export interface BridgeConnection {
	connected: boolean;
	/** Counts the returns after a loss; a change means the page should catch up. */
	reconnects: number;
}
const connectionStore = writable<BridgeConnection>({ connected: true, reconnects: 0 });
export const bridgeConnection: Readable<BridgeConnection> = { subscribe: connectionStore.subscribe };
/**
 * Runs `run` each time the bridge is back after a loss (not for the state at subscription):
 * the program may have restarted meanwhile and hold nothing of what the page set or saw.
 */
export function onBridgeReturn(run: () => void, connection: Readable<BridgeConnection> = bridgeConnection): () => void {
	let seen = get(connection).reconnects;
	return connection.subscribe((c) => {
		if (!c.connected || c.reconnects === seen) return;
		seen = c.reconnects;
		run();
	});
}
/**
 * Whether a call failed because it never got an answer from the program (it was away or
 * restarting), as opposed to one the program answered with a refusal.
 */
export function unreached(e: unknown): boolean {
	return typeof e === 'string' && /^Programm nicht erreichbar: /.test(e);
}
/** The longest wait between two attempts to reach a lost bridge. */
const MAX_RETRY_MS = 5000;

function browserHost(): Host {
	const token = takeToken();
	browserToken = token;
	let socket: WebSocket | null = null;
	let opening: Promise<void> | null = null;
	let retryDelay = 1000;
	let lost = false;

	function open(): Promise<void> {
		if (opening) return opening;
		opening = new Promise<void>((resolve) => {
			const scheme = g.location.protocol === 'https:' ? 'wss' : 'ws';
			const ws: WebSocket = new g.WebSocket(
				`${scheme}://${g.location.host}/ipc/events?token=${encodeURIComponent(token)}&page=${encodeURIComponent(pageId)}`
			);
			socket = ws;
			ws.onopen = () => {
				retryDelay = 1000;
				if (lost) {
					lost = false;
					connectionStore.update((c) => ({ connected: true, reconnects: c.reconnects + 1 }));
				}
				resolve();
			};
			ws.onmessage = (m: MessageEvent) => {
				let msg: { event?: unknown; payload?: unknown };
				try {
					msg = JSON.parse(String(m.data));
				} catch {
					console.error('Malformed event message:', m.data);
					return;
				}
				if (typeof msg?.event === 'string') deliver(msg.event, msg.payload ?? null);
			};
			ws.onclose = () => {
				// Listeners stay registered; a new socket picks the stream up again.
				resolve();
				socket = null;
				opening = null;
				// The program ended or restarts; a restart comes back at this address.
				if (!lost) {
					lost = true;
					connectionStore.update((c) => ({ ...c, connected: false }));
				}
				const delay = retryDelay;
				retryDelay = Math.min(retryDelay * 2, MAX_RETRY_MS);
				setTimeout(() => {
					if (registry.size > 0 && !opening) void open();
				}, delay);
			};
		});
		return opening;
	}

	/**
	 * POST /ipc/<cmd>: a command with its arguments, or an operation with {label, args}. Its
	 * own failures are shown as the back end's are: in German, English through the table.
	 */
	async function post(cmd: string, payload: unknown): Promise<unknown> {
		let res: Response;
		try {
			res = await g.fetch(`/ipc/${encodeURIComponent(cmd)}`, {
				method: 'POST',
				headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'X-Mavelin-Page': pageId },
				body: JSON.stringify(payload)
			});
		} catch (e) {
			throw `Programm nicht erreichbar: ${errorText(e)}`;
		}
		let body: string;
		try {
			body = await res.text();
		} catch (e) {
			// The connection went while the answer came (the program ended or restarts).
			throw `Programm nicht erreichbar: ${errorText(e)}`;
		}
		if (res.status === 200) {
			if (body === '') return null;
			try {
				return JSON.parse(body);
			} catch {
				throw `Malformed reply to ${cmd}`;
			}
		}
		if (res.status === 400) {
			let parsed: unknown;
			try {
				parsed = JSON.parse(body);
			} catch {
				throw body;
			}
			throw errorText(parsed);
		}
		throw `Programm lehnt ${cmd} ab: HTTP ${res.status}`;
	}

	return {
		call: (cmd, args) => post(cmd, args),
		operate: (op, label, args) => post(op, label === undefined ? { args } : { label, args }),
		connectEvents() {
			if (socket && socket.readyState === 1) return Promise.resolve();
			return open();
		}
	};
}

let currentHost: Host | null = null;

function host(): Host {
	if (!currentHost) {
		const handler = g.webkit?.messageHandlers?.ipc;
		currentHost = handler ? webkitHost(handler) : browserHost();
	}
	return currentHost;
}

/**
 * Whether the page runs in a desktop window of the shell. A browser on loopback has no
 * native windows or file dialogs: the shell refuses those operations there.
 */
export function inDesktopWindow(): boolean {
	return Boolean(g.webkit?.messageHandlers?.ipc);
}

/**
 * The address of a page the bridge serves to a tab of its own (a report), with the start
 * token that a new tab cannot send as a header. Only for a browser on loopback.
 */
export function bridgePageUrl(path: string): string {
	if (!browserToken) browserToken = takeToken();
	return `${path}?token=${encodeURIComponent(browserToken)}`;
}

/**
 * Restarts the program; the call is never answered. A desktop window ends with the program.
 * A browser's page outlives it and reconnects, but all it holds is the program's from before
 * the restart (the restart that loads a replaced database would leave the old library and
 * statistics on the screen): it loads anew once the program is back, and so do the other
 * tabs of the front end.
 */
export function restartProgram(): void {
	reloadOnReturn();
	toOtherWindows(RESTART_SIGNAL, {});
	invoke('restart_app').catch(() => {});
}

let reloading = false;
/** A browser's page loads anew once the program is back; once. */
function reloadOnReturn(): void {
	if (inDesktopWindow() || reloading) return;
	reloading = true;
	const stop = onBridgeReturn(() => {
		stop();
		g.location.reload();
	});
}

// In the desktop window the event entry point exists from the start: the shell may send
// events before the first call. (In a browser the token leaves the address at the first
// call: earlier, the client router's start would write the address back.)
if (g.webkit?.messageHandlers?.ipc) host();

let channel: BroadcastChannel | null | undefined;

function windowChannel(): BroadcastChannel | null {
	if (channel === undefined) {
		channel = typeof g.BroadcastChannel === 'function' ? new g.BroadcastChannel(CHANNEL_NAME) : null;
		if (channel) {
			channel.onmessage = (m: MessageEvent) => {
				const msg = m.data as { event?: unknown; payload?: unknown };
				if (typeof msg?.event === 'string') deliver(msg.event, msg.payload ?? null);
			};
			takeSignals();
			// A channel must not keep a test process alive.
			(channel as unknown as { unref?: () => void }).unref?.();
		}
	}
	return channel ?? null;
}

// ---------------------------------------------------------------- commands and events

/**
 * Invokes a back-end command with its named (camelCase) arguments. Resolves with the
 * command's JSON result; rejects with the back end's error text (always a string).
 */
export function invoke<T = unknown>(command: string, args?: Args): Promise<T> {
	return host().call(command, args ?? {}) as Promise<T>;
}

/**
 * Runs one of the shell's own operations ("window:set_size") on the window `label`, the
 * calling window's own when not given. Resolves with the operation's value; rejects with
 * the shell's error text (always a string), also where the operation has no meaning (a
 * browser has no native windows).
 */
export function callShell<T = unknown>(operation: string, args?: Args, label?: string): Promise<T> {
	return host().operate(operation, label, args ?? {}) as Promise<T>;
}

/**
 * Registers a handler for an event from the back end or from another window. The
 * registration takes effect when the promise resolves; the result stops it.
 */
export async function listen<T = unknown>(event: EventName, handler: EventCallback<T>): Promise<UnlistenFn> {
	windowChannel();
	await host().connectEvents();
	// Only now: an event sent while the registration was under way is not this handler's.
	return register(event, handler);
}

function register<T>(event: EventName, handler: EventCallback<T>): UnlistenFn {
	const reg: Registration = { id: nextRegistrationId++, handler: handler as EventCallback<unknown> };
	const list = registry.get(event) ?? [];
	list.push(reg);
	registry.set(event, list);
	return () => {
		const current = registry.get(event);
		if (!current) return;
		const i = current.indexOf(reg);
		if (i >= 0) current.splice(i, 1);
		if (current.length === 0) registry.delete(event);
	};
}

/** Sends an event to every window of the front end, the sender's own listeners included. */
export async function emit<T = unknown>(event: EventName, payload?: T): Promise<void> {
	const p = payload === undefined ? null : payload;
	toOtherWindows(event, p);
	deliver(event, p);
}

/** Sends an event to the other windows of the front end only. */
function toOtherWindows(event: EventName, payload: unknown): void {
	try {
		windowChannel()?.postMessage({ event, payload });
	} catch (e) {
		console.error(`Failed to send ${event} to the other windows:`, e);
	}
}

// ---------------------------------------------------------------- failure handling

/** Failure mode 1: the rejection is dropped (calls that only inform). */
export function silent<T>(call: Promise<T>): Promise<T | undefined> {
	return call.catch(() => undefined);
}

/**
 * Failure mode 2: the console gets `text` (English, ending in a colon) and the error;
 * the caller's state stays as it was. With `rethrow` the error goes on to the caller.
 */
export async function logged<T>(text: string, call: Promise<T>, rethrow = false): Promise<T | undefined> {
	try {
		return await call;
	} catch (e) {
		console.error(text, e);
		if (rethrow) throw e;
		return undefined;
	}
}

export type ErrorToast = (message: string) => void;
let errorToast: ErrorToast = (message) => console.error(message);

/** Installs the error toast that failure mode 3 shows its texts in. */
export function setErrorToast(toast: ErrorToast): void {
	errorToast = toast;
}

/**
 * Failure mode 3: an error toast. `message` turns the back end's error text into the
 * German text shown (translation of the error happens there).
 */
export async function shown<T>(call: Promise<T>, message: (error: string) => string): Promise<T | undefined> {
	try {
		return await call;
	} catch (e) {
		errorToast(message(errorText(e)));
		return undefined;
	}
}

// ---------------------------------------------------------------- shared signals

export interface RemoteLag {
	lagging: boolean;
	dropped: number;
}
const LAG_NOTICE_MS = 5000;
const remoteLagStore = writable<RemoteLag>({ lagging: false, dropped: 0 });
/** WebSocket lag notice: true while slow clients lost messages within the last 5 s. */
export const remoteLag: Readable<RemoteLag> = { subscribe: remoteLagStore.subscribe };
let lagTimer: ReturnType<typeof setTimeout> | null = null;

/** Registers the lag-notice handler; each window calls it once at start. */
export function listenRemoteLag(): Promise<UnlistenFn> {
	return listen<number>('remote:ws-lagging', (e) => {
		const dropped = Number(e.payload) || 0;
		remoteLagStore.set({ lagging: true, dropped });
		if (lagTimer) clearTimeout(lagTimer);
		lagTimer = setTimeout(() => {
			lagTimer = null;
			remoteLagStore.update((s) => ({ lagging: false, dropped: s.dropped }));
		}, LAG_NOTICE_MS);
	});
}

/**
 * Reloads this window's statistics views when an exchange with a paired device changed
 * tracks or smart playlists; each window calls it once at start. The exchange runs in the
 * background every minute and when a device pushes, with or without the devices panel open.
 */
export function listenPeerSync(): Promise<UnlistenFn> {
	// Every window hears the event itself.
	return listen<string>('peers:changed', (e) => {
		if (e.payload === 'synced') bumpStatsEpoch({ otherWindows: false });
	});
}

export interface RatedPath {
	path: string;
	rating: number;
}
/**
 * One rating change: `path` and `rating`; a change of many at once (a ratings import, the
 * phone's writes) lists them all in `ratings` in the order given, its last one in `path`
 * and `rating`. `unnamed`: the store gave ratings to files the change does not name (an
 * import rates tracks that no view here lists), which a view showing other files reads.
 */
export interface RatingChange extends RatedPath {
	timestamp: number;
	ratings?: readonly RatedPath[];
	unnamed?: boolean;
}
/** The ratings one change carries, in the order given. */
export const ratingsOf = (r: RatingChange): readonly RatedPath[] => r.ratings ?? [r];
/**
 * A rating or a statistics change made in one window, for the others: each window has its
 * own playlist, player and statistics views, and without it a detached statistics window
 * never heard of the plays the main window records, and the main window, which publishes
 * the snapshot that paired devices show, kept the old stars of a track rated elsewhere.
 */
// They go to the other windows only, as the window that made the change has taken it in.
const RATING_SIGNAL = 'sync:rating-changed';
const STATS_SIGNAL = 'sync:stats-changed';
const RESTART_SIGNAL = 'sync:program-restarting';

/** Takes the other windows' changes in; once, with the window channel. */
function takeSignals(): void {
	register<{ path?: unknown; rating?: unknown; ratings?: unknown; unnamed?: unknown } | null>(RATING_SIGNAL, ({ payload }) => {
		if (Array.isArray(payload?.ratings))
			broadcastRatings(
				payload.ratings.filter((r): r is RatedPath => typeof r?.path === 'string' && typeof r.rating === 'number'),
				{ otherWindows: false, unnamed: payload.unnamed === true }
			);
		else if (typeof payload?.path === 'string' && typeof payload.rating === 'number')
			broadcastRating(payload.path, payload.rating, { otherWindows: false });
	});
	register(STATS_SIGNAL, () => bumpStatsEpoch({ otherWindows: false }));
	register(RESTART_SIGNAL, () => reloadOnReturn());
}

/**
 * Whether a change goes to the other windows too. What reaches every window by itself (the
 * back end's "remote:stats-changed") stays in each.
 */
export interface SignalScope {
	otherWindows?: boolean;
}

// A window that follows a signal listens for the others' changes from its first subscriber on.
const ratingStore = writable<RatingChange | null>(null, () => void windowChannel());
/** The last rating change; every change carries a strictly larger timestamp. */
export const ratingChanged: Readable<RatingChange | null> = { subscribe: ratingStore.subscribe };
let lastRatingTimestamp = 0;

/**
 * Runs `run` once for each rating change as a whole: those published from now on, and the
 * one held at subscription unless `held` is false (a view that reads its ratings fresh has
 * it already). A view that goes through a long list for a rating takes a change of many in
 * one pass here.
 */
export function onRatingsChange(run: (ratings: readonly RatedPath[], change: RatingChange) => void, { held = true }: { held?: boolean } = {}): () => void {
	let seen: number | null = null;
	let first = true;
	return ratingStore.subscribe((r) => {
		const passOver = first && !held;
		first = false;
		if (!r || r.timestamp === seen) return;
		seen = r.timestamp;
		if (!passOver) run(ratingsOf(r), r);
	});
}

/** As onRatingsChange, once for each rating a change carries, in order. */
export function onRatingChange(run: (r: RatingChange) => void, options: { held?: boolean } = {}): () => void {
	return onRatingsChange((ratings, { timestamp }) => {
		for (const r of ratings) run({ path: r.path, rating: r.rating, timestamp });
	}, options);
}

/** Publishes a rating change (rating 0..5), by default to the other windows as well. */
export function broadcastRating(path: string, rating: number, { otherWindows = true }: SignalScope = {}): void {
	publishRatings({ path, rating }, undefined, false, otherWindows);
}

/**
 * Publishes the ratings of many paths as one change, so that each view and each other
 * window takes them in one pass: one by one, a ratings import of thousands of tracks had the
 * playlist gone through and drawn again for each. `unnamed`: the store rated files beyond
 * these as well (see RatingChange). Nothing is published for an empty list unless `unnamed`.
 */
export function broadcastRatings(ratings: readonly RatedPath[], { otherWindows = true, unnamed = false }: SignalScope & { unnamed?: boolean } = {}): void {
	if (ratings.length === 0 && !unnamed) return;
	const list = ratings.map((r) => ({ path: r.path, rating: r.rating }));
	if (list.length === 1 && !unnamed) return publishRatings(list[0], undefined, false, otherWindows);
	publishRatings(list.at(-1) ?? { path: '', rating: 0 }, list, unnamed, otherWindows);
}

function publishRatings(last: RatedPath, all: RatedPath[] | undefined, unnamed: boolean, otherWindows: boolean): void {
	const timestamp = Math.max(Date.now(), lastRatingTimestamp + 1);
	lastRatingTimestamp = timestamp;
	const more = unnamed ? { unnamed } : {};
	ratingStore.set(all ? { ...last, timestamp, ratings: all, ...more } : { ...last, timestamp });
	if (otherWindows) toOtherWindows(RATING_SIGNAL, all ? { ratings: all, ...more } : last);
}

const statsEpochStore = writable(0, () => void windowChannel());
/** Grows whenever the statistics changed; views showing per-track figures reload on it. */
export const statsEpoch: Readable<number> = { subscribe: statsEpochStore.subscribe };

/**
 * Calls `reload` once the statistics changed and `delayMs` passed without a further change,
 * so that a burst (a bulk deletion, a sync) reads once; the epoch's value at the start is no
 * change. The stop returned also drops a reload still waiting.
 */
export function afterStatsChange(
	reload: () => void,
	delayMs: number,
	{
		epoch = statsEpoch,
		setTimer = (fn: () => void, ms: number): unknown => setTimeout(fn, ms),
		clearTimer = (id: unknown): void => clearTimeout(id as ReturnType<typeof setTimeout>)
	}: { epoch?: Readable<number>; setTimer?: (fn: () => void, ms: number) => unknown; clearTimer?: (id: unknown) => void } = {}
): () => void {
	let first = true;
	let timer: unknown = null;
	const stop = epoch.subscribe(() => {
		if (first) return void (first = false);
		if (timer !== null) clearTimer(timer);
		timer = setTimer(() => {
			timer = null;
			reload();
		}, delayMs);
	});
	return () => {
		stop();
		if (timer !== null) clearTimer(timer);
		timer = null;
	};
}

/** Adds 1 to the statistics epoch, by default in the other windows as well. */
export function bumpStatsEpoch({ otherWindows = true }: SignalScope = {}): void {
	statsEpochStore.update((n) => n + 1);
	if (otherWindows) toOtherWindows(STATS_SIGNAL, {});
}

/** Writes one local-storage entry; never throws. False when nothing was written. */
export function safeSetItem(key: string, text: string): boolean {
	let storage: Storage | undefined;
	try {
		storage = g.localStorage;
	} catch {
		storage = undefined;
	}
	if (!storage) {
		console.warn(`[storage] failed to save '${key}' (unavailable), size=${text.length}`);
		return false;
	}
	try {
		storage.setItem(key, text);
		return true;
	} catch (e) {
		const err = e as { name?: unknown; code?: unknown } | null;
		const quota =
			err?.name === 'QuotaExceededError' ||
			err?.name === 'NS_ERROR_DOM_QUOTA_REACHED' ||
			err?.code === 22 ||
			err?.code === 1014;
		console.warn(`[storage] failed to save '${key}' (${quota ? 'quota' : 'unknown'}), size=${text.length}`, e);
		return false;
	}
}
