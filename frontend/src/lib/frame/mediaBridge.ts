// The player's connections to everything outside the main window: the system's media keys
// and overlay, remote commands from paired devices, the snapshot that paired devices and
// the Remote API read, the network target that follows the current track, the muted local
// output while a target plays, and the gapless pre-queue of the next track.
//
// Nothing here acts for the back end on its own: events only run the page's own actions.
import { derived, get, type Readable } from 'svelte/store';
import { bridgeConnection, invoke, listen, ratingChanged, ratingsOf, safeSetItem, type BridgeConnection, type RatingChange, type UnlistenFn } from '$lib/shared/ipc';
import { translate, translateBackend } from '$lib/shared/i18n';
import { toast } from '$lib/shared/toast';
import { outputRouter as defaultRouter, type OutputRouter, type PlayLost, type PlayMoved, type PlayPlaced, type PlayTurn, type Sink, targetKey } from '$lib/player/outputRouter';
import { isOutputFailure, playerStore as defaultPlayer, type PlayerState, type PlayerStore } from '$lib/player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistState, type PlaylistStore } from '$lib/playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '$lib/queue/queueStore';
import { transport as defaultTransport, type TransportController } from '$lib/player/transport';
import { hasVisibleText, pathKey, shownTag, shownTitle, type Track, type TrackMetadata } from '$lib/shared/track';
import { isPlayerPage, playerRole, playerRoleSettled } from '$lib/frame/playerRole';
import { streamTitleGate } from '$lib/radio/radio';
import { createTurns } from '$lib/shared/inTurn';

const POSITION_UPDATE_MS = 900;
/** A place this far from where the clock has carried the last report is a seek. */
const SEEK_JUMP_S = 1.5;
const REPUBLISH_MS = 5000;
const DRIFT_S = 2;
const UPCOMING = 20;
/** From this far into a track, a target that takes it over is moved to the local position. */
const CATCH_UP_FROM_S = 1;
/**
 * A target that stops this close to the track's end finished it (it may run a moment ahead of
 * the engine here): the end of the track here brings the next one.
 */
const END_GRACE_S = 10;
/**
 * How far the engine here may be from where the target plays before it goes there: a renderer
 * that counts whole seconds tells its place up to a second short, and the engine's place
 * comes four times a second.
 */
const APART_S = 1.5;
/**
 * Further apart than this, the target counts its place its own way (some renderers count
 * from the last seek, or from what they fetched): the engine is not taken there.
 */
const ALIGN_WITHIN_S = 10;
/**
 * A target that pauses this close to the end of the track, as it counts it, holds its last
 * moment: it has finished the track.
 */
const HELD_END_S = 2;
/**
 * A target that stops with more than this still to play of the track, as it counts it, did
 * not finish it: its place is told every two seconds, and a renderer's a second short.
 */
const STOPPED_SHORT_S = 3;
/**
 * A target moved to within this much of the track's start was started over there (its
 * Previous, a restart): a status comes every two seconds, and one more may be slow.
 */
const STARTED_OVER_WITHIN_S = 4;

export interface PlayerSnapshot {
	track: { path: string | null; title: string | null; artist: string | null; album: string | null; duration: number | null; rating: number } | null;
	state: 'playing' | 'paused' | 'stopped';
	position: number;
	volume: number;
	shuffle: boolean;
	repeat: string;
	index: number;
	count: number;
	upcoming: { index: number; title: string; artist: string | null }[];
}

export interface RemoteCommand {
	cmd: string;
	position?: number;
	volume?: number;
	on?: boolean;
	mode?: string;
	index?: number;
	paths?: string[];
}

export interface BridgeDeps {
	player?: PlayerStore;
	playlist?: PlaylistStore;
	queue?: QueueStore;
	transport?: TransportController;
	router?: OutputRouter;
	/** Whether back-end events reach the page; a return after a loss is a back end that may have restarted. */
	connection?: Readable<BridgeConnection>;
	/**
	 * Milliseconds on a steady clock, which times the updates: by the wall clock, one set back
	 * held every position update back until it had caught up again.
	 */
	now?: () => number;
}

/**
 * The network target that plays while this page is gone (reloaded, or its tab closed and the
 * page opened again), with the volume the local output had before it
 * was muted for it: the engine and the target play on, and the page that plays next takes
 * both back instead of starting local beside a silent engine.
 */
export const LIVE_OUTPUT_KEY = 'mavelin_live_output';

interface LiveOutput {
	sink: Sink;
	volume: number;
}

const SINK_KINDS: ReadonlySet<string> = new Set(['sonos', 'chromecast', 'dlna', 'airplay']);

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

function readLiveOutput(): LiveOutput | null {
	let text: string | null = null;
	try {
		text = g.localStorage?.getItem(LIVE_OUTPUT_KEY) ?? null;
	} catch {
		return null;
	}
	if (!text) return null;
	try {
		const v = JSON.parse(text) as { sink?: Record<string, unknown>; volume?: unknown } | null;
		const sink = v?.sink;
		if (!sink || typeof sink.kind !== 'string' || !SINK_KINDS.has(sink.kind) || typeof sink.deviceId !== 'string' || !sink.deviceId) return null;
		if (typeof v.volume !== 'number' || !Number.isFinite(v.volume) || v.volume < 0) return null;
		const kept: Sink = { kind: sink.kind as Sink['kind'], deviceId: sink.deviceId, name: typeof sink.name === 'string' ? sink.name : sink.deviceId };
		if (typeof sink.host === 'string') kept.host = sink.host;
		return { sink: kept, volume: v.volume };
	} catch {
		return null;
	}
}

function dropLiveOutput(): void {
	try {
		g.localStorage?.removeItem(LIVE_OUTPUT_KEY);
	} catch {
		// nothing kept
	}
}

