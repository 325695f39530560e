// The front end's picture of the audio engine, and the owner of the play session: one
// listening of one track, opened when it starts and closed when it is left, which becomes
// a row of the listening statistics, a scrobble and the now-playing posts.
//
// A play counts once the engine has played some of it: a file that never sounds (broken,
// empty, refused by the output) leaves no row, no play count and no rank. Until then the
// session exists here only, with its clock running.
//
// Clicks can outrun the engine. A generation counter grows with every user-started play,
// radio start, restart and stop; an answer or event that arrives after it moved on changes
// nothing. Session closes run one at a time, and an opening waits for them, so the
// previous session is always closed in the statistics before the next one opens.
import { get, writable, type Readable } from 'svelte/store';
import { bridgeConnection, errorText, invoke, listen, unreached } from '$lib/shared/ipc';
import { invokeInTurn } from '$lib/shared/inTurn';
import { standingNotice, toast } from '$lib/shared/toast';
import { translate, translateBackend } from '$lib/shared/i18n';
import { playlistStore as defaultPlaylist, statsFromRow, type PlaylistStore } from '$lib/playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '$lib/queue/queueStore';
import { fileName, hasVisibleText, isPeerPath, pathKey, peerOwnPath, withKnownDetails, type TrackMetadata } from '$lib/shared/track';
import { extensionOf } from '$lib/shared/listHelpers';
import { engineRanOut, handedPlayFate, type EngineView, type HandedPlay } from '$lib/player/playHandOver';
import { CROSSFADE_MAX_SECS } from '$lib/settings/crossfade';

export interface PlayerState {
	isPlaying: boolean;
	isPaused: boolean;
	currentTrack: TrackMetadata | null;
	position: number;
	duration: number;
	volume: number;
}

interface PlaySession {
	track: TrackMetadata;
	path: string;
	/** The engine played some of it; only then is the start recorded. */
	heard: boolean;
	/** Recording the start failed: there is no row to close. */
	unrecorded: boolean;
	/** Settles true once heard, false when it ended (failed, left, overtaken) before. */
	sounded: Promise<boolean>;
	settleSound: (heard: boolean) => void;
	/** Why it never sounded, when the engine said so. */
	failure: string | null;
	/** A caller waits for it to sound (`untilHeard`) and deals with its failure itself. */
	awaited: boolean;
	/** Settles true once its start is in the statistics, false when it never will be. */
	recorded: Promise<boolean>;
	settleRecorded: (yes: boolean) => void;
	/** The engine reached its end by itself: whoever closes it, that is a natural end. */
	ranOut: boolean;
	/** Seconds it still sounds after the engine moved on (fading out under the next file). */
	tailS?: number;
	/** While it fades out under the next file: when, on the steady clock, its sound ends. */
	fadesUntilMs?: number;
	/** Sent to the scrobbling services already (as its fade began). */
	scrobbled?: boolean;
	/** Timed first by another page, which handed it over. */
	handed: boolean;
	/** The list's position and modes as the play began (its start may be recorded later). */
	context: PlaybackContext;
	startPosition: number;
	duration: number;
	/** When it began to sound (moved on past a pause before that): the services' date of the play. */
	wallClockStartMs: number;
	/** The same moment on the page's steady clock, which its time is counted from; its pauses too. */
	steadyStartMs: number;
	totalPausedMs: number;
	pauseStartMs: number | null;
	artist: string | null;
	title: string | null;
	album: string | null;
	genre: string | null;
	year: number | null;
	bitrate: number | null;
	sampleRate: number | null;
	albumArtist: string | null;
}

export interface PlaybackContext {
	shuffle: boolean;
	repeat: string;
	currentIndex: number;
	name?: string | null;
}

/** Set only in detached panel windows: the main window plays. */
export interface PanelPlaybackRouter {
	track(path: string): unknown;
	radio(url: string, stationName: string): unknown;
	command(name: 'pause' | 'resume' | 'stop'): unknown;
	/**
	 * The playing page seeks: a seek to the start may begin a new play there, and a network
	 * target it plays on has to follow the engine.
	 */
	seek(seconds: number): unknown;
	/**
	 * The playing page sets the volume: while a network target plays, the engine's is only
	 * its mute, and set here it would sound on this computer beside the target.
	 */
	volume(volume: number): unknown;
	/** The crossfade length was set here: a fade running in the playing page is held to it. */
	crossfade?(seconds: number): unknown;
}

/** Below this share of its length a left track counts as skipped (fixed, not the setting). */
const SKIP_SHARE = 0.8;
const COMPLETE_SHARE = 0.95;
/** A seek to 0 beyond this share of the track is a restart: a new session. */
const RESTART_SHARE = 0.1;
const SCROBBLE_MIN_LENGTH_S = 30;
const SCROBBLE_CAP_S = 240;
const TRACK_ENDED_DELAY_MS = 50;
/**
 * Plays whose start an event may still wait for: far more than Next can be pressed while a
 * key or slider comes to rest.
 */
const PLAYS_KEPT = 32;
/** Seconds of playback that make a play heard (the engine's own line for "produced audio"). */
export const HEARD_S = 0.5;
/**
 * How far the engine's position may be ahead of the page's clock for a play just started. No
 * more than a heard play's first half second: the last position of a track left a moment in
 * (a second or two), reaching the page after the answer to the next play, is no sound of it.
 */
const POSITION_LAG_S = HEARD_S;

/**
 * Waits before each new try of a record the back end refused for being busy (its store
 * held by start-up work): bounded, so a store that stays locked fails the record after
 * about half a minute, as any other failure does.
 */
export const BUSY_RETRY_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000, 15000];

/** Whether the back end refused a call only for the moment: its store was busy. */
export function refusedAsBusy(error: unknown): boolean {
	const text = String(error instanceof Error ? error.message : error).toLowerCase();
	return text.includes('database is locked') || text.includes('busy');
}

/**
 * A write to the statistics, tried again after each of BUSY_RETRY_DELAYS_MS while the back
 * end refuses it as busy. Rejects with the last refusal, or at once with any other failure.
 */
export async function invokeUntilNotBusy(command: string, args: Record<string, unknown>): Promise<void> {
	for (let attempt = 0; ; attempt++) {
		try {
			await invoke(command, args);
			return;
		} catch (e) {
			if (attempt >= BUSY_RETRY_DELAYS_MS.length || !refusedAsBusy(e)) throw e;
			await new Promise((r) => setTimeout(r, BUSY_RETRY_DELAYS_MS[attempt]));
		}
	}
}

/** The arguments of `record_playback_event`. */
export type PlaybackEvent = {
	path: string;
	eventType: string;
	trackPosition: number;
	valueBefore: number | null;
	valueAfter: number | null;
};

const NO_CONTEXT: PlaybackContext = { shuffle: false, repeat: 'none', currentIndex: -1, name: null };

/**
 * The file format: the extension of the file name (of a paired device's track, of its path
 * there; of a stream address, without its query), upper-cased.
 */
export function fileFormat(path: string): string | null {
	return extensionOf(peerOwnPath(path) ?? path).toUpperCase() || null;
}

/**
 * Whether a finished listen is scrobbled: the services take a track only when it is longer
 * than 30 s, and a play once the lesser of half its length and 240 s was heard.
 */
export function scrobbles(durationS: number, playedS: number): boolean {
	return durationS > SCROBBLE_MIN_LENGTH_S && playedS >= Math.min(0.5 * durationS, SCROBBLE_CAP_S);
}

function distinct<S, T>(store: Readable<S>, pick: (s: S) => T): Readable<T> {
	return {
		subscribe(run) {
			let first = true;
			let last: T;
			return store.subscribe((s) => {
				const v = pick(s);
				if (!first && Object.is(v, last)) return;
				first = false;
				last = v;
				run(v);
			});
		}
	};
}

