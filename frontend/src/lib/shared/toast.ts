// Short notices at the window's edge. Messages and action labels are German (the
// interface's own texts, or back-end texts that embed an error) and are shown in the
// user's language: the back-end translation also finds every key of the English table.
import { writable, type Readable } from 'svelte/store';
import { translateBackend } from './i18n';
import { setErrorToast } from './ipc';

export type ToastKind = 'info' | 'success' | 'error';

export interface ToastAction {
	label: string;
	fn: () => unknown;
}

export interface Toast {
	id: number;
	kind: ToastKind;
	message: string;
	action?: ToastAction;
}

export interface ToastOptions {
	/** Milliseconds until it goes by itself; 0 keeps it until it is closed. */
	timeout?: number;
	action?: ToastAction;
}

const INFO_TIMEOUT_MS = 4000;
/** Errors stay longer, to be read, but go by themselves too: none piles up over the content. */
const ERROR_TIMEOUT_MS = 10000;
/** At most this many at once; a new one pushes out the oldest. */
const MAX_SHOWN = 4;

const list = writable<Toast[]>([]);
/** The notices shown, oldest first. */
export const toasts: Readable<Toast[]> = { subscribe: list.subscribe };

let nextId = 1;
const getList = () => {
	let now: Toast[] = [];
	list.subscribe((l) => (now = l))();
	return now;
};
const timers = new Map<number, ReturnType<typeof setTimeout>>();
/**
 * When each timed toast goes, on the steady clock (the system clock may be set meanwhile),
 * and the time it has left while it is held.
 */
const deadlines = new Map<number, number>();
const held = new Map<number, number>();
/**
 * Notices that stay until closed: they tell of what lasts (edits not saved, a database set
 * aside at the start), and one pushed out by passing notices was gone for good.
 */
const untilClosed = new Set<number>();

function startTimer(id: number, ms: number): void {
	deadlines.set(id, performance.now() + ms);
	timers.set(id, setTimeout(() => dismissToast(id), ms));
}

function show(kind: ToastKind, message: string, options: ToastOptions = {}): number {
	const id = nextId++;
	const entry: Toast = { id, kind, message: translateBackend(message) };
	if (options.action) entry.action = { label: translateBackend(options.action.label), fn: options.action.fn };
	// The same notice again (a button pressed twice, a failure met anew) takes the place of
	// the one standing: its copies would push the other notices out of the few shown.
	if (!entry.action) {
		const same = getList().filter((t) => !t.action && t.kind === kind && t.message === entry.message);
		// one the user is at already says it; replaced, it would take their focus along
		const looked = same.find((t) => held.has(t.id));
		if (looked) return looked.id;
		for (const t of same) dismissToast(t.id);
	}
	list.update((all) => [...all, entry]);
	const life = options.timeout ?? (kind === 'error' ? ERROR_TIMEOUT_MS : INFO_TIMEOUT_MS);
	if (life > 0) startTimer(id, life);
	else untilClosed.add(id);
	// A notice the user is at (its button focused, the pointer on it) is not pushed out from
	// under them, nor one that stays until closed, nor the new one: the oldest of the others go.
	const all = getList();
	const over = all.length - MAX_SHOWN;
	if (over > 0)
		for (const old of all.filter((t) => t.id !== id && !held.has(t.id) && !untilClosed.has(t.id)).slice(0, over)) dismissToast(old.id);
	return id;
}

/**
 * Keeps a timed toast while the user is at it (its button has the keyboard focus, the
 * pointer rests on it): one that went away then would take the focus with it to nowhere,
 * and its button could not be reached in time by keyboard. Idempotent.
 */
export function holdToast(id: number): void {
	const timer = timers.get(id);
	if (timer === undefined) return;
	clearTimeout(timer);
	timers.delete(id);
	const now = performance.now();
	held.set(id, Math.max(0, (deadlines.get(id) ?? now) - now));
}

/** Lets a held toast go on with the time it had left. */
export function releaseToast(id: number): void {
	const left = held.get(id);
	if (left === undefined) return;
	held.delete(id);
	startTimer(id, left);
}

export const toast = {
	info: (message: string, options?: ToastOptions) => show('info', message, options),
	success: (message: string, options?: ToastOptions) => show('success', message, options),
	/** Errors go after 10 s (or their timeout; 0 keeps one until it is closed). */
	error: (message: string, options?: ToastOptions) => show('error', message, options)
};

export function dismissToast(id: number): void {
	const timer = timers.get(id);
	if (timer !== undefined) {
		clearTimeout(timer);
		timers.delete(id);
	}
	deadlines.delete(id);
	held.delete(id);
	untilClosed.delete(id);
	list.update((all) => all.filter((t) => t.id !== id));
}

/**
 * The error notice of a failure that lasts (saves refused by a full disk, a store that fails
 * to write): told once while the failure lasts, not again at each attempt that fails the
 * same way meanwhile, and taken down once an attempt works.
 */
export interface StandingNotice {
	/** Tells the failure, unless its notice stands already. */
	tell(message: string, options?: ToastOptions): void;
	/** The failure is over: its notice goes, and the next failure is told anew. */
	clear(): void;
}

export interface StandingNoticeOptions {
	/**
	 * Told again at the next failure once the notice is gone (timed out or closed), for a
	 * failure that visibly undoes what the user just did: a control that jumps back needs its
	 * reason on screen each time. Otherwise a notice the user closed counts as read until the
	 * failure is over: one told again at every track or edit of a background failure only nags.
	 */
	toldAgainOnceGone?: boolean;
}

export function standingNotice({ toldAgainOnceGone = false }: StandingNoticeOptions = {}): StandingNotice {
	let standing: number | null = null;
	const stands = () => standing !== null && (!toldAgainOnceGone || getList().some((t) => t.id === standing));
	return {
		tell(message, options = {}) {
			if (stands()) return;
			const action = options.action;
			let mine = 0;
			// Its button's try is a new attempt: the notice goes once the try is done (see
			// runToastAction), so a try that fails again is told anew, not taken for the notice
			// that is on its way out.
			const shown: ToastOptions = action
				? {
						...options,
						action: {
							label: action.label,
							fn: () => {
								if (standing === mine) standing = null;
								return action.fn();
							}
						}
					}
				: options;
			mine = toast.error(message, shown);
			standing = mine;
		},
		clear() {
			if (standing !== null) dismissToast(standing);
			standing = null;
		}
	};
}

/** Toasts whose action is under way. */
const running = new Set<number>();

/**
 * Runs a toast's action (awaited when it answers a promise) and then removes the toast,
 * also when the action failed: a notice whose button did something goes either way. A
 * second press while the first one's action still runs does nothing: the toast stands
 * until its action is done, and a double click on "Rückgängig" undid the change twice.
 */
export async function runToastAction(entry: Toast): Promise<void> {
	if (running.has(entry.id)) return;
	running.add(entry.id);
	try {
		await entry.action?.fn();
	} catch (e) {
		console.error('Toast action failed:', e);
	} finally {
		running.delete(entry.id);
		dismissToast(entry.id);
	}
}

// Calls whose failure is shown (the bridge's third way) land here.
setErrorToast((message) => {
	toast.error(message);
});
