// Where playback is heard: the local output, or a network target (Chromecast, Sonos, DLNA
// renderer, AirPlay receiver). The local engine keeps playing silently while a target
// plays, so sessions and statistics go on as for local playback; this module only turns
// transport actions into the target's commands and watches the target's status, telling when it
// no longer plays what it was given.
//
// The choice does not outlast the program: every start plays locally. A page reloaded while
// a target plays takes it back from the one before (the media bridge).
import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { errorText, invoke } from '$lib/shared/ipc';
import { createTurns } from '$lib/shared/inTurn';
import { hasVisibleText, shownTitle, type TrackMetadata } from '$lib/shared/track';
import { isWebStream } from '$lib/player/waveform';

export type SinkKind = 'local' | 'sonos' | 'chromecast' | 'dlna' | 'airplay';

export interface Sink {
	kind: SinkKind;
	deviceId: string;
	name: string;
	/** The device's address, as its discovery reported it (none for the local output). */
	host?: string;
}

export interface RemoteStatus {
	/** As the target tells it, or "unreachable" while its polls keep failing. */
	state: string;
	positionSeconds: number | null;
	durationSeconds: number | null;
	volume: number | null;
}

interface StatusAnswer {
	state?: string | null;
	position_seconds?: number | null;
	duration_seconds?: number | null;
	volume?: number | null;
	/** What the target plays: the address sent to it, or another app's media. */
	current_track_url?: string | null;
}

/**
 * The target no longer plays what it was given: it stopped (it could not play the stream,
 * someone stopped it there, another app took over) or no longer answers at all.
 */
export interface PlayLost {
	sink: Sink;
	reason: 'stopped' | 'unreachable';
	/** When the first status that told it was asked, on the page's steady clock (`performance.now`). */
	since: number;
	/**
	 * How far the play there can have got before it went: its last place seen playing, on by
	 * the time until that first status; and how long the target counted the track then (null: not known).
	 */
	reachedSeconds: number | null;
	durationSeconds: number | null;
}

/** The target's play went from playing to paused, or back, by the device's own controls or by ours. */
export interface PlayTurn {
	sink: Sink;
	state: 'playing' | 'paused';
	/** As for `PlayLost`. */
	since: number;
	/** Where the target's play stood, and how long it counts the track, as the status that told the turn said (null: not told). */
	positionSeconds: number | null;
	durationSeconds: number | null;
}

/** Where the target's play stood when a status came. */
export interface PlayPlaced {
	sink: Sink;
	/** Where the target was when its status came. */
	positionSeconds: number;
	playing: boolean;
	/** When that status came, on the clock of `PlayLost`. */
	since: number;
}

/** The target's play was moved to another place in the track by the device's own controls (its app, its remote). */
export type PlayMoved = PlayPlaced;

interface Compatibility {
	supported?: boolean;
	file_extension?: string;
}

/**
 * Which target a sink is: a Sonos speaker answers the DLNA search too, under the same id,
 * and its two rows are two targets.
 */
export const targetKey = (sink: Pick<Sink, 'kind' | 'deviceId'>): string => `${sink.kind}:${sink.deviceId}`;

export const LOCAL_SINK: Readonly<Sink> = Object.freeze({ kind: 'local', deviceId: '', name: 'Lokal (dieser PC)' });

const STATUS_POLL_MS = 2000;
/**
 * How long a poll waits for its status before it counts as failed and the next may go out:
 * well past the longest the back end's own bounds let a status take (three requests of 5 s
 * to a renderer that never answers), so its own failure comes first whenever it comes.
 */
const STATUS_ANSWER_LIMIT_MS = 20000;
const KEEPALIVE_MS = 20000;
/** Failed polls in a row that make a target unreachable: one is a slow answer or a hiccup of the network. */
const UNREACHABLE_AFTER_FAILURES = 3;
/** Statuses in a row that show the play gone from the target: one may be a moment between two states. */
const LOST_AFTER_STATUSES = 2;
/** The same for a play the target has not been seen playing yet: a slow device may still be starting it. */
const NOT_STARTED_AFTER_STATUSES = 5;
/**
 * How far a target's place may stray between two statuses from where its play alone would
 * have taken it before it counts as moved: the statuses' own delays and a device's rounding
 * stay well within it, a seek on the device hardly ever.
 */
