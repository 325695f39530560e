// The sleep timer as the page shows it. The back end keeps the deadline and pauses the
// engine when it passes; the page counts down to it and pauses through the transport, so
// the listening is closed like any other pause. A timer set before a reload is picked up
// again from the back end. Every window hears the timer run out; only the page that plays
// pauses, and only what still plays.
import { derived, get, writable, type Readable } from 'svelte/store';
import { bridgeConnection, invoke, listen, type UnlistenFn } from '$lib/shared/ipc';
import { createTurns } from '$lib/shared/inTurn';
import { playerStore as defaultPlayer, type PlayerStore } from '$lib/player/playerStore';
import { transport as defaultTransport, type TransportController } from '$lib/player/transport';

export interface SleepTimerState {
	active: boolean;
	/** Milliseconds since the epoch; null while inactive. */
	endTime: number | null;
	/** Minutes. */
	duration: number;
	now: number;
}

const TICK_MS = 1000;
/** How far the system clock may move against the steady one in a tick before it counts as set. */
const CLOCK_STEP_MS = 2000;

export function createSleepTimerStore(deps: { transport?: TransportController; player?: PlayerStore } = {}) {
	const transport = deps.transport ?? defaultTransport;
	const player = deps.player ?? defaultPlayer;
	const state = writable<SleepTimerState>({ active: false, endTime: null, duration: 0, now: Date.now() });
	let ticker: ReturnType<typeof setInterval> | null = null;
	/** The deadline whose passing asked the back end already. */
	let askedAtDeadline: number | null = null;
	// A cancel right after a start (or a start right after a cancel) must reach the back end
	// after it: run the other way round, the timer the page shows gone would still pause the
	// music, or the one it shows never would. What the page shows is the newest of them.
	const turnOf = createTurns();
	const inTurn = <T>(run: () => Promise<T>): Promise<T> => turnOf('timer', run);
	/** Grows with every start and cancel: an answer to an older one tells of a timer replaced. */
	let changes = 0;

	function startTicking(): void {
		if (ticker) return;
		let wall = Date.now();
		let steady = performance.now();
		ticker = setInterval(() => {
			const nowWall = Date.now();
			const nowSteady = performance.now();
			// The system clock was set (a time service after a wake, the user) or the machine
			// slept: the deadline shown names a moment on the clock as it read before, and the
			// back end, which counts on to the pause, names it anew.
			const stepped = Math.abs(nowWall - wall - (nowSteady - steady)) > CLOCK_STEP_MS;
			wall = nowWall;
			steady = nowSteady;
			const { endTime } = get(state);
			state.update((s) => ({ ...s, now: nowWall }));
			// The deadline shown has passed: the expiry that ends it comes from the back end,
			// but not for a timer another window cancelled or set anew, which this one would
			// show at "0:00" for good. Asked once per deadline.
			const due = endTime !== null && nowWall >= endTime && askedAtDeadline !== endTime;
			if (due) askedAtDeadline = endTime;
			if (stepped || due) void readStatus();
		}, TICK_MS);
	}
	function stopTicking(): void {
		if (ticker) clearInterval(ticker);
		ticker = null;
	}
	function becomeInactive(): void {
		stopTicking();
		state.set({ active: false, endTime: null, duration: 0, now: Date.now() });
	}
	function becomeActive(endTime: number, minutes: number): void {
		state.set({ active: true, endTime, duration: minutes, now: Date.now() });
		startTicking();
	}

	let stopListening: UnlistenFn | null = null;
	const ready: Promise<void> = (async () => {
		try {
			stopListening = await listen('sleep-timer:expired', async () => {
				becomeInactive();
				// The engine has paused already. A stopped player would show as paused and
				// offer a resume of nothing, a paused one count a second pause; a window that
				// routes its playback would pause the player page a second time (a following
				// tab would even take the player over for it).
				if (player.playsElsewhere()) return;
				// A play on its way (the next track, asked for as the last one ended) reaches
				// the engine after its pause and sounds: it is paused once it is answered.
				await player.playsAnswered();
				if (player.playsElsewhere()) return;
				const { isPlaying, isPaused } = player.getState();
				if (isPlaying) transport.pausePlayback().catch(() => {});
				// The engine's pause was heard first: the engine is only muted while a network
				// target plays, and the target would play on, told by no one.
				else if (isPaused) transport.pauseTarget().catch(() => {});
			});
		} catch (e) {
			console.error('Failed to listen for sleep-timer events:', e);
		}
		await readStatus();
	})();

	// A program that restarted itself (the open pages reconnect) has no timer: one still shown
	// would promise a pause that never comes.
	let seenReconnects = get(bridgeConnection).reconnects;
	const stopFollowing = bridgeConnection.subscribe((c) => {
		if (!c.connected || c.reconnects === seenReconnects) return;
		seenReconnects = c.reconnects;
		void ready.then(readStatus);
	});

	/** Takes the back end's timer, which another window may have started or cancelled. */
	async function readStatus(): Promise<void> {
		const seen = changes;
		let endTime: number | null;
		try {
			endTime = await inTurn(() => invoke<number | null>('sleep_timer_status'));
		} catch {
			return; // nothing known: the state stays
		}
		if (seen !== changes) return;
		const now = Date.now();
		if (typeof endTime === 'number' && endTime > now) {
			if (get(state).endTime !== endTime) becomeActive(endTime, Math.round((endTime - now) / 60000));
		} else if (get(state).active) {
			becomeInactive();
		}
	}

	return {
		subscribe: state.subscribe,
		sleepTimerActive: derived(state, (s) => s.active) as Readable<boolean>,
		/** Whole seconds left; 0 when inactive. */
		sleepTimerRemaining: derived(state, (s) =>
			s.active && s.endTime !== null ? Math.max(0, Math.floor((s.endTime - s.now) / 1000)) : 0
		) as Readable<number>,
		/** Resolves once the store listens and knows whether a timer runs. */
		ready,
		/** Reads the running timer again (for a view that shows it). */
		refresh: (): Promise<void> => ready.then(readStatus),
		/** Starts (or replaces) the timer; a refusal goes to the caller, the store unchanged. */
		async start(minutes: number): Promise<void> {
			const mine = ++changes;
			const endTime = await inTurn(() => invoke<number>('sleep_timer_start', { minutes }));
			if (mine === changes) becomeActive(Number(endTime), minutes);
		},
		cancel(): void {
			changes++;
			becomeInactive();
			inTurn(() => invoke('sleep_timer_cancel')).catch(() => {});
		},
		getState: () => get(state),
		destroy(): void {
			stopTicking();
			stopListening?.();
			stopFollowing();
		}
	};
}

export type SleepTimerStore = ReturnType<typeof createSleepTimerStore>;

/** The window's sleep timer. */
export const sleepTimer = createSleepTimerStore();
export const sleepTimerActive = sleepTimer.sleepTimerActive;
export const sleepTimerRemaining = sleepTimer.sleepTimerRemaining;
