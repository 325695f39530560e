// The remote control of a paired device: a long-polled copy of its published player state,
// the position carried on by the local clock between updates, and the commands it takes.
// Commands do not touch the copy: their effect shows with the next state. PeerRemoteControl
// draws it.
import { errorText, invoke } from '../shared/ipc';
import { heldPosition, SEEK_RELEASE_MS } from '../player/playerWindow';

export type RepeatMode = 'none' | 'all' | 'one';

export interface RemoteTrack {
	path: string;
	title: string | null;
	artist: string | null;
	album: string | null;
	duration: number | null;
	rating: number;
}

export interface RemoteState {
	rev: number;
	live: boolean;
	state: string;
	position: number;
	age_ms: number;
	track: RemoteTrack | null;
	index: number;
	count: number;
	shuffle: boolean;
	repeat: RepeatMode;
	volume: number;
	upcoming: { index: number; title: string | null; artist: string | null }[];
}

export type RemoteCommand =
	| { cmd: 'toggle' | 'prev' | 'next' }
	| { cmd: 'seek'; position: number }
	| { cmd: 'volume'; volume: number }
	| { cmd: 'shuffle'; on: boolean }
	| { cmd: 'repeat'; mode: RepeatMode }
	| { cmd: 'rate'; path: string; stars: number }
	| { cmd: 'play_index'; index: number };

/** Commands whose last value is all that counts: one still waiting to go out is replaced. */
const LAST_ONE_COUNTS: ReadonlySet<string> = new Set(['seek', 'volume']);

/** Seconds a long poll is held open once a first full state has arrived. */
export const LONG_POLL_SECS = 20;
export const RETRY_MS = 3000;
export const CLOCK_MS = 250;

/** The position now: carried on by the time since publishing while playing, never past the end. */
export function shownPosition(remote: RemoteState, receivedAt: number, now: number): number {
	let pos = remote.position;
	if (remote.state === 'playing') pos += ((remote.age_ms ?? 0) + (now - receivedAt)) / 1000;
	const d = remote.track?.duration;
	if (d !== null && d !== undefined && d > 0 && pos > d) pos = d;
	return pos;
}

/**
 * "Titel {i} von {count}" for the current entry, or null: with nothing current the device
 * sends the index -1 (a list loaded, nothing played yet), which read "Titel 0 von 12".
 */
export function queuePlace(remote: Pick<RemoteState, 'index' | 'count'>): { i: number; count: number } | null {
	const { index, count } = remote;
	if (!(count > 0) || !Number.isInteger(index) || index < 0 || index >= count) return null;
	return { i: index + 1, count };
}

const REPEAT_CYCLE: Readonly<Record<RepeatMode, RepeatMode>> = { none: 'all', all: 'one', one: 'none' };
export const nextRepeat = (mode: RepeatMode): RepeatMode => REPEAT_CYCLE[mode] ?? 'all';

/** Clicking the lit star that equals the rating clears it. */
export const starsToSend = (clicked: number, rating: number): number => (clicked === rating ? 0 : clicked);