const MOVED_BEYOND_S = 5;

/**
 * The device answered, with a refusal: it is there. A renderer that refuses its status (a
 * query it does not implement) may still play, and is not taken for one switched off.
 */
const refusedByDevice = (e: unknown): boolean => / -> HTTP \d/.test(errorText(e));

/** UPnP's 714 "Illegal MIME-type": the renderer takes no stream of the file's type. */
const typeRefused = (e: unknown): boolean => /: UPnP-Fehler 714\b/.test(errorText(e));

/**
 * Whether the media a target reports is the address it was sent: the same place on the same
 * server, whatever scheme or escaping the device writes it with. Unknown counts as ours.
 */
function playsSent(reported: string | null | undefined, sent: string | null): boolean {
	if (!sent || typeof reported !== 'string' || !reported.trim()) return true;
	const decoded = (text: string): string => {
		try {
			return decodeURIComponent(text.trim());
		} catch {
			return text.trim();
		}
	};
	let place = decoded(sent);
	try {
		const u = new URL(sent);
		if (u.host) place = decoded(`${u.host}${u.pathname}${u.search}`);
	} catch {
		// not an address: compared as it is
	}
	// A device may wrap it in a scheme of its own ("x-rincon-mp3radio://…", "aac://http://…").
	return decoded(reported).includes(place);
}