const playState = (s: PlayerState): PlayerSnapshot['state'] => (s.isPlaying ? 'playing' : s.isPaused ? 'paused' : 'stopped');

/**
 * What a station's stream title says: "Artist - Song" is the stations' common form; a title
 * without that separator, or with nothing a reader sees on one side of it, is the song alone,
 * shown under the station's name.
 */
export function streamTitleParts(streamTitle: string, station: string | null): { title: string; artist: string | null } {
	const at = streamTitle.indexOf(' - ');
	const [artist, title] = at > 0 ? [streamTitle.slice(0, at), streamTitle.slice(at + 3)] : ['', ''];
	if (hasVisibleText(artist) && hasVisibleText(title)) return { artist: artist.trim(), title: title.trim() };
	return { title: streamTitle, artist: station };
}

/** The overlay's record; `streamTitle` is what the station plays now, when it said so. */
export function overlayMetadata(s: PlayerState, streamTitle: string | null = null) {
	const t = s.currentTrack;
	if (!t) return { title: null, artist: null, album: null, cover_url: null, duration_seconds: null, track_path: null };
	// A tag of only blanks or invisible marks names nothing here either: the system's controls
	// showed an empty line for it.
	if (hasVisibleText(streamTitle)) {
		const station = shownTag(t.title, '') || null;
		return { ...streamTitleParts(streamTitle, station), album: station, cover_url: null, duration_seconds: null, track_path: t.path };
	}
	return {
		title: shownTitle(t, 'file') || null,
		artist: shownTag(t.artist, '') || null,
		album: shownTag(t.album, '') || null,
		cover_url: null,
		duration_seconds: t.duration ?? null,
		track_path: t.path
	};
}