/** The failure of the output itself: no other file would play either. */
const OUTPUT_FAILURE = 'Audio-Ausgabe konnte nicht initialisiert werden';
const MAX_UNPLAYABLE_RUN = 5;
/** The engine's word that it has no output to play to: the list stops there, it does not go on. */
export const isOutputFailure = (message: string): boolean => message.startsWith(OUTPUT_FAILURE);

/**
 * The back end's word that a music server no longer takes the stored sign-in (a token run
 * out, a password changed): its other tracks are refused the same until the user signs in
 * again, so the list does not run on asking it for one after the other.
 */
const SIGN_IN_REFUSED = /^Anmeldung bei .+ abgelehnt — /;
export const isSignInRefused = (message: string): boolean => SIGN_IN_REFUSED.test(message);

/** The readers' and decoders' texts for a file that holds no audio they can read (or may not read). */
const UNREADABLE_FILE = /^Failed to (decode|open file|read)\b/;

/**
 * FFmpeg's libraries missing on this machine (or of another version): no file decodes, and
 * none is to blame. The loader's reason follows in parentheses.
 */
const MISSING_LIBRARIES = /^Failed to decode: FFmpeg not available \((.*?)\)(?: \/ |$)/s;

/** Whether a refused play is the file's own: another file would play. */
export const isUnreadableFile = (message: string): boolean => UNREADABLE_FILE.test(message) && !MISSING_LIBRARIES.test(message);

/**
 * A play failure in words: the decoders' own texts (English, technical) only say that the
 * file holds no audio they can read.
 */
export function playErrorText(message: string): string {
	const missing = MISSING_LIBRARIES.exec(message);
	if (missing) return translate('FFmpeg-Bibliotheken nicht verfügbar ({reason})', { reason: missing[1] });
	if (isUnreadableFile(message)) return translate('Die Datei ist beschädigt oder kein abspielbares Audioformat');
	return translateBackend(message);
}

/** A play waited for (`untilHeard`) was replaced by a later one, or stopped, before it sounded. */
export class PlayOvertaken extends Error {
	constructor() {
		super(translate('Abgelöst durch einen anderen Titel'));
		this.name = 'PlayOvertaken';
	}
}

/** An error toast with a text already in the user's language. */
function errorToast(text: string): void {
	toast.error(text);
}

export interface PlayerDeps {
	playlist?: PlaylistStore;
	queue?: QueueStore;
}