export function createOutputRouter() {
	const activeSink: Writable<Sink> = writable<Sink>({ ...LOCAL_SINK });
	const remoteStatus = writable<RemoteStatus | null>(null);
	const isRemoteSink: Readable<boolean> = derived(activeSink, (s) => s.kind !== 'local');

	let pollTimer: ReturnType<typeof setInterval> | null = null;
	let keepAliveTimer: ReturnType<typeof setInterval> | null = null;
	/** Grows with every selection: a poll answer for an earlier target is dropped. */
	let selection = 0;
	/** Grows only when another device is chosen: choosing the one that plays again leaves its volume as it is. */
	let device = 0;
	/**
	 * The volume the chosen target was last known to play at, as this page set it or a status
	 * told it: what it plays at while no status of its play has told one yet (the first while
	 * its track is on its way), or when its status tells none (an AirPlay receiver never
	 * does, a renderer without volume control neither).
	 */
	let volumeLast: number | null = null;
	/** A status of the chosen device has been asked and answered (or refused): what it tells of its volume is known. */
	let volumeRead = false;
	/** Volume steps waiting for that, and the poll of the chosen target, to be asked at once for them. */
	const volumeWaiters: (() => void)[] = [];
	let pollNow: (() => void) | null = null;
	function volumeHeard(): void {
		volumeRead = true;
		for (const done of volumeWaiters.splice(0)) done();
	}
	/**
	 * The volume this computer played at before a target took over, kept for the way back:
	 * what a target that tells no volume and was set none is shown and stepped at.
	 */
	let localKept: number | null = null;

	// Every command is a request of its own, and requests sent side by side reach a device in
	// any order: a resume could overtake the pause before it, and a dragged slider end wherever
	// the slowest step left it. They go out to each device one at a time, in the order given
	// (a device that does not answer holds back only its own); a volume still waiting for its
	// turn gives way to a newer one.
	const turnOf = createTurns();
	const inTurn = <T>(sink: Sink, run: () => Promise<T>): Promise<T> => turnOf(targetKey(sink), run);

	/**
	 * The newest play asked for: one still waiting for its turn when a newer one for the same
	 * device was asked is not sent. Next pressed a few times while a receiver starts a track
	 * would otherwise load every track passed over, one after the other, before the last.
	 */
	let newestPlay = { device: '', ask: 0 };

	/** Grows with every volume asked for: a waiting one that is not the newest is not sent. */
	let volumeAsks = 0;
	/** The volume last asked for, while it is still on its way. */
	let volumeWanted: number | null = null;

	function stopTimers(): void {
		if (pollTimer) clearInterval(pollTimer);
		if (keepAliveTimer) clearInterval(keepAliveTimer);
		pollTimer = keepAliveTimer = null;
	}

	/**
	 * Plays sent to the target, and those it has answered. A status asked while one was on its
	 * way tells of the track before: its position is not the new track's.
	 */
	let playsAsked = 0;
	let playsAnswered = 0;
	/** The same for seeks: until the device has moved, where it is tells of before the seek. */
	let seeksAsked = 0;
	let seeksAnswered = 0;
	/**
	 * Every command that moves the target's play (play, pause, resume, stop, seek): a status
	 * asked before one was answered tells of before it.
	 */
	let movesAsked = 0;
	let movesAnswered = 0;
	/** The address the chosen target was last given to play (null until one play went through). */
	let playSent: string | null = null;
	/**
	 * The target has named that address as what it plays. Only then does another address tell
	 * of another app's media: a device may name the play its own way all along (a proxy of its own).
	 */
	let sentNamed = false;
	/**
	 * The chosen target's last status showed another app's media: a pause, resume, seek or
	 * stop from here would act on that, and leaving the target would stop it. A play from here
	 * takes the target back.
	 */
	let elsewhere = false;
	const lostListeners = new Set<(lost: PlayLost) => void>();
	const tellLost = (lost: PlayLost) => lostListeners.forEach((fn) => fn(lost));
	const turnListeners = new Set<(turn: PlayTurn) => void>();
	const tellTurn = (turn: PlayTurn) => turnListeners.forEach((fn) => fn(turn));
	const movedListeners = new Set<(moved: PlayMoved) => void>();
	const tellMoved = (moved: PlayMoved) => movedListeners.forEach((fn) => fn(moved));
	const placedListeners = new Set<(placed: PlayPlaced) => void>();
	const tellPlaced = (placed: PlayPlaced) => placedListeners.forEach((fn) => fn(placed));

	/**
	 * How the play stood on the target when a page took it back (a reload): a turn from that
	 * (paused on its own remote meanwhile) is told from the first statuses on.
	 */
	let heldBefore: PlayTurn['state'] | null = null;

	/** One poller per selection: a slow answer holds back only its own target's next poll. */
	function poller(sink: Sink, mine: number): () => void {
		let busy = false;
		let failures = 0;
		let failingSince = 0;
		/** Statuses in a row, each asked while no move was on its way, that do not show the play. */
		let gone = 0;
		let goneSince = 0;
		/** Playing or paused, as the last two such statuses in a row of the play told it; and the newest one. */
		let held: PlayTurn['state'] | null = heldBefore;
		heldBefore = null;
		let seen = { state: '', times: 0, since: 0 };
		/** Whether the target has been seen with the newest play sent to it. */
		let started = false;
		/** Where the last status of the play placed it: a place that moves on is a play that sounds, whatever the state says. */
		let placedAt: number | null = null;
		/** When the status that placed it there came: the place it tells is the device's as it answered. */
		let placedWhen = 0;
		/** Whether that status showed the play under way (a stopped one tells no place of it). */
		let placedStanding = false;
		/** The last status of the play that showed it playing at a place: where, when it came and the track's length there. */
		let playingAt: { at: number; when: number; length: number | null } | null = null;
		/** How far the play can have got, as of the first status in a row that did not show it. */
		let goneReach: { at: number; length: number | null } | null = null;
		/** When the place the play stands at was first seen there. */
		let standingSince = 0;
		/** Whether the play's place has been seen to move on: a device that never counts tells nothing by standing still. */
		let counted = false;
		let playsSeen = playsAsked;
		return () => {
			if (busy) return;
			busy = true;
			const askedAt = performance.now();
			const moves = movesAsked;
			const still = movesAnswered === moves;
			const asked = playsAsked;
			const current = playsAnswered === asked;
			if (asked !== playsSeen) {
				playsSeen = asked;
				started = counted = false;
			}
			const volumesBefore = volumeAsks;
			// A volume still on its way may reach the device after this status was read there.
			const volumeSettled = volumeWanted === null;
			const seeks = seeksAsked;
			const sought = seeksAnswered === seeks;
			// An answer that never comes (its command lost on the way, a task that ended without
			// one) would hold every later poll of the target, and each volume step waiting for
			// its volume, for good; one that comes after the limit is dropped with its poll.
			let limit: ReturnType<typeof setTimeout> | undefined;
			const unanswered = new Promise<never>((_, fail) => {
				limit = setTimeout(() => fail(new Error(`${sink.kind}_status unanswered`)), STATUS_ANSWER_LIMIT_MS);
			});
			Promise.race([invoke<StatusAnswer | null>(`${sink.kind}_status`, { deviceId: sink.deviceId }), unanswered])
				.then((a) => {
					if (mine !== selection) return;
					const answeredAt = performance.now();
					failures = 0;
					if (!a) return;
					const named = playsSent(a.current_track_url, playSent);
					if (named && playSent && a.current_track_url?.trim()) sentNamed = true;
					const ours = named || !sentNamed;
					if (!still || movesAsked !== moves) {
						gone = 0;
						placedAt = null;
						playingAt = null;
						seen = { state: '', times: 0, since: askedAt };
					} else {
						// No move on its way: a play sent has been answered, and this status is of it.
						const playedBefore = playingAt;
						const at = ours && typeof a.position_seconds === 'number' ? a.position_seconds : null;
						const moving = at !== null && placedAt !== null && at > placedAt;
						// Between two statuses of ours with no command of ours on its way, only the
						// device itself moves the play elsewhere than on, at most as far as time went.
						// A seek on the device passes through buffering (a stall stands still): only a stop tells no place of the play.
						const standing = !!a.state && a.state !== 'stopped';
						if (standing && placedStanding && at !== null && placedAt !== null) {
							const on = (answeredAt - placedWhen) / 1000;
							if (at < placedAt - MOVED_BEYOND_S || at > placedAt + on + MOVED_BEYOND_S)
								tellMoved({ sink, positionSeconds: at, playing: a.state === 'playing', since: answeredAt });
						}
						// Only a place seen moving on tells where the sound is: a device that does not
						// count, or one stalled, stands anywhere.
						if (moving && at !== null && a.state === 'playing') tellPlaced({ sink, positionSeconds: at, playing: true, since: answeredAt });
						if (at === null || at !== placedAt) standingSince = askedAt;
						placedAt = at;
						placedWhen = answeredAt;
						placedStanding = standing;
						if (moving) counted = true;
						if (ours && a.state === 'playing' && at !== null) playingAt = { at, when: answeredAt, length: a.duration_seconds ?? null };
						else if (standing) playingAt = null;
						if (ours && (a.state === 'playing' || a.state === 'paused' || a.state === 'stalled' || moving)) started = true;
						// Stalled: it says it plays, but its place has stood still for a while after it
						// moved on; nothing sounds there since it stood.
						const stalled = a.state === 'stalled' && counted;
						if (ours && ((a.state && a.state !== 'stopped' && !stalled) || moving)) gone = 0;
						else {
							if (gone++ === 0) {
								goneSince = stalled ? standingSince : askedAt;
								goneReach = playedBefore && { at: playedBefore.at + (askedAt - playedBefore.when) / 1000, length: playedBefore.length };
							}
							if (gone >= (started ? LOST_AFTER_STATUSES : NOT_STARTED_AFTER_STATUSES))
								tellLost({ sink, reason: 'stopped', since: goneSince, reachedSeconds: goneReach?.at ?? null, durationSeconds: goneReach?.length ?? null });
						}
						const state = ours ? (a.state ?? '') : '';
						seen = seen.state === state ? { ...seen, times: seen.times + 1 } : { state, times: 1, since: askedAt };
						if ((state === 'playing' || state === 'paused') && seen.times >= LOST_AFTER_STATUSES && held !== state) {
							const before = held;
							held = state;
							if (before) tellTurn({ sink, state, since: seen.since, positionSeconds: at, durationSeconds: ours ? (a.duration_seconds ?? null) : null });
						}
					}
					// The device's volume holds whatever it plays: one told while a play is on its way
					// is its own too, and the first a step can start from.
					if (volumeSettled && volumeAsks === volumesBefore && typeof a.volume === 'number' && Number.isFinite(a.volume)) volumeLast = a.volume;
					if (!current || playsAsked !== asked) return;
					const placed = sought && seeksAsked === seeks;
					// A volume asked for since, or on its way as this was asked, tells more than one the
					// device read before it had it: the slider would jump back, and a step from there go
					// the wrong way.
					const volume = volumeSettled && volumeAsks === volumesBefore ? (a.volume ?? null) : (get(remoteStatus)?.volume ?? null);
					elsewhere = !ours;
					// Another app's media is no play of this one: its place and length are not the track's.
					remoteStatus.set({
						state: ours ? a.state || 'stopped' : 'stopped',
						positionSeconds: placed && ours ? (a.position_seconds ?? null) : null,
						durationSeconds: ours ? (a.duration_seconds ?? null) : null,
						volume
					});
				})
				.catch((e) => {
					// Switched off, or gone from the network: after a few tries in a row the last status
					// it told is no longer shown as if it still held.
					if (mine !== selection) return;
					if (refusedByDevice(e)) {
						failures = 0;
						return;
					}
					if (failures++ === 0) failingSince = askedAt;
					if (failures < UNREACHABLE_AFTER_FAILURES) return;
					remoteStatus.update((s) => ({ state: 'unreachable', positionSeconds: null, durationSeconds: null, volume: s?.volume ?? null }));
					// A play on its way tells its own failure.
					if (playsAnswered === playsAsked) tellLost({ sink, reason: 'unreachable', since: failingSince, reachedSeconds: null, durationSeconds: null });
				})
				.finally(() => {
					clearTimeout(limit);
					busy = false;
					if (mine === selection) volumeHeard();
				});
		};
	}

	/** The target chosen last; the one left behind stops playing when another is chosen. */
	let previous: Sink | null = null;

	activeSink.subscribe((sink) => {
		const left = previous;
		previous = { ...sink };
		// Playback moves: the target left would go on with the track on its own. A target
		// that is gone cannot be stopped, and the switch goes on without it.
		const moved = !left || left.kind !== sink.kind || left.deviceId !== sink.deviceId;
		if (left && left.kind !== 'local' && moved && !elsewhere)
			sinkCall(left, 'stop').catch((e) => console.warn(`[cast] stopping ${left.name} failed:`, e));
		stopTimers();
		const mine = ++selection;
		if (moved) {
			device++;
			volumeLast = volumeWanted = null;
			playSent = null;
			sentNamed = elsewhere = false;
		}
		remoteStatus.set(null);
		pollNow = null;
		// A step waiting for the device chosen before goes on from what is known now.
		volumeHeard();
		if (moved) volumeRead = false;
		if (sink.kind === 'local') return;
		pollNow = poller(sink, mine);
		pollTimer = setInterval(pollNow, STATUS_POLL_MS);
		if (sink.kind === 'chromecast') {
			keepAliveTimer = setInterval(() => {
				invoke('chromecast_keepalive', { deviceId: sink.deviceId }).catch(() => {
					// The session is gone; selecting the target again starts a new one.
					if (mine === selection && keepAliveTimer) clearInterval(keepAliveTimer);
					if (mine === selection) keepAliveTimer = null;
				});
			}, KEEPALIVE_MS);
		}
	});

	const currentSink = () => get(activeSink);

	/** Runs `{kind}_{op}` on the active target; nothing while the output is local. */
	/** The command `op` of the target `sink` ("sonos_stop" …); nothing for this computer. */
	async function sinkCall(sink: Sink, op: string, args: Record<string, unknown> = {}): Promise<void> {
		if (sink.kind === 'local') return;
		await inTurn(sink, () => invoke(`${sink.kind}_${op}`, { deviceId: sink.deviceId, ...args }));
	}

	/** A command that moves the chosen target's play. */
	async function targetCall(op: string, args: Record<string, unknown> = {}): Promise<void> {
		if (currentSink().kind === 'local' || elsewhere) return;
		movesAsked++;
		try {
			await sinkCall(currentSink(), op, args);
		} finally {
			movesAnswered++;
		}
	}

	/** The address the target fetches: streams as they are, local files through the LAN server. */
	async function streamUrl(sink: Sink, path: string): Promise<string> {
		// A station added by hand keeps its address as typed, "HTTP://" included.
		if (isWebStream(path)) return path;
		// A remote source's track: the back end signs its server's address for this play.
		if (path.startsWith('source://')) return invoke<string>('register_stream_url', { path });
		const compat = await invoke<Compatibility | null>('check_sink_compatibility', { kind: sink.kind, path }).catch(() => null);
		if (compat && compat.supported === false) {
			const url = await invoke<string>('register_transcoded_url', { path });
			console.info(`[cast] transcoding '.${compat.file_extension ?? ''}' → WAV for ${sink.kind}`);
			return url;
		}
		return invoke<string>('register_stream_url', { path });
	}

	/**
	 * The volume that sounds while a network target plays, as it last reported it, else as this
	 * page last set it; null while this computer plays, or while neither is known (the
	 * engine's own volume is only its mute then).
	 */
	function targetVolume(): number | null {
		if (get(activeSink).kind === 'local') return null;
		if (volumeWanted !== null) return Math.min(1, volumeWanted);
		const v = get(remoteStatus)?.volume;
		return typeof v === 'number' && Number.isFinite(v) ? v : volumeLast;
	}

	return {
		activeSink,
		isRemoteSink,
		/** Chooses `sink` again for a play that was `state` there as this page last knew it. */
		takeBack(sink: Sink, state: PlayTurn['state']): void {
			heldBefore = state;
			activeSink.set(sink);
			heldBefore = null;
		},
		remoteStatus: { subscribe: remoteStatus.subscribe } as Readable<RemoteStatus | null>,
		targetVolume,
		/** Keeps the volume this computer played at before the target took over (null once it plays here again). */
		keepLocalVolume(volume: number | null): void {
			localKept = volume;
		},
		/**
		 * The volume the player shows, publishes and steps from while a network target plays:
		 * the target's, else the one this computer played at before; null while this computer
		 * plays, or while neither is known.
		 */
		shownVolume(): number | null {
			if (get(activeSink).kind === 'local') return null;
			return targetVolume() ?? localKept;
		},
		currentSink,
		/**
		 * Resolves once `shownVolume` tells the chosen target's own volume, or all that will be
		 * known of it: its status is asked at once. Null when it does so already, or while this
		 * computer plays. Until the first status came, a step went from the volume played here
		 * before, and the target jumped to a level the user never set.
		 */
		volumeAsked(): Promise<void> | null {
			if (get(activeSink).kind === 'local' || volumeRead || targetVolume() !== null || !pollNow) return null;
			const asked = new Promise<void>((done) => volumeWaiters.push(done));
			pollNow();
			return asked;
		},
		/**
		 * `fn` hears of every status that shows the chosen target no longer playing what it was
		 * given, or no longer answering (each such poll, for as long as it lasts). Answers the
		 * call that stops it.
		 */
		onPlayLost(fn: (lost: PlayLost) => void): () => void {
			lostListeners.add(fn);
			return () => lostListeners.delete(fn);
		},
		/**
		 * `fn` hears when the chosen target's play goes from playing to paused or back, as two
		 * statuses in a row asked while no command was on its way tell it. Answers the call that stops it.
		 */
		onPlayTurn(fn: (turn: PlayTurn) => void): () => void {
			turnListeners.add(fn);
			return () => turnListeners.delete(fn);
		},
		/**
		 * `fn` hears when the chosen target's play was moved to another place in the track by
		 * the device itself, as a status asked while no command was on its way tells it.
		 * Answers the call that stops it.
		 */
		onPlayMoved(fn: (moved: PlayMoved) => void): () => void {
			movedListeners.add(fn);
			return () => movedListeners.delete(fn);
		},
		/**
		 * `fn` hears where the chosen target's play stands, from every status asked while no
		 * command was on its way that shows it playing and moved on since the one before.
		 * Answers the call that stops it.
		 */
		onPlayPlaced(fn: (placed: PlayPlaced) => void): () => void {
			placedListeners.add(fn);
			return () => placedListeners.delete(fn);
		},
		resetToLocal: () => activeSink.set({ ...LOCAL_SINK }),
		/**
		 * A DLNA renderer also gets the track's title, artist and album to show, named as every
		 * view names them: a title tag that shows nothing (blanks, control characters) would
		 * stand on the TV as an empty line or as replacement marks, so the file name stands in.
		 */
		async castPlay(path: string, track?: Pick<TrackMetadata, 'title' | 'artist' | 'album'> | null): Promise<void> {
			const sink = currentSink();
			if (sink.kind === 'local') return;
			const shown: Record<string, string> = {};
			if (sink.kind === 'dlna' && track) {
				shown.title = shownTitle({ path, title: track.title }, 'file');
				for (const key of ['artist', 'album'] as const) {
					const tag = track[key];
					if (hasVisibleText(tag)) shown[key] = tag.trim();
				}
			}
			const mine = { device: targetKey(sink), ask: ++playsAsked };
			newestPlay = mine;
			movesAsked++;
			const chosen = device;
			// Until the device has the track, where it is tells of the one before.
			remoteStatus.update((s) => (s ? { ...s, positionSeconds: null, durationSeconds: null } : s));
			try {
				// The address is part of the play's turn: a seek given after the play follows it.
				await inTurn(sink, async () => {
					if (newestPlay !== mine && newestPlay.device === mine.device) return;
					let url = await streamUrl(sink, path);
					try {
						await invoke(`${sink.kind}_play`, { deviceId: sink.deviceId, url, ...shown });
					} catch (e) {
						// A renderer that says it takes no stream of this type gets the WAV every
						// renderer plays, as one whose formats the compatibility check knows would.
						if (!typeRefused(e) || isWebStream(path) || path.startsWith('source://') || url.includes('/transcode?')) throw e;
						url = await invoke<string>('register_transcoded_url', { path });
						console.info(`[cast] ${sink.kind} refused the file's type: transcoding → WAV`);
						await invoke(`${sink.kind}_play`, { deviceId: sink.deviceId, url, ...shown });
					}
					if (chosen !== device) return;
					playSent = url;
					sentNamed = elsewhere = false;
				});
			} finally {
				playsAnswered++;
				movesAnswered++;
			}
		},
		castPause: () => targetCall('pause'),
		castResume: () => targetCall('resume'),
		castStop: () => targetCall('stop'),
		/** Where the target was stops counting at once: shown, it would take the seek bar back until the next poll. */
		async castSeek(seconds: number): Promise<void> {
			if (currentSink().kind === 'local') return;
			seeksAsked++;
			remoteStatus.update((s) => (s ? { ...s, positionSeconds: null } : s));
			try {
				await targetCall('seek', { positionSeconds: seconds });
			} finally {
				seeksAnswered++;
			}
		},
		/** The status shows the new volume at once: the next poll may be up to 2 s away, and a volume step starts from it. */
		async castSetVolume(volume: number): Promise<void> {
			const sink = currentSink();
			if (sink.kind === 'local') return;
			const mine = device;
			const ask = ++volumeAsks;
			volumeWanted = volume;
			try {
				await inTurn(sink, async () => {
					if (ask !== volumeAsks) return;
					await invoke(`${sink.kind}_set_volume`, { deviceId: sink.deviceId, volume });
					if (mine !== device) return;
					// The devices take 0..1: more plays at full volume.
					const heard = Math.min(1, volume);
					volumeLast = heard;
					remoteStatus.update((s) => (s ? { ...s, volume: heard } : s));
				});
			} finally {
				if (ask === volumeAsks) volumeWanted = null;
			}
		}
	};
}

export type OutputRouter = ReturnType<typeof createOutputRouter>;
export const outputRouter = createOutputRouter();
export const activeSink = outputRouter.activeSink;
export const isRemoteSink = outputRouter.isRemoteSink;
export const remoteStatus = outputRouter.remoteStatus;