export function createMediaBridge(deps: BridgeDeps = {}) {
	const player = deps.player ?? defaultPlayer;
	const playlist = deps.playlist ?? defaultPlaylist;
	const queue = deps.queue ?? defaultQueue;
	const transport = deps.transport ?? defaultTransport;
	const router = deps.router ?? defaultRouter;
	const connection = deps.connection ?? bridgeConnection;
	const now = deps.now ?? (() => performance.now());

	let stops: (() => void)[] = [];

	// ------------------------------------------------------------ rating lookup

	let ratingCache: { tracks: Track[]; path: string; rating: number } | null = null;
	/**
	 * The rating of a track that plays outside the playlist (a queued one): the playlist
	 * knows nothing of it, so it is read from the store once and follows the ratings heard.
	 */
	let outside: { path: string; rating: number; heard: boolean } | null = null;
	function ratingOf(p: PlaylistState, path: string): number {
		if (ratingCache && ratingCache.tracks === p.tracks && ratingCache.path === path) return ratingCache.rating;
		const atCurrent = p.tracks[p.currentIndex];
		const found = atCurrent?.path === path ? atCurrent : p.tracks.find((t) => t.path === path);
		if (!found) return outsideRating(path);
		const rating = found.stats?.rating ?? 0;
		ratingCache = { tracks: p.tracks, path, rating };
		return rating;
	}
	function outsideRating(path: string): number {
		if (outside?.path === path) return outside.rating;
		const mine = { path, rating: 0, heard: false };
		outside = mine;
		invoke<{ rating?: unknown } | null>('get_track_stats', { path }).then(
			(row) => {
				const rating = Number(row?.rating) || 0;
				// A rating given meanwhile is newer than what the store held when asked.
				if (outside !== mine || mine.heard || rating === mine.rating) return;
				mine.rating = rating;
				publishIfDue();
			},
			() => {}
		);
		return 0;
	}
	function heardRating(change: RatingChange | null): void {
		if (!change || !outside) return;
		for (const r of ratingsOf(change)) {
			if (outside.path !== r.path) continue;
			outside.rating = r.rating;
			outside.heard = true;
		}
	}

	/** While a target plays, the engine's volume is only its mute: what sounds is the target's. */
	function snapshotVolume(s: PlayerState): number {
		return get(router.isRemoteSink) ? (router.shownVolume() ?? 1) : (s.volume ?? 1);
	}

	function buildSnapshot(): PlayerSnapshot {
		const s = player.getState();
		const p = playlist.getState();
		const t = s.currentTrack;
		const upcoming: PlayerSnapshot['upcoming'] = [];
		for (let i = p.currentIndex + 1; i < p.tracks.length && upcoming.length < UPCOMING; i++) {
			const u = p.tracks[i];
			upcoming.push({ index: i, title: shownTitle(u, 'file'), artist: u.artist ?? null });
		}
		return {
			track: t
				? { path: t.path ?? null, title: t.title ?? null, artist: t.artist ?? null, album: t.album ?? null, duration: t.duration ?? null, rating: ratingOf(p, t.path) }
				: null,
			state: playState(s),
			position: s.position || 0,
			volume: snapshotVolume(s),
			shuffle: p.shuffle,
			repeat: p.repeat,
			index: p.currentIndex,
			count: p.tracks.length,
			upcoming
		};
	}

	// ------------------------------------------------------------ snapshot publishing

	let published: { text: string; at: number; position: number; playing: boolean } | null = null;
	/**
	 * One publish at a time: the back end runs each call as a task of its own, so of two out
	 * at once the older may land last and stay what paired devices read (a pause shown as
	 * playing, for as long as nothing else changes). One that comes due meanwhile goes out,
	 * built anew, once the call before has answered.
	 */
	let publishing = false;
	let publishAgain = false;
	function publish(snap: PlayerSnapshot, text: string, t: number): void {
		published = { text, at: t, position: snap.position, playing: snap.state === 'playing' };
		publishing = true;
		invoke('remote_publish', { snapshot: snap })
			.catch(() => {})
			.finally(() => {
				publishing = false;
				if (!publishAgain) return;
				publishAgain = false;
				publishIfDue();
			});
	}
	function publishIfDue(): void {
		if (!isPlayerPage()) return;
		const snap = buildSnapshot();
		const text = JSON.stringify({ ...snap, position: 0 });
		const t = now();
		let due = !published || text !== published.text;
		if (!due && published) {
			const expected = published.position + (published.playing ? (t - published.at) / 1000 : 0);
			if (Math.abs(snap.position - expected) > DRIFT_S) due = true;
			else if (snap.state === 'playing' && t - published.at >= REPUBLISH_MS) due = true;
		}
		if (!due) return;
		if (publishing) publishAgain = true;
		else publish(snap, text, t);
	}

	// ------------------------------------------------------------ OS overlay

	let lastMeta: string | null = null;
	// The stream title of the station that plays: it belongs to that track object only, so a
	// new track (another station included) starts without one.
	let streamTitle: { track: PlayerState['currentTrack']; title: string } | null = null;
	const streamTitleOf = (s: PlayerState) => (streamTitle && streamTitle.track === s.currentTrack ? streamTitle.title : null);
	/**
	 * Whether a record went out. The overlay takes each for a new item standing at 0 (a track
	 * retagged too): the place has to follow it, or a paused track shows 0 until Play.
	 */
	function sendMetadata(s: PlayerState): boolean {
		const text = JSON.stringify(overlayMetadata(s, streamTitleOf(s)));
		if (text === lastMeta) return false;
		lastMeta = text;
		invoke('media_controls_set_metadata', { meta: JSON.parse(text) }).catch(() => {});
		return true;
	}
	const titles = streamTitleGate();
	function onStreamStatus(payload: unknown): void {
		const url = (payload as { url?: unknown } | null)?.url;
		if (typeof url === 'string') titles.status(player.getState().currentTrack, url);
	}
	/** Only the radio thread sends these, and only for the stream that plays. */
	function onStreamTitle(payload: unknown): void {
		const s = player.getState();
		const title = typeof (payload as { title?: unknown })?.title === 'string' ? (payload as { title: string }).title.trim() : '';
		// One still on its way when a file took the stream's place names nothing that plays.
		if (!s.currentTrack || !/^https?:/i.test(s.currentTrack.path ?? '')) return;
		// Nor does one of the station before, when another took its place.
		if (!titles.accepts(s.currentTrack, s.currentTrack.path)) return;
		streamTitle = title ? { track: s.currentTrack, title } : null;
		if (sendMetadata(s)) void sendPlayback(s);
	}
	let lastPositionUpdate = -Infinity;
	let lastNavigation = '';

	/** Whether Next / Previous would change the track now (the overlay greys its buttons by it). */
	function navigation(): { canGoNext: boolean; canGoPrevious: boolean } {
		const p = playlist.getState();
		const n = p.tracks.length;
		const other = (i: number) => i >= 0 && i !== p.currentIndex && !!p.tracks[i];
		// Shuffle picks at random (and stepping back moves its history): any other track will do.
		const next = p.shuffle ? n > 1 : other(playlist.getNextIndex(p));
		const prev = p.shuffle ? n > 1 : other(playlist.getPrevIndex(p));
		const shown = player.getState().currentTrack;
		const left = p.tracks[p.currentIndex];
		const backToList = !!shown && !!left && pathKey(left.path) !== pathKey(shown.path);
		return { canGoNext: queue.peek() !== null || next, canGoPrevious: backToList || prev };
	}
	/** Where the last report put the track, and when: the clock carries a playing one on from there. */
	let reported: { position: number; at: number; playing: boolean } | null = null;
	/**
	 * A place the clock does not lead to (a seek): the overlay runs its own clock from the
	 * last report, and would show the old place, and announce the seek, up to a second late.
	 */
	function jumped(s: PlayerState): boolean {
		if (!reported) return true;
		const expected = reported.position + (reported.playing ? (now() - reported.at) / 1000 : 0);
		return Math.abs(s.position - expected) > SEEK_JUMP_S;
	}
	const sendPlayback = (s: PlayerState) => {
		const nav = navigation();
		lastNavigation = JSON.stringify(nav);
		reported = { position: s.position || 0, at: now(), playing: s.isPlaying };
		return invoke('media_controls_set_playback', { state: playState(s), positionSeconds: s.position, ...nav }).catch(
			() => {}
		);
	};
	/** The queue or the playlist changed under a playing track: tell the overlay if that moved its buttons. */
	function sendNavigationIfChanged(): void {
		if (!isPlayerPage() || JSON.stringify(navigation()) === lastNavigation) return;
		void sendPlayback(player.getState());
	}

	// ------------------------------------------------------------ remote commands

	/**
	 * The "play_paths" commands, one after the other: each reads its tracks first, and a long
	 * list chosen before a short one would otherwise land after it and replace the later choice.
	 */
	let playPathsChain: Promise<void> = Promise.resolve();
	function playPathsInTurn(paths: string[], mode: string | undefined): Promise<void> {
		const run = playPathsChain.then(() => playPaths(paths, mode));
		playPathsChain = run.catch(() => {});
		return run;
	}

	async function playPaths(paths: string[], mode: string | undefined): Promise<void> {
		const tracks: Track[] = [];
		for (const path of paths) {
			try {
				tracks.push({ ...(await invoke<Track>('get_metadata', { path })), path });
			} catch {
				// unreadable: skipped
			}
		}
		if (tracks.length === 0) return;
		if (mode === 'replace') {
			playlist.clear();
			playlist.addTracks(tracks);
			await transport.playAt(0);
		} else if (mode === 'next') {
			playlist.putAfterCurrent(tracks);
			const s = player.getState();
			if (s.isPlaying || s.isPaused) return;
			// Nothing plays: what starts is what was sent, not the track last stopped, which
			// they now follow.
			const first = pathKey(tracks[0].path);
			const at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === first);
			await (at >= 0 ? transport.playAt(at) : transport.startPlayback());
		} else {
			playlist.addTracks(tracks);
		}
	}

	/**
	 * Play, pause, toggle and stop, one after the other: each goes by the state the one before
	 * left, which the player shows only once the engine answered it. Two taps on a phone or a
	 * media key pressed twice come before that answer, and were both read as the first.
	 */
	const playStateTurns = createTurns();
	// A press of the player's own Play/Pause (or a Stop) still on its way counts as well: read
	// before it, a toggle from here paused a second time instead of resuming.
	const inPlayStateTurn = (run: () => Promise<unknown>): Promise<unknown> =>
		playStateTurns('play-state', async () => {
			await transport.playStateSettled();
			return run();
		});

	/** Play/Pause is the player's own, whichever button or key it came from. */
	function mediaToggle(): Promise<unknown> {
		return inPlayStateTurn(() => transport.togglePlayPause());
	}

	async function onRemoteCommand(c: RemoteCommand | null): Promise<void> {
		if (!c || typeof c.cmd !== 'string') return;
		const p = playlist.getState();
		switch (c.cmd) {
			case 'toggle':
				return void (await mediaToggle());
			case 'play':
				return void (await inPlayStateTurn(async () => {
					const s = player.getState();
					if (s.isPaused) await transport.resumePlayback();
					else if (!s.isPlaying) await transport.playStopped();
				}));
			case 'pause':
				return void (await inPlayStateTurn(async () => {
					if (player.getState().isPlaying) await transport.pausePlayback();
				}));
			case 'next':
				return void (await transport.playNext());
			case 'prev':
				return void (await transport.playPrevious());
			case 'seek': {
				// A place in the track that plays: with none loaded the player (and what paired
				// devices read of it) stood at that place in nothing, and one past the end stood
				// there, hours into a four-minute track, until the engine had moved on.
				const s = player.getState();
				if (!s.currentTrack) return;
				const at = Number(c.position) || 0;
				return transport.seekTo(s.duration > 0 ? Math.min(at, s.duration) : at);
			}
			case 'volume':
				return transport.changeVolume(Number(c.volume));
			case 'shuffle':
				if (Boolean(c.on) !== p.shuffle) playlist.toggleShuffle();
				return;
			case 'repeat':
				for (let i = 0; i < 3 && playlist.getState().repeat !== c.mode; i++) playlist.cycleRepeat();
				return;
			case 'play_index': {
				const i = Number(c.index);
				if (Number.isInteger(i) && i >= 0 && i < p.tracks.length) await transport.playAt(i);
				return;
			}
			case 'play_paths':
				return playPathsInTurn(Array.isArray(c.paths) ? c.paths.map(String) : [], c.mode);
			default:
			// other commands (ratings …) are handled elsewhere
		}
	}

	// ------------------------------------------------------------ follow, mute, pre-queue

	/** The play last sent to the target: each play has a track record of its own, so the same file played again (after a stop, on repeat) is sent again. */
	let castTrack: TrackMetadata | null = null;
	/** The target it went to, as `targetKey` names it (the `device` below likewise). */
	let castDevice: string | null = null;
	/** The play paused because the target did not take it, on that target: choosing it again resumes. */
	let refused: { track: TrackMetadata; device: string } | null = null;
	let savedVolume: number | null = null;
	/**
	 * The track the target was playing when this page took it back: it is not sent there again
	 * (that would start it over), only followed from here.
	 */
	let adopted: { path: string; device: string } | null = null;

	/** The play (its track and its number among the player's plays) a next file was lined up for. */
	let prequeuedFor: { path: string | null; play: number } = { path: null, play: 0 };
	/** The file lined up for it, and whether it was the list's pick (not the queue's). */
	let prequeued: { path: string; fromList: boolean } | null = null;

	function follow(): void {
		const sink = router.currentSink();
		if (targetKey(sink) !== castDevice) {
			castDevice = targetKey(sink);
			castTrack = null;
		}
		if (sink.kind === 'local') return;
		// A track only shown (paused, stopped, not yet started) would sound there while
		// nothing plays here: the target gets it once it plays, from where it is then.
		const { currentTrack: t, isPlaying } = player.getState();
		if (!t || t === castTrack || !isPlaying) return;
		const taken = adopted;
		adopted = null;
		if (taken && taken.device === targetKey(sink) && pathKey(taken.path) === pathKey(t.path)) {
			castTrack = t;
			return;
		}
		castTrack = t;
		refused = null;
		// The track a fade here leaves sounds there no more: the target plays this one in its
		// place, and the engine here is muted for it.
		player.cutFade();
		// Sent as the track begins, it begins there too: a receiver that takes seconds to load
		// it answers with the engine here further on, which is no place the user chose.
		const midTrack = player.getState().position >= CATCH_UP_FROM_S;
		// From here on the engine is muted for the target: nothing sounds until it plays.
		const sentAt = performance.now();
		router
			.castPlay(t.path, t)
			.then(() => {
				// A target chosen mid-track starts the file at its beginning, while the silent
				// local engine, whose end brings the next track, goes on: the target follows it
				// (a live stream has no place to go to).
				const s = player.getState();
				const same = castTrack === t && s.currentTrack === t && targetKey(router.currentSink()) === targetKey(sink);
				if (!same || !midTrack || !(s.duration > 0) || s.position < CATCH_UP_FROM_S) return;
				const playedAt = performance.now();
				router.castSeek(s.position).catch((e) => {
					console.error('cast seek:', e);
					// A renderer that cannot seek plays the track from its start: the engine here
					// goes there too, or its end brings the next track while the target still has
					// that stretch of this one to play.
					const now = player.getState();
					if (castTrack !== t || now.currentTrack !== t || !now.isPlaying || targetKey(router.currentSink()) !== targetKey(sink)) return;
					const there = (performance.now() - playedAt) / 1000;
					// Exactly 0 would start a new play of the track here: the target goes on with this one.
					player.seek(Math.max(Math.min(there, now.duration), 0.001)).catch((err) => console.error('Failed to seek:', err));
				});
			})
			.catch((e) => {
				// Not playing there: choosing the target again, or Play, tries once more. Here the
				// output is muted for the target, so the track would run on unheard, counted as
				// listened to and followed by the next: it waits, paused, where it was sent (a
				// receiver may give up only after a long wait for the track to start).
				if (castTrack === t && castDevice === targetKey(sink)) {
					castTrack = null;
					const s = player.getState();
					if (s.currentTrack === t && s.isPlaying && targetKey(router.currentSink()) === targetKey(sink)) {
						refused = { track: t, device: targetKey(sink) };
						pauseAsOf(sentAt);
						// A receiver that gave up waiting may still start the track later.
						transport.pauseTarget().catch((err) => console.error('cast pause:', err));
					}
				}
				console.error('cast play failed:', e);
				toast.error(translate('{name}: {error}', { name: sink.name, error: translateBackend(String(e)) }));
			});
	}

	/** Where the engine here was at `since`, on the clock the router dates its statuses by. */
	function placeAsOf(since: number): number {
		return player.getState().position - Math.max(0, performance.now() - since) / 1000;
	}

	/**
	 * Pauses the play here as of `since`, when the target went silent: the muted engine ran on
	 * for the statuses it took to see it, and goes back to where the sound stopped, or Play
	 * would go on past what was never heard (and the track here end before the target's).
	 */
	function pauseAsOf(since: number): void {
		const { position } = player.getState();
		// Exactly 0 would start a new play of the track.
		const back = Math.max(placeAsOf(since), 0.001);
		player
			.pause(since)
			.then(() => {
				const s = player.getState();
				if (back > 0 && back < position && s.isPaused && s.position === position) return player.seek(back);
			})
			.catch((err) => console.error('Failed to pause:', err));
	}

	/**
	 * The target went silent mid-track (switched off, gave up on the stream, taken over by
	 * another app). Here the output is muted for it, so the track would run on unheard, to a
	 * full listen, a scrobble and the next track: it waits, paused, and counts what was heard.
	 * Whatever the target plays now is not told to pause. Choosing it again, or Play, sends
	 * the track there once more.
	 */
	function playLost(lost: PlayLost): void {
		const sink = router.currentSink();
		const s = player.getState();
		const t = s.currentTrack;
		if (targetKey(lost.sink) !== targetKey(sink) || !t) return;
		if (castTrack?.path !== t.path || castDevice !== targetKey(sink)) return;
		// Paused or stopped here (a receiver that closed its player after a long pause): a resume
		// would find nothing there to resume, so Play sends the track again, from where it is.
		if (!s.isPlaying) {
			castTrack = null;
			return;
		}
		// Stopped at its end: the end of the track here brings the next one. Stopped where it
		// still had a stretch of the track to play (as it counts the track), it was stopped
		// there, however close to the end: the user stops after this song.
		const length = lost.durationSeconds !== null && lost.durationSeconds > 0 ? lost.durationSeconds : s.duration;
		const short =
			lost.reachedSeconds !== null && length > 0 && lost.reachedSeconds < length - STOPPED_SHORT_S && placeAsOf(lost.since) < s.duration - STOPPED_SHORT_S;
		if (!short && s.duration > 0 && s.position >= s.duration - END_GRACE_S) return;
		castTrack = null;
		refused = { track: t, device: targetKey(sink) };
		unheardOf = lost.reason === 'unreachable' ? { track: t, device: targetKey(sink) } : null;
		pauseAsOf(lost.since);
		const text =
			lost.reason === 'unreachable'
				? '{name} antwortet nicht mehr — die Wiedergabe hier ist angehalten'
				: '{name} spielt den Titel nicht mehr — die Wiedergabe hier ist angehalten';
		toast.error(translate(text, { name: sink.name }));
	}

	/** The play paused here because it was paused on the target's own controls. */
	let pausedThere: TrackMetadata | null = null;
	/** The play paused here because its target stopped answering, on that target. */
	let unheardOf: { track: TrackMetadata; device: string } | null = null;

	/**
	 * Paused with the target's own remote or app: the play here pauses too, or its muted
	 * engine would run on to the track's end, count it as heard and start the next one there.
	 * Resumed there, it goes on here. Nothing goes back to the target: it did it itself.
	 */
	function playTurned(turn: PlayTurn): void {
		const sink = router.currentSink();
		const s = player.getState();
		const t = s.currentTrack;
		const waiting = pausedThere;
		pausedThere = null;
		if (targetKey(turn.sink) !== targetKey(sink) || !t) return;
		if (castTrack?.path !== t.path || castDevice !== targetKey(sink)) return;
		if (turn.state === 'paused' && s.isPlaying) {
			// A device that holds its last moment paused, or goes back to the start as it ends,
			// has finished the track. One paused at a place it tells within the track was paused
			// there, however close to the end: the user stops after this song.
			const at = turn.positionSeconds;
			const atEnd = (length: number | null) => typeof length === 'number' && length > 0 && at !== null && at >= length - HELD_END_S;
			const within =
				at !== null && at > STARTED_OVER_WITHIN_S && !atEnd(s.duration) && !atEnd(turn.durationSeconds) && placeAsOf(turn.since) < s.duration - HELD_END_S;
			if (!within && s.duration > 0 && s.position >= s.duration - END_GRACE_S) return;
			pausedThere = t;
			pauseAsOf(turn.since);
		} else if (turn.state === 'playing' && s.isPaused && waiting === t) {
			player.resume().catch((err) => console.error('Failed to resume:', err));
		}
	}

	/**
	 * Moved on the device itself (its app, its remote): the muted engine here goes to the
	 * same place, or it would end the track before the target does (and the target's end
	 * would read as a lost play) or after it, cutting off the next track's start there.
	 * Nothing goes back to the target: it did it itself. What was heard still counts by the
	 * clock, as after any seek.
	 */
	function playMoved(moved: PlayMoved): void {
		const sink = router.currentSink();
		const s = player.getState();
		const t = s.currentTrack;
		if (targetKey(moved.sink) !== targetKey(sink) || !t) return;
		if (castTrack !== t || castDevice !== targetKey(sink)) return;
		// A live stream has no place to go to (a station's count there starts over as it likes).
		if ((!s.isPlaying && pausedThere !== t) || !(s.duration > 0)) return;
		// A device that goes back to the start as it finishes the track (paused or stopped at
		// 0) has not started it over: the end here brings the next one.
		if (s.position >= s.duration - END_GRACE_S) return;
		// Started over there: the track is played anew, as a restart from here plays it (the
		// player store closes the play before and opens another when it was well under way).
		if (moved.positionSeconds <= STARTED_OVER_WITHIN_S && moved.positionSeconds < s.position) {
			player.seek(0).catch((err) => console.error('Failed to seek:', err));
			return;
		}
		const on = moved.playing && s.isPlaying ? Math.max(0, performance.now() - moved.since) / 1000 : 0;
		const to = Math.min(moved.positionSeconds + on, s.duration);
		// Exactly 0 would start a new play of the track here: the device went on with this one.
		player.seek(Math.max(to, 0.001)).catch((err) => console.error('Failed to seek:', err));
	}

	/**
	 * Where the target plays, against the engine here. A receiver starts each track a moment
	 * after the engine (it loads it first) and plays that far behind it: the engine's end
	 * brought the next track, which cut off the last seconds of the song there; one ahead
	 * ends in a silence while the engine plays on. The muted engine goes to where the target
	 * is, and the two end the track together. Nothing goes back to the target, and the play
	 * goes on: what was heard counts by the clock, as after any seek.
	 */
	function playPlaced(placed: PlayPlaced): void {
		const sink = router.currentSink();
		const s = player.getState();
		const t = s.currentTrack;
		const away = unheardOf;
		unheardOf = null;
		if (targetKey(placed.sink) !== targetKey(sink) || !t) return;
		// Back from a moment off the network (a Wi-Fi hiccup), still playing the track from its
		// buffer: the play here goes on with it, as it went on there.
		if (away && away.track === t && away.device === targetKey(sink) && castTrack === null && s.isPaused) {
			castTrack = t;
			refused = null;
			const there = placed.positionSeconds + Math.max(0, performance.now() - placed.since) / 1000;
			player
				.resume()
				.then(() => {
					const now = player.getState();
					if (now.currentTrack === t && now.isPlaying && now.duration > 0) return player.seek(Math.max(Math.min(there, now.duration), 0.001));
				})
				.catch((err) => console.error('Failed to resume:', err));
			return;
		}
		if (castTrack !== t || castDevice !== targetKey(sink) || !s.isPlaying || !(s.duration > 0)) return;
		const there = placed.positionSeconds + Math.max(0, performance.now() - placed.since) / 1000;
		const apart = Math.abs(there - s.position);
		if (apart <= APART_S || apart > ALIGN_WITHIN_S) return;
		// Exactly 0 would start a new play of the track here.
		player.seek(Math.max(Math.min(there, s.duration), 0.001)).catch((err) => console.error('Failed to seek:', err));
	}

	/**
	 * The engine here paused by itself (its output gone and not to be opened again) while the
	 * target plays: the page shows the pause and the play counts no more listening, while the
	 * target would play on, unheard of here, to a silent end with nothing after it. The
	 * target holds too, and Play goes on on both. A pause asked from here, or told by the
	 * target, shows before the engine's word of it, which then changes nothing.
	 */
	function enginePaused(): void {
		const before = player.getState();
		const t = before.currentTrack;
		if (!before.isPlaying || !t || castTrack !== t) return;
		const playsAt = player.playsBegun();
		// After the player store has taken the engine's word (it drops one of a play before).
		setTimeout(() => {
			const sink = router.currentSink();
			const s = player.getState();
			if (sink.kind === 'local' || castDevice !== targetKey(sink) || castTrack !== t) return;
			if (s.currentTrack !== t || !s.isPaused || player.playsBegun() !== playsAt) return;
			transport.pauseTarget().catch((e) => console.error('cast pause:', e));
		}, 0);
	}

	/**
	 * The same when the engine here could not go on for want of an output (a Play while it is
	 * still gone): the play has ended here and the list stops, so the target stops too. A file
	 * the engine cannot read is passed over instead, and the next track takes the target.
	 */
	function engineFailed(payload: unknown): void {
		const message = String((payload as { message?: unknown } | null)?.message ?? '');
		const s = player.getState();
		const sink = router.currentSink();
		if (!isOutputFailure(message) || !s.currentTrack || s.currentTrack !== castTrack || s.isPlaying || s.isPaused) return;
		if (sink.kind === 'local' || castDevice !== targetKey(sink)) return;
		castTrack = null;
		router.castStop().catch((e) => console.error('cast stop:', e));
	}

	/** The player shows and steps this volume while a target tells none: it is kept with the router. */
	function keepVolume(volume: number | null): void {
		savedVolume = volume;
		router.keepLocalVolume(volume);
	}

	function muteForTarget(remote: boolean): void {
		if (remote && savedVolume === null) {
			keepVolume(player.getState().volume);
			void player.setVolume(0);
			keepLiveOutput();
		} else if (!remote && savedVolume !== null) {
			const v = savedVolume;
			keepVolume(null);
			adopted = null;
			dropLiveOutput();
			// On the engine itself: this page may have become a follower, which is why it let go.
			void player.setVolume(v, { engine: true });
		}
	}

	/** The target that plays, for the page after this one. */
	function keepLiveOutput(): void {
		const sink = router.currentSink();
		if (sink.kind === 'local' || savedVolume === null) return;
		safeSetItem(LIVE_OUTPUT_KEY, JSON.stringify({ sink, volume: savedVolume } satisfies LiveOutput));
	}

	/**
	 * The page before this one left a target playing, and the engine beside it muted: the
	 * target becomes this page's again, and its status polls tell whether it still plays.
	 * Only while the engine is still muted: a program started since has its own volume and
	 * plays here, as every start does.
	 */
	let adopting = false;
	async function adoptLiveOutput(): Promise<void> {
		if (adopting || !isPlayerPage() || router.currentSink().kind !== 'local' || savedVolume !== null) return;
		const live = readLiveOutput();
		if (!live) return;
		adopting = true;
		try {
			let engine: { volume?: unknown; is_playing?: unknown; current_track?: { path?: unknown } | null } | null = null;
			try {
				engine = await invoke('get_player_state');
			} catch (e) {
				console.error('Failed to read the player state:', e);
				return;
			}
			if (!isPlayerPage() || router.currentSink().kind !== 'local' || savedVolume !== null) return;
			if (engine?.volume !== 0) {
				dropLiveOutput();
				return;
			}
			keepVolume(live.volume);
			const path = typeof engine.current_track?.path === 'string' ? engine.current_track.path : '';
			const shown = player.getState().currentTrack;
			adopted = null;
			if (path && shown && pathKey(shown.path) === pathKey(path)) {
				castTrack = shown;
				castDevice = targetKey(live.sink);
			} else if (path) adopted = { path, device: targetKey(live.sink) };
			void player.setVolume(0);
			router.takeBack(live.sink, engine.is_playing === true ? 'playing' : 'paused');
			// The engine paused or stopped while no page was there (the sleep timer ran out in
			// a reload, with the tab closed): no one told the target, which would play on under
			// a page that shows the pause. Play goes on there again.
			if (engine.is_playing !== true) {
				const hold = path ? router.castPause() : router.castStop();
				hold.catch((e) => console.error('cast pause:', e));
			}
		} finally {
			adopting = false;
		}
	}

	function prequeue(): void {
		const path = player.getState().currentTrack?.path ?? null;
		// The engine lets go of the file lined up next when it starts a play, of the same track
		// too (played again after a stop, or from its start while paused): that play needs one
		// of its own, or the next track follows with a gap and no crossfade.
		const play = player.playsBegun();
		if (path === prequeuedFor.path && play === prequeuedFor.play) return lineUp(false);
		prequeuedFor = { path, play };
		prequeued = null;
		// Once the change is through: a file the engine moved on to by itself shows as playing a
		// moment before the list follows it, and the list's next from where it stood then was
		// that very file (under shuffle a pick from a history without it, which was kept): the
		// track played twice.
		const from = stops;
		queueMicrotask(() => {
			if (stops === from) lineUp(true);
		});
	}

	function lineUp(begun: boolean): void {
		const s = player.getState();
		const path = s.currentTrack?.path ?? null;
		// Paused too: the engine holds the file lined up, and plays on into it (under a
		// crossfade at once, that near the end) before it hears of a change made meanwhile.
		if (!path || !(s.isPlaying || s.isPaused)) return;
		const head = queue.peek();
		let next: string | undefined = head?.path;
		if (!next) {
			// Under shuffle the list draws its pick anew each time it is asked: one it gave
			// before is as good as another, unless the user put a track next or took that one
			// out of the list.
			const list = playlist.getState();
			const stands = (p: string) => list.tracks.some((t) => pathKey(t.path) === pathKey(p));
			if (prequeued?.fromList && list.shuffle && list.repeat !== 'one' && playlist.putNextIndex(list) < 0 && stands(prequeued.path))
				return;
			const i = playlist.getNextIndex(list, path);
			next = i >= 0 ? list.tracks[i]?.path : undefined;
		}
		// The queue or the list changed since a file was lined up ("Als Nächstes", a track
		// taken out or moved): the engine takes the new one in its place, so the track that
		// follows is the one shown next, not one cut off a moment after it began. The playing
		// file itself (repeat one, a list of one with repeat all) and the playing track queued
		// again (a play of its own) are lined up as any other: left out, each loop came after a
		// gap through the track's end, and the file lined up before began and was cut off. As a
		// play begins, a queue head of its path is the entry that play is taking out.
		if (!next) {
			// Nothing follows any more (the next track taken out, the list at its end): the engine
			// lets go of the file lined up. Kept, it followed, and the page could only cut it off
			// again, under a crossfade with the last seconds of the track before.
			if (prequeued) {
				prequeued = null;
				void player.queueNextTrack('');
			}
			return;
		}
		if ((next === path && head && begun) || next === prequeued?.path) return;
		prequeued = { path: next, fromList: !head };
		void player.queueNextTrack(next);
	}

	/**
	 * The back end already gave the OS's volume to the local engine; while a network target
	 * plays, the local output is silenced again first: the target takes its time to answer
	 * (a renderer out of reach, until its time-out), and all that while the speakers here
	 * played along with it.
	 */
	async function volumeFromOs(volume: number): Promise<void> {
		if (savedVolume !== null) await player.setVolume(0);
		await transport.changeVolume(volume);
	}

	/**
	 * The bridge is back after a loss: a restarted program knows neither the overlay's track
	 * nor the snapshot, nor that its engine is muted for a target, and nothing here changed
	 * to send them again (a paused track, the same list), so all of it goes out anew.
	 */
	function retell(): void {
		lastMeta = null;
		lastNavigation = '';
		published = null;
		if (!isPlayerPage()) return;
		// Its engine starts at its own volume: it would sound here beside the target.
		if (savedVolume !== null) void player.setVolume(0);
		const s = player.getState();
		sendMetadata(s);
		void sendPlayback(s);
		publishIfDue();
	}

	// ------------------------------------------------------------ life

	async function start(): Promise<void> {
		stop();
		const mine: (() => void)[] = [];
		stops = mine;
		const media: [string, (payload: unknown) => unknown][] = [
			['media-controls:play', () => onRemoteCommand({ cmd: 'play' })],
			['media-controls:pause', () => onRemoteCommand({ cmd: 'pause' })],
			['media-controls:toggle', () => mediaToggle()],
			['media-controls:stop', () => inPlayStateTurn(() => transport.stopPlayback())],
			['media-controls:next', () => transport.playNext()],
			['media-controls:previous', () => transport.playPrevious()],
			['media-controls:set-position', (p) => transport.seekTo(Number(p) || 0)],
			['media-controls:seek-by', (p) => transport.seekTo(Math.max(0, player.getState().position + (Number(p) || 0)))],
			['media-controls:set-volume', (p) => volumeFromOs(Number(p))],
			['player:paused', () => enginePaused()],
			['player:play-failed', (p) => engineFailed(p)],
			['radio:icy-metadata', (p) => onStreamTitle(p)],
			['radio:status', (p) => onStreamStatus(p)],
			['remote:command', (p) => onRemoteCommand(p as RemoteCommand)]
		];
		let prev: PlayerState | null = null;
		let seenReconnects: number | null = null;
		mine.push(
			connection.subscribe((c) => {
				if (!c.connected || c.reconnects === seenReconnects) return;
				const first = seenReconnects === null;
				seenReconnects = c.reconnects;
				if (!first) retell();
			}),
			player.subscribe((s) => {
				// Only the playing page speaks for the player (another tab follows it).
				if (!isPlayerPage()) return;
				const first = prev === null;
				const before = prev;
				prev = s;
				const told = (first || before!.currentTrack !== s.currentTrack) && sendMetadata(s);
				if (told || first || before!.isPlaying !== s.isPlaying || before!.isPaused !== s.isPaused) void sendPlayback(s);
				// Only a playing track's steady place is thinned out: the next report comes within a
				// second. A paused one moves only by a seek, and no report follows one held back.
				else if (
					before!.position !== s.position &&
					(!s.isPlaying || jumped(s) || now() - lastPositionUpdate >= POSITION_UPDATE_MS)
				) {
					lastPositionUpdate = now();
					void sendPlayback(s);
				}
				if (first || before!.currentTrack !== s.currentTrack || before!.isPlaying !== s.isPlaying) follow();
				prequeue();
				publishIfDue();
			}),
			playlist.subscribe(() => {
				// What follows changes with the list too (a track taken out, shuffle or repeat),
				// also while paused, when no positions come. Once the change is through: a play
				// marks its track current before the player shows it, and lined up from there
				// and again as it shows, the same file went to the engine twice.
				if (isPlayerPage()) queueMicrotask(() => stops === mine && prequeue());
				publishIfDue();
				sendNavigationIfChanged();
			}),
			ratingChanged.subscribe((r) => {
				ratingCache = null;
				heardRating(r);
				publishIfDue();
			}),
			queue.subscribe(() => {
				if (isPlayerPage()) prequeue();
				sendNavigationIfChanged();
			}),
			router.activeSink.subscribe((sink) => {
				// The target that did not take the track chosen again: it gets the play that
				// waited for it, which goes on here (silently) from where it paused.
				const waiting = refused;
				refused = null;
				const s = player.getState();
				if (waiting && targetKey(sink) === waiting.device && s.isPaused && s.currentTrack === waiting.track) {
					transport.resumePlayback().catch((err) => console.error('Failed to resume:', err));
					return;
				}
				keepLiveOutput();
				follow();
			}),
			router.remoteStatus.subscribe(() => publishIfDue()),
			router.onPlayLost(playLost),
			router.onPlayTurn(playTurned),
			router.onPlayMoved(playMoved),
			router.onPlayPlaced(playPlaced),
			router.isRemoteSink.subscribe((remote) => muteForTarget(remote)),
			// Another page took the player over and plays on this computer, as every page
			// starts: the target this page chose stops, and the engine gets its volume back.
			playerRole.subscribe((role) => {
				if (role === 'follower') router.resetToLocal();
			}),
			derived([playerRole, playerRoleSettled], ([role, settled]) => settled && role === 'player').subscribe((plays) => {
				if (plays) void adoptLiveOutput();
			})
		);
		const stopsOfEvents: UnlistenFn[] = await Promise.all(
			media.map(([event, run]) =>
				listen(event, (e) => {
					if (!isPlayerPage()) return;
					Promise.resolve()
						.then(() => run(e.payload))
						.catch((err) => console.error(`${event} failed:`, err));
				})
			)
		);
		if (stops !== mine) stopsOfEvents.forEach((s) => s());
		else mine.push(...stopsOfEvents);
	}

	function stop(): void {
		for (const s of stops) s();
		stops = [];
	}

	return { start, stop, buildSnapshot };
}

export type MediaBridge = ReturnType<typeof createMediaBridge>;