export function createPlayerStore(deps: PlayerDeps = {}) {
	const playlist = deps.playlist ?? defaultPlaylist;
	const queue = deps.queue ?? defaultQueue;
	/** The newest recorded play start (its path) and how many were recorded so far. */
	const recorded = writable<{ path: string | null; count: number }>({ path: null, count: 0 });
	const state = writable<PlayerState>({
		isPlaying: false,
		isPaused: false,
		currentTrack: null,
		position: 0,
		duration: 0,
		volume: 1
	});
	// A play is timed by a clock that the system clock's steps (a time service, the user) do not
	// move and that stands while the machine sleeps, as the sound does; the wall clock only
	// dates it. Pages have steady clocks of their own: a play handed over goes on the wall's.
	const now = () => performance.now();
	const wallNow = () => Date.now();
	const toWall = (t: number) => t + (wallNow() - now());
	const fromWall = (w: number) => w - (wallNow() - now());
	const patch = (p: Partial<PlayerState>) => state.update((s) => ({ ...s, ...p }));
	const st = () => get(state);

	let generation = 0;
	/** When the bridge to the program was lost (steady clock), until the engine is read again. */
	let lostAt: number | null = null;
	bridgeConnection.subscribe((c) => {
		if (!c.connected) lostAt ??= now();
	});
	/** The generation of the newest station start; while it is the newest play, no track plays. */
	let stationPlay = -1;
	/** The generation of the newest stop; while it is the newest, nothing plays. */
	let stoppedAt = -1;
	let inFlight = 0;
	/** Waiting for the plays on their way to be answered. */
	const whenLanded: (() => void)[] = [];
	function landed(): void {
		if (--inFlight === 0) for (const done of whenLanded.splice(0)) done();
	}
	/**
	 * Plays asked of the engine whose file it has not taken yet. The engine runs each call on a
	 * task of its own, and reading a file (on a share, on a paired device) may take a while: a
	 * pause sent meanwhile would reach it before that play, which then sounds regardless.
	 */
	let taking = 0;
	const whenTaken: (() => void)[] = [];
	async function taken<T>(call: Promise<T>): Promise<T> {
		taking++;
		try {
			return await call;
		} finally {
			if (--taking === 0) for (const done of whenTaken.splice(0)) done();
		}
	}
	let session: PlaySession | null = null;
	/**
	 * Whether the start of this page's newest play of each path got recorded, for the last
	 * few paths played. An event belongs to the play it was made in, which need not be the
	 * one playing when it is sent: a key or slider let go just after the track changed
	 * belongs to the track left, whose row has long counted it, whether or not the next
	 * track ever does.
	 */
	const playsByPath = new Map<string, Promise<boolean>>();
	function keepPlay(path: string, started: Promise<boolean>): void {
		const key = pathKey(path);
		playsByPath.delete(key);
		playsByPath.set(key, started);
		if (playsByPath.size > PLAYS_KEPT) playsByPath.delete(playsByPath.keys().next().value as string);
	}
	/**
	 * The play of the track that fades out under the next one after the engine moved on. It
	 * stays open while it sounds: a click, a pause, a seek or a stop in the fade cuts it off,
	 * and its listening ends there, not at the track's end.
	 */
	let fading: {
		s: PlaySession;
		timer: ReturnType<typeof setTimeout>;
		/** When the fade began and when the track's end makes it end at the latest, on the steady clock. */
		beganMs: number;
		endMs: number;
	} | null = null;
	/** The session operations running and queued, one at a time. */
	let lock: Promise<void> = Promise.resolve();

	let contextProvider: (() => PlaybackContext) | null = null;
	let router: PanelPlaybackRouter | null = null;
	let onTrackEnded: (() => void) | null = null;
	/** Unplayable files passed over since the last one that played. */
	let unplayableRun = 0;
	let onGaplessAdvance: ((track: TrackMetadata) => void) | null = null;
	/** The file this page asked the engine to take next, for the track now playing. */
	let prequeued: string | null = null;
	/** Files asked of the engine to follow (or let go of), counted: a failed ask is told by its number whether it is the newest. */
	let lineUps = 0;
	/**
	 * The plays the engine began for this page (a file started, one it moved on to, a
	 * station): each lets go of the file lined up next, also one of the same track again.
	 */
	let playsBegun = 0;
	/** The station shown stopped because the engine reported it failed, while it tries on. */
	let givenUp: TrackMetadata | null = null;
	/**
	 * The track whose play or resume the engine refused for want of an output, and the
	 * generation it was refused in. The engine holds it and starts it by itself once a
	 * device is there (headphones plugged in): that play is this page's to show and to
	 * count, and went unshown and unrecorded.
	 */
	let heldForOutput: { path: string; gen: number } | null = null;

	const playlistRecord = (path: string) => {
		const key = pathKey(path);
		return playlist.getState().tracks.find((t) => pathKey(t.path) === key);
	};

	/**
	 * The playing file renamed here (the tag dialog, an undo, a file-name fix): the name the
	 * engine, which plays on from the open file, still gives it, and the name it has now.
	 */
	let renamedPlaying: { engineKey: string; path: string } | null = null;

	// The statistics move a renamed track's rows, its open play among them, to the new name:
	// the end of the play, its events, a rating and the tags of the playing track go there
	// from now on.
	function followRename(from: string, to: string): void {
		const key = pathKey(from);
		const started = playsByPath.get(key);
		if (started) {
			playsByPath.delete(key);
			keepPlay(to, started);
		}
		if (session && pathKey(session.path) === key) {
			session.path = to;
			session.track = { ...session.track, path: to };
		}
		const shown = st().currentTrack;
		if (!shown || pathKey(shown.path) !== key) return;
		const engineKey = renamedPlaying && pathKey(renamedPlaying.path) === key ? renamedPlaying.engineKey : key;
		renamedPlaying = { engineKey, path: to };
		patch({ currentTrack: { ...shown, path: to } });
	}

	// Tags saved (or undone) while the track plays: the player shows them, and the play is
	// scrobbled under them, as the file now names it.
	function followTags(path: string, fields: Partial<TrackMetadata>): void {
		const key = pathKey(path);
		// eslint-disable-next-line @typescript-eslint/no-unused-vars
		const { path: _ignored, ...tags } = fields;
		if (session && pathKey(session.path) === key) {
			session.track = { ...session.track, ...tags };
			if ('title' in tags) session.title = tags.title ?? null;
			if ('artist' in tags) session.artist = tags.artist ?? null;
			if ('album' in tags) session.album = tags.album ?? null;
		}
		const shown = st().currentTrack;
		if (shown && pathKey(shown.path) === key) patch({ currentTrack: { ...shown, ...tags } });
	}

	playlist.followFiles((change) => {
		if (change.renamed) followRename(change.renamed.from, change.renamed.to);
		else if (change.retagged) followTags(change.retagged.path, change.retagged.fields);
	});
	/** Whether the engine's track is the one shown, under either name. */
	const sameTrack = (shown: TrackMetadata | null, engine: TrackMetadata) =>
		!!shown &&
		(shown.path === engine.path ||
			(renamedPlaying !== null && shown.path === renamedPlaying.path && pathKey(engine.path) === renamedPlaying.engineKey));

	const leftEarly = () => (session ? st().position < SKIP_SHARE * session.duration : false);

	// ------------------------------------------------------------ sessions

	/**
	 * A statistics record, tried again while the back end refuses it for being busy. It runs
	 * inside the session turns, so the next play's records (a play change meanwhile) wait
	 * for it and keep their order.
	 */
	const record = invokeUntilNotBusy;

	// The notice that plays are not reaching the history (a full disk, a quota, a store that
	// fails to write): the music goes on, so without it the user would find the weeks of
	// listening missing from the statistics only later. Shown once until a record goes
	// through again, not at every track.
	const unrecordedNotice = standingNotice();
	function recordFailed(e: unknown): void {
		const text = errorText(e);
		// A program that is away refused nothing; an end whose start the statistics closed
		// themselves (the program quit under a handed-over play, the track was purged) loses
		// no play.
		if (unreached(text) || /no play start is open/.test(text)) return;
		unrecordedNotice.tell(translate('Wiedergaben werden nicht in der Statistik gespeichert: {error}', { error: translateBackend(text) }), { timeout: 0 });
	}
	const recordTaken = () => unrecordedNotice.clear();

	/** Runs `op` after every session operation started before it. */
	function exclusive(op: () => Promise<void>): Promise<void> {
		const done = lock.then(op);
		lock = done.catch(() => {});
		return done;
	}

	/** The session of a play, kept here until the engine has played some of it. */
	function newSession(track: TrackMetadata, startPosition: number): PlaySession {
		let settleSound!: (heard: boolean) => void;
		const sounded = new Promise<boolean>((r) => (settleSound = r));
		let settleRecorded!: (yes: boolean) => void;
		const recorded = new Promise<boolean>((r) => (settleRecorded = r));
		keepPlay(track.path, recorded);
		return {
			recorded,
			settleRecorded,
			track,
			path: track.path,
			heard: false,
			unrecorded: false,
			sounded,
			settleSound,
			failure: null,
			awaited: false,
			ranOut: false,
			handed: false,
			context: contextProvider?.() ?? NO_CONTEXT,
			startPosition,
			duration: track.duration ?? 0,
			wallClockStartMs: wallNow(),
			steadyStartMs: now(),
			totalPausedMs: 0,
			pauseStartMs: null,
			artist: track.artist ?? null,
			title: track.title ?? null,
			album: track.album ?? null,
			genre: track.genre ?? null,
			year: track.year ?? null,
			bitrate: track.bitrate ?? null,
			sampleRate: track.sample_rate ?? null,
			albumArtist: track.album_artist ?? null
		};
	}

	/**
	 * The session's start is recorded. Opens and closes take turns, so the previous session is
	 * closed in the statistics first, and a close of this one waits for its start.
	 */
	function markHeard(s: PlaySession): Promise<void> {
		if (s.heard) return lock;
		s.heard = true;
		s.settleSound(true);
		return exclusive(() => recordStart(s));
	}

	async function recordStart(s: PlaySession): Promise<void> {
		const { track, duration, context: ctx } = s;
		try {
			await record('record_play_start_full', {
				path: track.path,
				title: track.title ?? null,
				artist: track.artist ?? null,
				album: track.album ?? null,
				duration,
				genre: track.genre ?? null,
				year: track.year ?? null,
				bitrate: track.bitrate ?? null,
				sampleRate: track.sample_rate ?? null,
				albumArtist: track.album_artist ?? null,
				shuffleMode: ctx.shuffle,
				repeatMode: ctx.repeat,
				playlistName: ctx.name ?? null,
				trackPosition: ctx.currentIndex >= 0 ? ctx.currentIndex : null,
				channels: track.channels ? track.channels : null,
				fileFormat: fileFormat(track.path)
			});
		} catch (e) {
			s.unrecorded = true;
			s.settleRecorded(false);
			console.error('Failed to record play start:', e);
			recordFailed(e);
			// The play is heard and will be scrobbled whatever the statistics made of it: the
			// services show it as playing meanwhile too.
			announce(s);
			throw e;
		}
		recordTaken();
		s.settleRecorded(true);
		playlist.addToTrackStats(track.path, { play_count: 1 });
		recorded.update((n) => ({ path: track.path, count: n.count + 1 }));
		announce(s);
	}

	/** Tells the scrobbling services that `s` plays now, unless another play took its place. */
	function announce(s: PlaySession): void {
		const { track } = s;
		// A tag of only blanks or invisible marks names no one: the services would list the
		// play under an empty artist or title, or refuse it.
		if (session !== s || !hasVisibleText(track.artist) || !hasVisibleText(track.title)) return;
		const post = { artist: track.artist.trim(), title: track.title.trim(), album: track.album ?? null, duration: track.duration ? Math.round(track.duration) : null };
		invoke('lastfm_now_playing', post).catch(() => {});
		invoke('listenbrainz_now_playing', post).catch(() => {});
	}

	/** Seconds of `s` that sounded until `t`, its pauses left out. */
	function heardUntil(s: PlaySession, t: number): number {
		const runningPause = s.pauseStartMs !== null ? t - s.pauseStartMs : 0;
		return Math.max(0, (t - s.steadyStartMs - s.totalPausedMs - runningPause) / 1000);
	}

	/**
	 * Closes the open session, if any (or `s`, a play handed over by another page). It is taken
	 * and its time counted at once; the statistics calls run after every earlier close.
	 * Rejects (after logging) when recording failed.
	 */
	function closeSession(skipped = false, ended = false, s: PlaySession | null = session): Promise<void> {
		if (s === session) session = null;
		if (!s) return lock;
		const naturallyEnded = ended || s.ranOut;
		if (!s.heard) {
			// Never sounded: not a play, nothing to record.
			s.settleSound(false);
			s.settleRecorded(false);
			return lock;
		}
		const t = s.fadesUntilMs !== undefined ? Math.min(now(), s.fadesUntilMs) : now();
		const played = heardUntil(s, t) + (s.tailS ?? 0);
		const complete = s.duration > 0 && played >= COMPLETE_SHARE * s.duration;
		// A track that ran out by itself was not left, whatever comes next; one heard to the
		// skip share was not left early either (the statistics count it completed).
		const skip = skipped && !naturallyEnded && !(s.duration > 0 && played >= SKIP_SHARE * s.duration);
		const run = async () => {
			let failure: { error: unknown } | null = null;
			if (!s.unrecorded) {
				try {
					await record('record_play_end', {
						path: s.path,
						playedDuration: played,
						totalDuration: s.duration,
						wasSkipped: skip,
						naturallyEnded
					});
					recordTaken();
					// Only what the statistics took: a handed-over play whose row the program
					// closed itself (it quit meanwhile) is refused, and its time was never counted.
					playlist.addToTrackStats(s.path, {
						total_play_time: played,
						skip_count: skip ? 1 : 0,
						complete_count: complete ? 1 : 0
					});
					invoke<Record<string, number[]> | null>('get_track_stats_batch', { paths: [s.path] })
						.then((answer) => {
							const row = answer?.[s.path];
							if (row) playlist.updateTrackStats(s.path, statsFromRow(row));
						})
						.catch(() => {});
				} catch (e) {
					failure = { error: e };
				}
			}
			// The user heard it whatever the statistics made of it; but a handed-over play whose
			// row is closed already was ended by the program itself (it quit meanwhile), and how
			// much of it sounded is not known here.
			if (scrobbles(s.duration, played) && !(s.handed && failure)) scrobble(s);
			if (failure) {
				console.error('Failed to record play end:', failure.error);
				recordFailed(failure.error);
				throw failure.error;
			}
		};
		return exclusive(run);
	}

	/** Sends the play to the scrobbling services, once. */
	function scrobble(s: PlaySession): void {
		if (!hasVisibleText(s.artist) || !hasVisibleText(s.title) || s.scrobbled) return;
		s.scrobbled = true;
		// Both services date a play by its start, not by when it ended.
		const post = {
			artist: s.artist.trim(),
			title: s.title.trim(),
			album: s.album ?? null,
			duration: Math.round(s.duration),
			startedAt: Math.floor(s.wallClockStartMs / 1000)
		};
		invoke('lastfm_scrobble', post).catch(() => {});
		invoke('listenbrainz_scrobble', post).catch(() => {});
	}

	/** `s` sounds on for `leftS` seconds under the next file, unless something cuts it off. */
	function fadeOut(s: PlaySession, leftS: number): void {
		endFade();
		// Heard enough already, it goes to the services now, before the next track is told
		// as playing there: a scrobble that came after would take that back.
		if (scrobbles(s.duration, heardUntil(s, now()))) scrobble(s);
		s.ranOut = true;
		s.fadesUntilMs = now() + leftS * 1000;
		fading = { s, timer: setTimeout(() => endFade(), leftS * 1000), beganMs: now(), endMs: s.fadesUntilMs };
	}

	/**
	 * The crossfade length set anew: the engine holds a running fade to it at once, so the
	 * track fading out goes silent that far from the fade's start (now, when that is past or
	 * the fade was switched off). The fade never runs on past the track's end.
	 */
	function crossfadeSet(seconds: number): void {
		if (router) return void router.crossfade?.(seconds);
		const f = fading;
		if (!f || f.s.fadesUntilMs === undefined) return;
		const length = Number.isFinite(seconds) ? Math.min(Math.max(0, seconds), CROSSFADE_MAX_SECS) : 0;
		// Lowered, then raised again before it ran out, the fade goes on: the engine ramps the
		// outgoing track back up.
		const until = Math.min(f.endMs, f.beganMs + length * 1000);
		if (until <= now()) return endFade();
		f.s.fadesUntilMs = until;
		clearTimeout(f.timer);
		f.timer = setTimeout(() => endFade(), until - now());
	}

	/**
	 * Closes the play fading out, if any: cut off now (the engine lets go of it at any command
	 * that changes what sounds), or, `heardOut`, as sounding to its end (this page goes and
	 * the engine plays on). It ran out by itself either way: no skip.
	 */
	function endFade(heardOut = false): void {
		const f = fading;
		if (!f) return;
		fading = null;
		clearTimeout(f.timer);
		if (heardOut && f.s.fadesUntilMs !== undefined) {
			f.s.tailS = Math.max(0, (f.s.fadesUntilMs - now()) / 1000);
			f.s.fadesUntilMs = undefined;
		}
		closeSession(false, true, f.s).catch(() => {});
	}

	/** The engine gave up on playback: the session ends now, with the time it really played. */
	function closeAfterFailure(reason: string): void {
		endFade();
		if (session && !session.heard) session.failure = reason;
		closeSession(false, false).catch(() => {});
	}

	// ------------------------------------------------------------ commands

	/**
	 * Plays `path`. Answers once the engine took it; with `untilHeard`, once the engine has
	 * played some of it, and rejects (with the engine's reason when it gave one) when the
	 * play ended before that. `onAccepted` runs once the engine took the file and before the
	 * state shows it, unless a later play overtook this one.
	 */
	/** Plays asked of the main window from this detached one. */
	let routedPlays = 0;

	async function playTrack(path: string, options: { untilHeard?: boolean; onAccepted?: () => void } = {}): Promise<TrackMetadata> {
		if (router) {
			// The main window plays it, and tells nothing back of a file it cannot play: one whose
			// tags cannot be read here is the one it refuses. Until they are, nothing is marked as
			// playing, and of plays asked meanwhile only the newest marks its track.
			const mine = ++routedPlays;
			await router.track(path);
			const answer = await invoke<TrackMetadata>('get_metadata', { path });
			if (mine === routedPlays) options.onAccepted?.();
			return answer;
		}
		inFlight++;
		const gen = ++generation;
		const leaving = session;
		prequeued = null;
		endFade();
		try {
			let answer = await taken(invoke<TrackMetadata>('play_track', { path }));
			// Only now has the engine let go of the track before: a file it refuses (one that is
			// gone) leaves that track sounding and its listening open.
			if (leaving && session === leaving)
				closeSession(leftEarly(), false).catch((e) => console.error('record_play_end failed (will continue):', e));
			const record = playlistRecord(path);
			answer = withKnownDetails(answer, record);
			if (isPeerPath(path)) {
				if (answer.duration == null && record) answer = { ...record, path };
			} else if (record) {
				// A file replaced under its name (a re-rip, a longer cut) is listed at the length it
				// now has, not the old one's: the list's times add up what will be heard.
				const length = typeof answer.duration === 'number' && answer.duration > 0 ? answer.duration : null;
				const relengthed = length !== null && length !== record.duration;
				if (record.title !== answer.title || record.artist !== answer.artist || record.album !== answer.album || relengthed)
					playlist.updateTrackMetadata(record.path, {
						title: answer.title,
						artist: answer.artist,
						album: answer.album,
						...(length !== null ? { duration: length } : {})
					});
			}
			if (gen !== generation) {
				// A stop overtook it: the engine, which carries out each request on a worker of its
				// own, may have taken this play after the stop, and would sound while nothing shows.
				if (stoppedAt === generation) invoke('stop').catch((e) => console.error('Failed to stop:', e));
				if (options.untilHeard) throw new PlayOvertaken();
				return answer;
			}
			options.onAccepted?.();
			playsBegun++;
			patch({ isPlaying: true, isPaused: false, currentTrack: answer, duration: answer.duration ?? 0, position: 0 });
			const s = newSession(answer, 0);
			s.awaited = options.untilHeard === true;
			session = s;
			if (options.untilHeard && !(await s.sounded)) throw s.failure !== null ? new Error(s.failure) : new PlayOvertaken();
			return answer;
		} catch (e) {
			if (!(e instanceof PlayOvertaken)) console.error('Failed to play track:', e);
			throw e;
		} finally {
			landed();
		}
	}

	/**
	 * Sound goes out again. A pause before the play was heard (a restart while paused) is
	 * before its start: the play begins now, and the services date it so, by the wall clock
	 * as it reads now (the steady one stood while the machine slept in that pause, and a
	 * time service may have set the wall clock meanwhile).
	 */
	function endPause(s: PlaySession): void {
		if (s.pauseStartMs === null) return;
		const t = now();
		const paused = t - s.pauseStartMs;
		if (s.heard) s.totalPausedMs += paused;
		else {
			s.steadyStartMs += paused;
			s.wallClockStartMs = wallNow() - (t - s.steadyStartMs);
		}
		s.pauseStartMs = null;
	}

	/**
	 * `silentSince`: when the sound really stopped, on the page's steady clock, when that was
	 * before now (a network target that went silent is seen so only a poll or two later). The
	 * play counts no listening from then.
	 */
	/**
	 * A pause, resume or stop asked of the page that plays. It is shown here at once, as the
	 * page will tell it back: until then a second Play/Pause, read by the state before, asked
	 * for the same again instead of the other.
	 */
	function routed(name: 'pause' | 'resume' | 'stop'): void {
		void router!.command(name);
		const { isPlaying, isPaused, currentTrack } = st();
		if (name === 'pause' && isPlaying) patch({ isPlaying: false, isPaused: currentTrack !== null });
		else if (name === 'resume' && isPaused && currentTrack) patch({ isPlaying: true, isPaused: false });
		else if (name === 'stop' && (isPlaying || isPaused)) patch({ isPlaying: false, isPaused: false });
	}

	async function pause(silentSince?: number): Promise<void> {
		givenUp = null;
		// The engine lets go of a track it held for an output: it waits for a resume now.
		heldForOutput = null;
		if (router) return routed('pause');
		// It pauses the track that play leads to, as the user sees it on its way.
		if (taking > 0) await new Promise<void>((done) => whenTaken.push(done));
		endFade();
		try {
			await invoke('pause');
		} catch (e) {
			console.error('Failed to pause:', e);
			return;
		}
		patch({ isPlaying: false, isPaused: true });
		if (session && session.pauseStartMs === null) {
			const t = now();
			session.pauseStartMs = silentSince === undefined ? t : Math.min(t, Math.max(silentSince, session.steadyStartMs));
		}
	}

	async function resume(): Promise<void> {
		if (router) return routed('resume');
		try {
			await invoke('resume');
		} catch (e) {
			console.error('Failed to resume:', e);
			return;
		}
		patch({ isPlaying: true, isPaused: false });
		if (session) endPause(session);
	}

	async function stop(): Promise<void> {
		givenUp = null;
		if (router) return routed('stop');
		// A stop overtakes a play still on its way, as a later play does: its answer opens no
		// listening of a track that never sounds and shows nothing playing.
		const gen = ++generation;
		stoppedAt = gen;
		endFade();
		closeSession(leftEarly(), false).catch(() => {});
		try {
			await invoke('stop');
		} catch (e) {
			console.error('Failed to stop:', e);
			return;
		}
		if (gen === generation) patch({ isPlaying: false, isPaused: false, position: 0 });
	}

	/** Whether the engine says it has no sound going out; not known counts as not. */
	async function engineStopped(): Promise<boolean> {
		try {
			return !(await invoke<EngineState>('get_player_state')).is_playing;
		} catch {
			return false;
		}
	}

	async function seek(seconds: number): Promise<void> {
		if (router) {
			patch({ position: seconds });
			return void router.seek(seconds);
		}
		endFade();
		const s = session;
		const { position } = st();
		if (seconds === 0 && s && s.duration > 0 && position > RESTART_SHARE * s.duration) {
			inFlight++;
			const gen = ++generation;
			const track = st().currentTrack;
			try {
				// The record of the end (a busy store tries it again for a while, a failure is logged
				// where it failed) never holds the track back; the new play's start waits for it.
				closeSession(false, position >= SKIP_SHARE * s.duration).catch(() => {});
				patch({ position: 0 });
				await invoke('seek', { position: 0 });
				if (gen !== generation || !track) return;
				// Back pressed as the track ran out: the engine had let go of it before the seek,
				// which leaves it stopped. Its end, still on its way here, would count a moment of
				// the new play and move on, or silence would pass for playing: it plays again.
				if (!st().isPaused && (await engineStopped())) {
					if (gen === generation) await playTrack(track.path);
					return;
				}
				// The new play counts once the engine has played some of it, as a clicked one
				// does: Back pressed twice (the start, then the track before) leaves no play of
				// a moment and no skip behind. Still paused, nothing sounds until the user
				// resumes, and the pause is no listening.
				const again = newSession(track, 0);
				if (st().isPaused) again.pauseStartMs = now();
				session = again;
			} catch (e) {
				console.error('Restart-seek failed:', e);
			} finally {
				landed();
			}
			return;
		}
		patch({ position: seconds });
		try {
			await invoke('seek', { position: seconds });
		} catch (e) {
			console.error('Failed to seek:', e);
		}
	}

	function seekImmediate(seconds: number): void {
		if (router) {
			patch({ position: seconds });
			return void router.seek(seconds);
		}
		endFade();
		patch({ position: seconds });
		invoke('seek', { position: seconds }).catch((e) => console.error('Seek failed:', e));
	}

	/** Grows with every volume set: an engine state read before one tells the volume before it. */
	let volumeSets = 0;

	/** `engine`: the engine's own volume even while another page plays (its mute lifted for it). */
	async function setVolume(volume: number, { engine = false }: { engine?: boolean } = {}): Promise<void> {
		volumeSets++;
		if (router && !engine) {
			// Shown at once: the next step of the volume keys goes on from it.
			patch({ volume });
			await router.volume(volume);
			return;
		}
		try {
			await invokeInTurn('set_volume', { volume });
		} catch (e) {
			console.error('Failed to set volume:', e);
			return;
		}
		patch({ volume });
	}

	async function playRadioStream(url: string, stationName: string): Promise<TrackMetadata> {
		if (router) {
			routedPlays++;
			await router.radio(url, stationName);
			return st().currentTrack as TrackMetadata;
		}
		const gen = ++generation;
		stationPlay = gen;
		endFade();
		try {
			closeSession(leftEarly(), false).catch(() => {});
			await invoke('stop').catch(() => {});
			// A play chosen meanwhile went to the engine before this station would: the station
			// would take its place there, unseen, with the chosen track's play counting its sound.
			if (gen !== generation) return st().currentTrack as TrackMetadata;
			const answer = await invoke<TrackMetadata>('play_radio_stream', { url, stationName });
			if (gen === generation) {
				playsBegun++;
				patch({ isPlaying: true, isPaused: false, currentTrack: answer, duration: 0, position: 0 });
			}
			return answer;
		} catch (e) {
			console.error('Failed to play radio stream:', e);
			throw e;
		}
	}

	/** Lines up `path` to follow the playing track; an empty path lets go of the one lined up. */
	async function queueNextTrack(path: string): Promise<void> {
		// A file the engine had taken already as it was let go of still comes: it is still the
		// one lined up here, and its change ends playback when nothing follows it.
		if (path) prequeued = path;
		const mine = ++lineUps;
		try {
			await invoke('queue_next_track', { path });
		} catch (e) {
			console.error('Failed to queue next track:', e);
			// The file that follows now cannot be read (gone, on a drive unplugged): the engine
			// still holds the one lined up before, which the user took out or moved back, and it
			// followed. Let go of, the track runs out and its end passes over the missing file.
			// Not when another file was asked for since: that one is lined up, or on its way.
			if (!path || mine !== lineUps) return;
			if (prequeued === path) prequeued = null;
			await invoke('queue_next_track', { path: '' }).catch((err) => console.error('Failed to queue next track:', err));
		}
	}

	interface EngineState {
		is_playing: boolean;
		position: number;
		duration: number;
		volume: number;
		current_track: TrackMetadata | null;
	}

	async function resync(): Promise<void> {
		const gen = generation;
		const sets = volumeSets;
		let e: EngineState;
		try {
			e = await invoke<EngineState>('get_player_state');
		} catch (err) {
			console.error('Failed to read the player state:', err);
			return;
		}
		if (gen !== generation) return;
		showEngine(e, sets === volumeSets);
	}

	/**
	 * The state takes what the engine holds; its volume too, unless one was set since it was
	 * read (a page that starts while the engine plays on would show full volume, and the first
	 * step of the volume keys jump from there).
	 */
	function showEngine(e: EngineState, volumeHolds = false): void {
		if (volumeHolds && typeof e.volume === 'number' && Number.isFinite(e.volume) && e.volume !== st().volume) {
			// A program that restarted behind the page starts at full volume: the next track
			// would blare out. The volume the user chose holds: the playing page gives it to the
			// new engine, and a following page, whose volume keys set the playing page's, keeps
			// showing it rather than step from full volume.
			if (lostAt === null) patch({ volume: e.volume });
			else if (!router) void setVolume(st().volume);
		}
		const held = heldForOutput;
		if (held && e.is_playing && e.current_track) {
			heldForOutput = null;
			if (held.gen === generation && !router && session === null && pathKey(e.current_track.path) === pathKey(held.path)) {
				playsBegun++;
				const started = newSession(e.current_track, e.position);
				if (e.duration > 0) started.duration = e.duration;
				session = started;
			}
		}
		const s = st();
		if (e.is_playing && !s.isPlaying && session) endPause(session);
		if (e.current_track) {
			const same = sameTrack(s.currentTrack, e.current_track);
			// Where the engine says it plays is where sound from now on counts from.
			if (same && e.is_playing && session && !session.heard) session.startPosition = e.position;
			patch({
				isPlaying: e.is_playing,
				isPaused: !e.is_playing,
				position: e.position,
				// A stream made for the play has no length the engine could read: the one its
				// server gave stays.
				duration: same && !(e.duration > 0) ? s.duration : e.duration,
				currentTrack: same ? s.currentTrack : e.current_track
			});
		} else if (lostAt !== null && s.currentTrack && (s.isPlaying || s.isPaused)) {
			// The program restarted behind the page: the engine forgot the track, and the
			// play ended when the bridge went. Shown paused, Play would resume nothing and
			// show it playing in silence, and the play would count the time since. The user
			// left nothing: it is no skip.
			const open = session;
			if (open && open.pauseStartMs === null && lostAt >= open.steadyStartMs) open.pauseStartMs = lostAt;
			closeSession(false, false).catch(() => {});
			patch({ isPlaying: false, isPaused: false, position: 0 });
		} else if (s.isPlaying) {
			patch({ isPlaying: false, isPaused: s.currentTrack !== null });
		}
		if (get(bridgeConnection).connected) lostAt = null;
	}

	// ------------------------------------------------------------ hand-over between pages

	/**
	 * Gives up the open play for the page that plays next (this one goes, or another page took
	 * the player over): it is neither closed nor left open here.
	 */
	function handOver(): HandedPlay | null {
		// The engine plays on without this page: the fade too, to the outgoing track's end.
		endFade(true);
		const s = session;
		if (!s || s.unrecorded) return null;
		session = null;
		// The page that takes the play over records it, and this one's events go at once.
		if (playsByPath.get(pathKey(s.path)) === s.recorded) playsByPath.delete(pathKey(s.path));
		// Whoever waits for it to sound hears from this page no more.
		if (!s.heard) {
			s.settleSound(false);
			s.settleRecorded(false);
		}
		const t = now();
		const { isPlaying, position } = st();
		// Handed over after a loss of the bridge, before the engine was read again: the sound
		// stopped, for all this page knows, when the bridge went (the program restarted); the
		// page that takes the play would count the time the program was away.
		const lost = lostAt !== null && lostAt >= s.steadyStartMs ? lostAt : null;
		const pauseStart = s.pauseStartMs ?? (isPlaying ? lost : t);
		// What the wall clock moved more (or less) than the play's own time is no listening.
		const stepped = wallNow() - s.wallClockStartMs - (t - s.steadyStartMs);
		return {
			track: s.track,
			heard: s.heard,
			ranOut: s.ranOut,
			context: s.context,
			duration: s.duration,
			wallClockStartMs: s.wallClockStartMs,
			totalPausedMs: s.totalPausedMs + stepped,
			pauseStartMs: pauseStart === null ? null : toWall(pauseStart),
			leftAtMs: toWall(t),
			position
		};
	}

	/**
	 * Takes over a play another page handed over: continues it on its row while the engine
	 * still holds it and this page times nothing else, or ends it where its sound stopped;
	 * then opens the play of a file the engine holds that no page recorded.
	 */
	async function adoptHandedPlay(h: HandedPlay): Promise<void> {
		const gen = generation;
		const sets = volumeSets;
		let e: EngineState | null = null;
		try {
			e = await invoke<EngineState>('get_player_state');
		} catch (err) {
			console.error('Failed to read the player state:', err);
		}
		const view: EngineView = e
			? { path: e.current_track?.path ?? null, isPlaying: e.is_playing, position: e.position, duration: e.duration }
			: { path: null, isPlaying: false, position: 0, duration: 0 };
		const free = !router && session === null && inFlight === 0 && gen === generation;
		const fate = handedPlayFate(h, view, wallNow(), free);
		// The page shows what the engine holds, so that Play resumes a paused play rather than
		// start its track again.
		if (free && e) showEngine(e, sets === volumeSets);
		if (h.heard) {
			const s = newSession(h.track, 0);
			s.heard = true;
			s.settleSound(true);
			s.settleRecorded(true);
			Object.assign(s, {
				handed: true,
				context: h.context,
				duration: h.duration,
				wallClockStartMs: h.wallClockStartMs,
				steadyStartMs: fromWall(h.wallClockStartMs),
				totalPausedMs: fate.totalPausedMs,
				pauseStartMs: fate.pauseStartMs === null ? null : fromWall(fate.pauseStartMs),
				ranOut: fate.ranOut
			});
			if (fate.continues) {
				session = s;
				return;
			}
			closeSession(true, fate.ranOut, s).catch(() => {});
		}
		if (!fate.openCurrent || !e?.current_track) return;
		const track = e.current_track;
		// The list follows the file the engine moved on to, as at a gapless change.
		if (pathKey(track.path) !== pathKey(h.track.path)) onGaplessAdvance?.(track);
		const s = newSession(track, 0);
		if (e.duration > 0) s.duration = e.duration;
		s.wallClockStartMs = wallNow() - Math.max(0, e.position) * 1000;
		s.steadyStartMs = now() - Math.max(0, e.position) * 1000;
		if (!e.is_playing) s.pauseStartMs = now();
		session = s;
		if (e.position >= HEARD_S || engineRanOut(view)) await markHeard(s).catch(() => {});
		if (engineRanOut(view)) closeSession(false, true, s).catch(() => {});
	}

	function setCurrentTrack(track: TrackMetadata | null): void {
		patch({ currentTrack: track, duration: track?.duration ?? 0 });
	}

	/** A page that does not play shows the playing page's state (its stop sends no engine event). */
	function followPlayState(s: Pick<PlayerState, 'isPlaying' | 'isPaused' | 'position'> & { volume?: unknown }): void {
		patch({ isPlaying: s.isPlaying === true, isPaused: s.isPaused === true, position: Number(s.position) || 0 });
		// The volume keys and the wheel of this window step from the volume the playing page has.
		if (typeof s.volume === 'number' && Number.isFinite(s.volume) && s.volume !== st().volume) patch({ volume: s.volume });
	}

	// ------------------------------------------------------------ engine events

	let asking = false;

	function onPaused(payload: { position?: number } | null): void {
		const gen = generation;
		// The engine ends a fade before it pauses.
		endFade();
		setTimeout(() => {
			if (gen !== generation) return;
			patch({ isPlaying: false, isPaused: st().currentTrack !== null, position: Number(payload?.position) || 0 });
			// The engine paused by itself (an output lost): that time is not listening either.
			if (session && session.pauseStartMs === null) session.pauseStartMs = now();
		}, 0);
	}

	/**
	 * Whether an end or change the engine reports belongs to the track before the play just
	 * started: the engine's events reach the page up to a turn of its forwarder after the
	 * answer to the play, so one sent an instant before the click arrives once the clicked
	 * track's play is set up, before any of its positions (it is not heard yet). `stale` says
	 * from the engine's state whether it has moved past the event; unknown counts as not.
	 */
	async function reportedBeforePlay(s: PlaySession | null, stale: (e: EngineState) => boolean): Promise<boolean> {
		if (!s || s.heard || s !== session) return false;
		try {
			return stale(await invoke<EngineState>('get_player_state'));
		} catch {
			return false;
		}
	}

	function onTrackEndedEvent(): void {
		const gen = generation;
		const ending = session;
		// A play started within the delay closes this one first, still as one that ran out.
		if (session) session.ranOut = true;
		setTimeout(async () => {
			if (gen !== generation) return;
			// A station started since the track began: the end, reported a moment after the
			// click, is that track's, and the list moving on would take the station's place.
			if (stationPlay === generation) return;
			if (await reportedBeforePlay(ending, (e) => e.is_playing)) {
				ending!.ranOut = false;
				return;
			}
			if (gen !== generation) return;
			// Paused here since the engine ran out of the track (a click, or the sleep timer, as
			// it ended): playback holds instead of going on with the next track.
			const held = ending !== null && ending.pauseStartMs !== null;
			patch({ isPlaying: false, isPaused: false, position: st().duration });
			// What comes next is the playing page's to decide.
			if (router) return;
			// The engine ends a track this way only after it played some of it.
			if (session) void markHeard(session).catch(() => {});
			closeSession(false, true).catch(() => {});
			// A track the user chose just before is on its way: moving on would play another.
			if (inFlight > 0 || held) return;
			onTrackEnded?.();
		}, TRACK_ENDED_DELAY_MS);
	}

	/**
	 * The playlist's next track when it is another than the file the engine moved on to, with
	 * the queue empty. Under shuffle any track of the list is as good a pick as the list's own,
	 * unless the user put one next; a list without a current track (the playing one was taken
	 * out) has no place to go on from, and the engine's pick, the track that followed it,
	 * stands. So it does when the track that ended is not the list's current one (the library,
	 * another window or a paired device started it) and this page did not pick the file that
	 * follows: its list did not choose it. A queued track plays outside the list, and what
	 * follows it is this page's pick: the next queued one, which the user may have taken out
	 * meanwhile.
	 */
	function listNextInstead(track: TrackMetadata, picked: boolean): { index: number; path: string } | null {
		const s = playlist.getState();
		const ended = st().currentTrack;
		const listed = s.tracks[s.currentIndex];
		if (!ended || !listed || (!picked && pathKey(listed.path) !== pathKey(ended.path))) return null;
		const key = pathKey(track.path);
		if (s.shuffle && s.repeat !== 'one' && playlist.putNextIndex(s) < 0 && s.tracks.some((t) => pathKey(t.path) === key)) return null;
		const index = playlist.getNextIndex(s);
		const next = s.tracks[index];
		if (!next || pathKey(next.path) === key) return null;
		return { index, path: next.path };
	}

	/**
	 * Plays `path` in place of the file the engine moved on to. A file the engine refuses (one
	 * that is gone) leaves that one sounding: then it is what the page shows.
	 */
	function playInstead(path: string, movedOn: TrackMetadata, onAccepted?: () => void): void {
		const play = playTrack(path, { onAccepted });
		const mine = generation;
		play.catch(async () => {
			if (generation !== mine) return;
			await resync();
			// Still on the file it moved on to, that is a play like any gapless one: without
			// its own session it went unrecorded, and the list, left on the track before,
			// played it again after itself.
			const s = st();
			if (generation !== mine || session !== null || !s.currentTrack || pathKey(s.currentTrack.path) !== pathKey(movedOn.path))
				return;
			playsBegun++;
			patch({ currentTrack: movedOn, duration: movedOn.duration ?? s.duration });
			onGaplessAdvance?.(movedOn);
			// It sounds from its start, as the engine moved on to it.
			const next = newSession(movedOn, 0);
			if (s.isPaused && !s.isPlaying) next.pauseStartMs = now();
			session = next;
		});
	}

	async function onGaplessChange(reported: TrackMetadata): Promise<void> {
		if (router) return;
		// A fade of the track before is over once the engine moves on again.
		endFade();
		// Where the track before stood as the engine moved on, before the next file's positions
		// come in: a crossfade begins that far from its end.
		const leftAt = st().position;
		const track = withKnownDetails(reported, playlistRecord(reported.path));
		// The track before ran out by itself: its play ends here as a full one, before the
		// position of the next file (or a play started now) can make it look left early.
		if (inFlight > 0) {
			console.log('[gapless] skipped — user click in flight');
			closeSession(false, true).catch(() => {});
			return;
		}
		// Next pressed as the track ran out: the engine moved on to the file lined up, the very
		// one clicked, and then took the click. Its change reaches the page after the answer and
		// is the end of the track before, which the click closed already: taken for a change,
		// the play just started would count twice and the list move on past it.
		if (session && !session.heard && pathKey(session.path) === pathKey(track.path)) return;
		const gen = generation;
		const picked = prequeued !== null && pathKey(prequeued) === pathKey(track.path);
		prequeued = null;
		if (await reportedBeforePlay(session, (e) => e.current_track !== null && e.current_track.path !== track.path)) return;
		if (gen !== generation) return;
		// The engine moves on from a file only after it played it: a track too short to reach
		// the heard position (or faded out at once) was heard all the same.
		if (session) void markHeard(session).catch(() => {});
		const head = queue.peek();
		if (head && head.path !== track.path) {
			// The user's "Als Nächstes" wins over the engine's pre-queued file.
			closeSession(false, true).catch(() => {});
			queue.dequeue();
			playInstead(head.path, track);
			return;
		}
		const instead = head ? null : listNextInstead(track, picked);
		if (instead) {
			// The engine took its next file when this track began; the list changed since (a
			// track put after the current one, the queued file taken out, repeat or shuffle
			// switched), and what it holds next now is what plays.
			closeSession(false, true).catch(() => {});
			playlist.startingTrack(instead.path);
			playInstead(instead.path, track, () => playlist.setCurrentIndex(instead.index));
			return;
		}
		if (picked && !head && playlist.getNextIndex() < 0) {
			// This page lined up a file that has left the queue (or the list) since, and
			// nothing follows in the list: playback ends with the track that ran out, as it
			// would have without a file lined up.
			closeSession(false, true).catch(() => {});
			invoke('stop').then(
				() => {
					if (gen === generation) patch({ isPlaying: false, isPaused: false, position: 0 });
				},
				(e) => {
					console.error('Failed to stop:', e);
					if (gen === generation) void resync();
				}
			);
			return;
		}
		// The track before fades out to its end under the next one, and that was listening too:
		// counted from the change alone, a track shorter than the fade's share would never be
		// complete. A play clicked or chosen instead (above) cuts the fade off; a change further
		// from the end than any fade means the engine knew the file to be shorter.
		const left = session && session.duration > 0 ? Math.max(0, session.duration - leftAt) : 0;
		if (session && left > 0 && left <= CROSSFADE_MAX_SECS && pathKey(session.path) !== pathKey(track.path)) {
			// Its play stays open while it sounds; its record then never holds the next track
			// back. The same track again (repeat one) is closed at once, heard to its end: the
			// statistics close a track's newest open play, which would be the one beginning now.
			fadeOut(session, left);
			session = null;
		} else {
			if (session && left <= CROSSFADE_MAX_SECS) session.tailS = left;
			// Its record (a busy store tries it again for a while) never holds the next track
			// back; the next play's start waits for it.
			closeSession(false, true).catch(() => {});
		}
		playsBegun++;
		// Paused by now (a pause, or the sleep timer running out, just as the file changed):
		// the engine moved on before it paused, and holds the next file paused at its start.
		// Shown playing, it would take two presses to hear it.
		const paused = st().isPaused && !st().isPlaying;
		patch({ isPlaying: !paused, isPaused: paused, currentTrack: track, duration: track.duration ?? 0, position: 0 });
		// The list moves on first: the play's start is recorded with the position it moved to.
		onGaplessAdvance?.(track);
		// It counts once the engine has played some of it, as a clicked track does: Next
		// pressed just as the track before ran out leaves no play of a moment and no skip.
		const next = newSession(track, 0);
		if (paused) next.pauseStartMs = now();
		session = next;
	}

	function onDeviceInitFailed(text: string): void {
		patch({ isPlaying: false, isPaused: false });
		const msg = translateBackend(String(text ?? ''));
		closeAfterFailure(msg);
		errorToast(translate('Audio-Ausgabe nicht verfügbar: {msg} — bitte Audiogerät prüfen und Player neu starten.', { msg }));
	}

	function onPlayFailed(payload: { path?: string; message?: string } | null): void {
		patch({ isPlaying: false, isPaused: false });
		const message = String(payload?.message ?? '');
		const text = playErrorText(message);
		// A play someone waits for (a queue entry clicked) is theirs to keep or drop.
		const awaited = session !== null && session.awaited && !session.heard;
		closeAfterFailure(text);
		heldForOutput = isOutputFailure(message) && payload?.path ? { path: String(payload.path), gen: generation } : null;
		errorToast(translate('Track konnte nicht abgespielt werden: {file} — {message}', { file: fileName(String(payload?.path ?? '')), message: text }));
		// A file that cannot be played is passed over the way a track that ended is, so the
		// list goes on; a long run of such files stops it. A silent output, or decoding
		// libraries missing, or a server refusing the sign-in, would fail the next file as
		// well: the list stays.
		if (!router && !awaited && !isOutputFailure(message) && !MISSING_LIBRARIES.test(message) && !isSignInRefused(message) && unplayableRun < MAX_UNPLAYABLE_RUN) {
			unplayableRun += 1;
			onTrackEnded?.();
		}
	}

	/**
	 * A station the engine reports failed stops showing as playing; its clock never ran. The
	 * engine goes on trying it all the same, and once the station is back its sound plays
	 * again: the player shows that, unless the user has moved on (stopped, paused, played
	 * something else) since it was given up.
	 */
	function onRadioStatus(payload: { url?: string; state?: string } | null): void {
		const t = st().currentTrack;
		if (!t || t.path !== payload?.url) return;
		if (payload.state === 'failed') {
			givenUp = t;
			patch({ isPlaying: false, isPaused: false, position: 0 });
		} else if (payload.state === 'playing' && givenUp === t && !st().isPlaying && !st().isPaused) {
			givenUp = null;
			patch({ isPlaying: true });
		}
	}

	/**
	 * Whether a position shows a play that has not sounded yet playing: HEARD_S on from where
	 * it was last seen to start. A position behind that, or further on than the time since the
	 * play began allows, is a new start (a seek, or the engine's last position of the track
	 * before, which reaches the page a moment after the answer to a new play: taken for the
	 * new one, a file that never sounds would count).
	 */
	function soundsFromStart(s: PlaySession, seconds: number): boolean {
		const advanced = seconds - s.startPosition;
		if (advanced < 0 || advanced > (now() - s.steadyStartMs) / 1000 + POSITION_LAG_S) {
			s.startPosition = seconds;
			return false;
		}
		return advanced >= HEARD_S;
	}

	function onPosition(p: number): void {
		if (!st().isPlaying) {
			// The engine counts only while sound goes out: a position while none is shown means
			// it started again by itself (an output came back). Its state says for sure.
			if (asking || (st().currentTrack === null && heldForOutput === null)) return;
			asking = true;
			resync().finally(() => (asking = false));
			return;
		}
		unplayableRun = 0;
		const seconds = Number(p) || 0;
		patch({ position: seconds });
		if (session && !session.heard && soundsFromStart(session, seconds))
			markHeard(session).catch((e) => console.error('record_play_start_full failed (will continue):', e));
		// A file can hold more than its header states (a VBR file without its frame count,
		// files joined into one): the engine playing on past that end shows it is at least this
		// long. Kept at the stated length, a whole play of it read as a broken timer and was
		// cut to that length, and was never heard through.
		if (session && session.heard && session.duration > 0 && seconds > session.duration) session.duration = seconds;
	}

	const registrations: [string, string, (payload: never) => void][] = [
		['player:position', 'position', onPosition],
		['player:paused', 'paused', onPaused],
		['player:track-ended', 'track-ended', onTrackEndedEvent],
		['player:gapless-track-changed', 'gapless-track-changed', (t: TrackMetadata) => void onGaplessChange(t)],
		['player:device-init-failed', 'device-init', onDeviceInitFailed],
		['player:play-failed', 'play-failed', onPlayFailed],
		['radio:status', 'radio-status', onRadioStatus]
	];
	const ready = Promise.all(
		registrations.map(([event, label, handler]) =>
			listen(event, (e) => handler(e.payload as never)).catch((err) =>
				console.error(`Failed to listen for ${label} events:`, err)
			)
		)
	).then(() => undefined);

	return {
		subscribe: state.subscribe,
		isPlaying: distinct(state, (s) => s.isPlaying),
		isPaused: distinct(state, (s) => s.isPaused),
		currentTrack: distinct(state, (s) => s.currentTrack),
		volume: distinct(state, (s) => s.volume),
		position: distinct(state, (s) => s.position),
		getState: st,
		/**
		 * Records an event once the start of its play (this page's newest of its path) is in
		 * the statistics: at once when that is recorded already or no such play is known here;
		 * never for a play that never sounds, whose events have no row to belong to. Tried
		 * again while the back end refuses it as busy, as the play's own records are. Never
		 * rejects.
		 */
		recordPlaybackEvent(event: PlaybackEvent): void {
			const started = playsByPath.get(pathKey(event.path)) ?? Promise.resolve(true);
			void started.then((yes) => (yes ? record('record_playback_event', event) : undefined)).catch(() => {});
		},
		/** Grows with every play the engine began for this page, of the same track again too. */
		playsBegun: (): number => playsBegun,
		/** Changes once a play's start is recorded (its row now counts it). */
		playRecorded: { subscribe: recorded.subscribe } as Readable<{ path: string | null; count: number }>,
		playTrack,
		pause,
		resume,
		stop,
		seek,
		seekImmediate,
		setVolume,
		playRadioStream,
		queueNextTrack,
		resync,
		setCurrentTrack,
		setCurrentTrackWithoutPlaying: setCurrentTrack,
		followPlayState,
		handOver,
		adoptHandedPlay,
		setPlaybackContextProvider: (fn: (() => PlaybackContext) | null) => void (contextProvider = fn),
		setPanelPlaybackRouter: (r: PanelPlaybackRouter | null) => void (router = r),
		/** Whether this page's playback requests go to another page, which plays (a detached window, a following tab). */
		playsElsewhere: (): boolean => router !== null,
		/** The track fading out under the next one sounds no more (a network target took the next one instead). */
		cutFade: () => endFade(),
		/** The crossfade length the engine was just given (0: switched off). */
		crossfadeSet,
		setTrackEndedHandler: (fn: (() => void) | null) => void (onTrackEnded = fn),
		setGaplessAdvanceHandler: (fn: ((track: TrackMetadata) => void) | null) => void (onGaplessAdvance = fn),
		/** Resolves once the engine events reach this store. */
		ready,
		/** Resolves once no play this page asked of the engine is still unanswered. */
		playsAnswered: (): Promise<void> => (inFlight === 0 ? Promise.resolve() : new Promise<void>((r) => whenLanded.push(r))),
		/** Resolves when every close started so far is recorded. */
		settled: () => lock
	};
}

export type PlayerStore = ReturnType<typeof createPlayerStore>;
export const playerStore = createPlayerStore();
export const isPlaying = playerStore.isPlaying;
export const isPaused = playerStore.isPaused;
export const currentTrack = playerStore.currentTrack;
export const volume = playerStore.volume;
export const position = playerStore.position;