/** minutes:seconds; "–:––" for an unknown value, 0 for a negative one. */
export function clockText(secs: number | null | undefined): string {
	if (secs === null || secs === undefined || !Number.isFinite(secs)) return '–:––';
	const s = Math.floor(Math.max(0, secs));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

interface Ask<T> {
	value: T;
	/** The device took the command: the next state it sends holds it or what came after. */
	answered: boolean;
}

interface Asked {
	shuffle?: Ask<boolean>;
	repeat?: Ask<RepeatMode>;
	rate?: Ask<{ path: string; stars: number }>;
}
type AskedValue<K extends keyof Asked> = NonNullable<Asked[K]>['value'];

export class PeerRemoteState {
	remote: RemoteState | null = $state(null);
	/**
	 * Both on the page's steady clock (performance.now): by the wall clock, one set back
	 * meanwhile took the position back by as much, and the bar stood at 0:00 until the next state.
	 */
	receivedAt = $state(0);
	now = $state(performance.now());
	/** The last failure as the back end wrote it (translated where shown). */
	error: string | null = $state(null);
	pendingSeek: number | null = $state(null);
	pendingVolume: number | null = $state(null);
	/**
	 * When the state requests began to fail, or null while the device answers. The copy then
	 * is the last the device sent: its clock kept running beside the error, a track played on
	 * that had stopped with the device, so the position stands still from then on.
	 */
	lostAt: number | null = $state(null);

	private open = false;
	private clock: ReturnType<typeof setInterval> | null = null;
	private retry: ReturnType<typeof setTimeout> | null = null;

	constructor(readonly deviceId: string) {}

	get position(): number {
		if (this.pendingSeek !== null) return this.pendingSeek;
		return this.remote ? shownPosition(this.remote, this.receivedAt, this.lostAt ?? this.now) : 0;
	}

	/** Whether the seek bar has the keyboard focus. */
	seekFocused = $state(false);
	private seekHeld = 0;
	/**
	 * The position the seek bar says to a screen reader: held while it has the focus and the
	 * user does not move it, as the player's own bar does (`heldWhileFocused`), or the device's
	 * clock was read out once a second.
	 */
	get seekSaid(): number {
		return (this.seekHeld = heldPosition(this.seekHeld, this.position, this.seekFocused, this.pendingSeek !== null));
	}

	/** Whether the state shown is what the device says now, not what it last said before it went away. */
	get current(): boolean {
		return this.lostAt === null;
	}

	start(): void {
		if (this.open) return;
		this.open = true;
		this.clock = setInterval(() => (this.now = performance.now()), CLOCK_MS);
		void this.poll(0);
	}

	stop(): void {
		this.open = false;
		if (this.clock !== null) clearInterval(this.clock);
		if (this.retry !== null) clearTimeout(this.retry);
		this.clearLetGo();
		this.clock = null;
		this.retry = null;
	}

	/** One request at a time: the next is asked when this one has answered. */
	private async poll(since: number): Promise<void> {
		if (!this.open) return;
		let next: number;
		try {
			const r = await invoke<RemoteState>('peer_remote_state', { deviceId: this.deviceId, since, wait: since === 0 ? 0 : LONG_POLL_SECS });
			if (!this.open) return;
			this.remote = r;
			this.forgetAnswered(r);
			this.receivedAt = performance.now();
			this.now = this.receivedAt;
			this.error = null;
			this.lostAt = null;
			next = r?.rev ?? 0;
		} catch (e) {
			if (!this.open) return;
			this.error = errorText(e);
			this.lostAt ??= performance.now();
			this.retry = setTimeout(() => {
				this.retry = null;
				void this.poll(0);
			}, RETRY_MS);
			return;
		}
		void this.poll(next);
	}

	/**
	 * Commands go out in the order given, one at a time: each request travels on its own
	 * connection and the device carries each out on a thread of its own, so of two out at
	 * once the earlier may land last (a volume step or a seek undone by the one before it).
	 * A seek or volume still waiting gives way to a newer one of its kind: only the last counts.
	 */
	private waiting: { command: RemoteCommand; done: ((ok: boolean) => void)[] }[] = [];
	private sending = false;

	/** Resolves once the command went out (true) or was refused or dropped (false). */
	send(command: RemoteCommand): Promise<boolean> {
		return new Promise((done) => {
			const last = this.waiting.at(-1);
			if (last && LAST_ONE_COUNTS.has(command.cmd) && last.command.cmd === command.cmd) {
				last.command = command;
				last.done.push(done);
			} else this.waiting.push({ command, done: [done] });
			void this.sendWaiting();
		});
	}

	private async sendWaiting(): Promise<void> {
		if (this.sending) return;
		this.sending = true;
		for (let next = this.waiting.shift(); next; next = this.waiting.shift()) {
			let ok = true;
			try {
				await invoke('peer_remote_command', { deviceId: this.deviceId, command: next.command });
				if (this.open) this.error = null;
			} catch (e) {
				ok = false;
				if (this.open) this.error = errorText(e);
				// Those given meanwhile would meet the same silent device one by one and land,
				// long after, when it is back: the failure shown stands for them too.
				for (const dropped of this.waiting.splice(0)) next.done.push(...dropped.done);
			}
			next.done.forEach((d) => d(ok));
		}
		this.sending = false;
	}

	/**
	 * The track a drag of the seek bar began on. A seek names only a place, so one released
	 * after the device moved on (the track ran out under the user's hand, or someone there
	 * chose another) would have jumped into the new track at the old one's place.
	 */
	private seekTrack: string | null = null;

	dragSeek(position: number): void {
		this.clearLetGo();
		if (this.pendingSeek === null) this.seekTrack = this.remote?.track?.path ?? null;
		this.pendingSeek = position;
	}

	dragVolume(volume: number): void {
		this.clearLetGo();
		this.pendingVolume = volume;
	}

	/**
	 * The pointer let go of a slider. One let go where it was taken fires no change: the value
	 * dragged stayed pending, and the bar and the time stood still at it while the track played
	 * on. As on the player's own seek bar, the drag then ends without a command and the slider
	 * follows the device again; a change that comes meanwhile sends as ever.
	 */
	private letGo: ReturnType<typeof setTimeout> | null = null;

	letGoSlider(): void {
		if (this.letGo !== null || (this.pendingSeek === null && this.pendingVolume === null)) return;
		this.letGo = setTimeout(() => {
			this.letGo = null;
			this.pendingSeek = null;
			this.pendingVolume = null;
		}, SEEK_RELEASE_MS);
	}

	private clearLetGo(): void {
		if (this.letGo !== null) clearTimeout(this.letGo);
		this.letGo = null;
	}

	commitSeek(): void {
		this.clearLetGo();
		if (this.pendingSeek === null) return;
		const position = this.pendingSeek;
		this.pendingSeek = null;
		if (this.seekTrack !== (this.remote?.track?.path ?? null)) return;
		void this.send({ cmd: 'seek', position });
	}

	commitVolume(): void {
		this.clearLetGo();
		if (this.pendingVolume === null) return;
		const volume = this.pendingVolume;
		this.pendingVolume = null;
		void this.send({ cmd: 'volume', volume });
	}

	/**
	 * Shuffle, repeat and rating asked for and not yet answered by a state of the device.
	 * The buttons show the device's state, which a click changes only a round trip later: a
	 * second click before that built on the old one and asked the same again (repeat pressed
	 * twice stayed at "all", shuffle on and off stayed on). Each ask is forgotten once a state
	 * shows it, once one arrives after the device took it (it may have been changed there
	 * since), or at once when the device did not take it.
	 */
	private asked: Asked = {};

	private ask<K extends keyof Asked>(key: K, value: AskedValue<K>, command: RemoteCommand): void {
		const mine: Ask<AskedValue<K>> = { value, answered: false };
		(this.asked as Record<K, Ask<AskedValue<K>>>)[key] = mine;
		void this.send(command).then((ok) => {
			if (this.asked[key] !== mine) return;
			if (ok) mine.answered = true;
			else delete this.asked[key];
		});
	}

	private forgetAnswered(r: RemoteState | null): void {
		const a = this.asked;
		if (a.shuffle && (a.shuffle.answered || a.shuffle.value === r?.shuffle)) delete a.shuffle;
		if (a.repeat && (a.repeat.answered || a.repeat.value === r?.repeat)) delete a.repeat;
		if (a.rate && (a.rate.answered || (a.rate.value.path === r?.track?.path && a.rate.value.stars === r.track.rating))) delete a.rate;
	}

	toggleShuffle(): void {
		if (!this.remote) return;
		const on = !(this.asked.shuffle?.value ?? this.remote.shuffle);
		this.ask('shuffle', on, { cmd: 'shuffle', on });
	}

	cycleRepeat(): void {
		if (!this.remote) return;
		const mode = nextRepeat(this.asked.repeat?.value ?? this.remote.repeat);
		this.ask('repeat', mode, { cmd: 'repeat', mode });
	}

	rate(clicked: number): void {
		const t = this.remote?.track;
		if (!t) return;
		const asked = this.asked.rate?.value;
		const stars = starsToSend(clicked, asked?.path === t.path ? asked.stars : (t.rating ?? 0));
		this.ask('rate', { path: t.path, stars }, { cmd: 'rate', path: t.path, stars });
	}
}
