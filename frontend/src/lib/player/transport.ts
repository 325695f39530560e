// The front end's transport actions, in one place: every button, shortcut, media key, tray
// item and remote command ends here. Each action goes to the player store, is mirrored to
// the network target while one is active, and is recorded as a playback event.
import { get } from 'svelte/store';
import { invoke } from '$lib/shared/ipc';
import { createTurns } from '$lib/shared/inTurn';
import { outputRouter as defaultRouter, targetKey, type OutputRouter } from '$lib/player/outputRouter';
import { isSignInRefused, isUnreadableFile, playErrorText, playerStore as defaultPlayer, type PlayerStore } from '$lib/player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistState, type PlaylistStore } from '$lib/playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '$lib/queue/queueStore';
import { fileName, pathKey, type TrackMetadata } from '$lib/shared/track';
import { errorText } from '$lib/shared/ipc';
import { translate, translateBackend } from '$lib/shared/i18n';
import { toast } from '$lib/shared/toast';
import { isWebStream } from '$lib/player/waveform';

/** Past this many seconds into a track, Back starts it again instead of going to the one before. */
export const RESTART_AFTER_S = 3;

/** Failing tracks skipped in a row by the next button before playback stops. */
const MAX_SKIP_ATTEMPTS = 5;

/** The start of the engine's answer for a file that is gone; the path follows. */
const MISSING_FILE = 'Datei nicht gefunden: ';

/**
 * Says so when `e` is the refusal of the file `path` itself, one that is gone or that holds
 * nothing the readers can play (or may not be read): the list passes over it, as over a
 * file the engine fails to decode. A server that refused the sign-in is said too, but its
 * next track would be refused alike: 'signin' stops where the track was. Answers what it
 * was; null for any other failure, which another file would meet as well (the output).
 */
export function announcedRefusal(e: unknown, path: string): 'gone' | 'unreadable' | 'signin' | null {
	const text = errorText(e);
	if (isSignInRefused(text)) {
		toast.error(translateBackend(text));
		return 'signin';
	}
	if (text.startsWith(MISSING_FILE)) {
		toast.error(text);
		return 'gone';
	}
	if (!isUnreadableFile(text)) return null;
	toast.error(translate('Track konnte nicht abgespielt werden: {file} — {message}', { file: fileName(path), message: playErrorText(text) }));
	return 'unreadable';
}

export interface TransportDeps {
	player?: PlayerStore;
	playlist?: PlaylistStore;
	queue?: QueueStore;
	router?: OutputRouter;
}

export function createTransportController(deps: TransportDeps = {}) {
	const player = deps.player ?? defaultPlayer;
	const playlist = deps.playlist ?? defaultPlaylist;
	const queue = deps.queue ?? defaultQueue;
	const router = deps.router ?? defaultRouter;

	/** Mirrors an action to the network target; its failure never holds up the local action. */
	function mirror(label: string, call: () => Promise<void>): void {
		if (!get(router.isRemoteSink)) return;
		call().catch((e) => console.error(`cast ${label}:`, e));
	}

	function recordPlaybackEvent(eventType: string, valueBefore?: number | null, valueAfter?: number | null): void {
		const { currentTrack, position } = player.getState();
		if (!currentTrack) return;
		const event = { path: currentTrack.path, eventType, trackPosition: position, valueBefore: valueBefore ?? null, valueAfter: valueAfter ?? null };
		player.recordPlaybackEvent(event);
	}

	/**
	 * Where the newest play this controller asked of the engine leads the list, until the
	 * engine answered it: a track of the list (its path), or nowhere (null: a queued track
	 * plays outside the list). A click meanwhile goes on from there, not from the track
	 * shown, or a second Next would ask for the same track again. `onward`: Next chose it, so
	 * the track before it is the one being left.
	 */
	let heading: { path: string | null; onward: boolean } | null = null;

	async function headFor(path: string | null, onward: boolean, play: () => Promise<unknown>): Promise<void> {
		const mine = { path, onward };
		heading = mine;
		try {
			await play();
		} finally {
			if (heading === mine) heading = null;
		}
	}

	/** The list as the next click sees it: its current track is the one a play on its way leads to. */
	function listState(): PlaylistState {
		const s = playlist.getState();
		if (heading?.path == null) return s;
		const at = s.tracks.findIndex((t) => t.path === heading!.path);
		return at >= 0 ? { ...s, currentIndex: at } : s;
	}

	/** The track that sounds (one on its way, else the one shown), which Next under shuffle does not pick again. */
	const soundingPath = (): string | null => (heading ? heading.path : (player.getState().currentTrack?.path ?? null));

	// While a play is on its way the engine is about to play that file: a seek to the start
	// would restart it, not the track shown.
	const isShownAndPlaying = (path: string) => {
		const { currentTrack, isPlaying } = player.getState();
		return heading === null && isPlaying && currentTrack !== null && pathKey(currentTrack.path) === pathKey(path);
	};

	/**
	 * Whether Back at `position` (the one shown) starts the playing track again: past 3 s into
	 * it, when it has a start (a live stream has none) and is not on its way out (the position
	 * shown is then the leaving track's; the track on its way is at its start), nor on its way
	 * back to its start on a network target.
	 */
	function backRestarts(position: number): boolean {
		const t = player.getState().currentTrack;
		return position > RESTART_AFTER_S && heading === null && startingOver === 0 && !(t && isWebStream(t.path));
	}

	/**
	 * The newest pause, resume or stop asked of the engine and not yet answered: until then
	 * the player shows the state before it, and Play/Pause read by that would repeat it.
	 */
	let changing: Promise<void> | null = null;

	/** Resolves once no pause, resume or stop asked of the engine is unanswered. */
	async function playStateSettled(): Promise<void> {
		while (changing) await changing.catch(() => {});
	}

	function changePlayState(run: () => Promise<void>): Promise<void> {
		const mine: Promise<void> = run().finally(() => {
			if (changing === mine) changing = null;
		});
		changing = mine;
		return mine;
	}

	async function pausePlayback(): Promise<void> {
		mirror('pause', router.castPause);
		recordPlaybackEvent('pause', 0, 0);
		await changePlayState(() => player.pause());
	}

	/** The engine paused by itself (the sleep timer's end, its output gone): a target that plays follows it. */
	async function pauseTarget(): Promise<void> {
		mirror('pause', router.castPause);
	}

	async function resumePlayback(): Promise<void> {
		mirror('resume', router.castResume);
		recordPlaybackEvent('resume', 0, 0);
		await changePlayState(() => player.resume());
	}

	async function stopPlayback(): Promise<void> {
		mirror('stop', router.castStop);
		recordPlaybackEvent('stop', 0, 0);
		await changePlayState(() => player.stop());
	}

	/**
	 * Seeks on their way to the network target, the newest of them, and where the target plays
	 * meanwhile: where it was before them, or the last place it took since. A refused seek
	 * moves nothing there, however many the user gave in a row.
	 */
	let seeksOut = 0;
	let newestSeek = 0;
	let newestRefused = false;
	let heard = { path: '', sink: '', position: 0, at: 0, playing: false };

	/**
	 * Returns to the start on their way to the network target. Until it has taken one the
	 * track is at its start as the user sees it: Back pressed again goes to the track before.
	 */
	let startingOver = 0;

	/**
	 * Every seek of the user (seek bar, arrow keys, wheel, media keys, remote commands) comes
	 * here. A network target that refuses the last one plays on from where it was: the muted
	 * engine goes back there, or the two end the track apart (the engine's end bringing the
	 * next track while the target still plays this one, or the target falling silent while
	 * the engine runs on).
	 *
	 * A return to the start ends the play here and opens a new one (the player's restart):
	 * with a target it waits until the target has gone there. Refused, the target plays on
	 * with the listening under way, and so does the engine, which has not moved.
	 */
	async function seekTo(seconds: number, immediate = false): Promise<void> {
		const remote = get(router.isRemoteSink);
		const mine = remote ? ++newestSeek : 0;
		const s = player.getState();
		const startOver = remote && seconds === 0 && !immediate;
		const sink = targetKey(router.currentSink());
		if (remote && seeksOut++ === 0)
			heard = { path: s.currentTrack?.path ?? '', sink, position: s.position, at: performance.now(), playing: s.isPlaying };
		if (!startOver) {
			try {
				if (immediate) player.seekImmediate(seconds);
				else await player.seek(seconds);
			} catch (e) {
				if (remote) seeksOut--;
				throw e;
			}
		}
		if (!remote) return;
		let taken = false;
		if (startOver) startingOver++;
		const cast = router
			.castSeek(seconds)
			.then(
				() => {
					taken = true;
					heard = { ...heard, position: seconds, at: performance.now(), playing: player.getState().isPlaying };
					if (mine === newestSeek) newestRefused = false;
				},
				(e) => {
					console.error('cast seek:', e);
					if (mine === newestSeek) newestRefused = true;
				}
			)
			.finally(() => {
				if (startOver) startingOver--;
				if (--seeksOut === 0 && newestRefused) alignWithTarget();
			});
		if (!startOver) return;
		await cast;
		// A newer seek, another track or another target since: the engine is where that put it.
		const was = s.currentTrack;
		const now = player.getState().currentTrack;
		if (!taken || mine !== newestSeek || heading !== null || !was || !now || pathKey(now.path) !== pathKey(was.path)) return;
		if (targetKey(router.currentSink()) !== sink) return;
		await player.seek(0);
	}

	/** The engine goes to where the target plays, as `heard` tells it, while both still have that track. */
	function alignWithTarget(): void {
		newestRefused = false;
		const now = player.getState();
		if (!now.currentTrack || pathKey(now.currentTrack.path) !== pathKey(heard.path) || !(now.duration > 0)) return;
		if (targetKey(router.currentSink()) !== heard.sink) return;
		const on = heard.playing && now.isPlaying ? (performance.now() - heard.at) / 1000 : 0;
		// Exactly 0 would start a new play of the track here: the target goes on with this one.
		player.seek(Math.max(Math.min(heard.position + on, now.duration), 0.001)).catch((err) => console.error('Failed to seek:', err));
	}

	/**
	 * The volume that is heard, the one `changeVolume` acts on: the network target's while one
	 * plays (the engine's own is muted then; for a target that tells none and was set none the
	 * one this computer played at before, as the player shows it), else the player's.
	 */
	function currentVolume(): number {
		return router.shownVolume() ?? player.getState().volume;
	}

	/**
	 * Whether `currentVolume` is what is heard: a network target that reports no volume and
	 * was set none plays at one of its own, while the engine's 0 is only its mute.
	 */
	function volumeKnown(): boolean {
		return !get(router.isRemoteSink) || router.targetVolume() !== null;
	}

	/**
	 * Runs `step` with the volume that is heard, for a change that goes on from it (a volume
	 * key, the wheel, mute): at once, or for a network target chosen a moment ago once it has
	 * told its own. Steps given meanwhile run in their order, each from where the one before went.
	 */
	function withVolume(step: (volume: number) => unknown): Promise<void> {
		const asked = router.volumeAsked();
		if (!asked) return Promise.resolve(step(currentVolume())).then(() => {});
		return asked.then(() => step(currentVolume())).then(() => {});
	}

	async function changeVolume(volume: number): Promise<void> {
		if (get(router.isRemoteSink)) {
			await router.castSetVolume(volume).catch((e) => console.error('cast volume:', e));
			return;
		}
		await player.setVolume(volume);
	}

	/** The playlist's next index after `index`, as if it were current; -1 at the end. */
	const nextAfter = (index: number) => playlist.getNextIndex({ ...playlist.getState(), currentIndex: index });

	/**
	 * Marks the list's track `path` current where it stands once the engine took it: the list
	 * may have changed while it did. A track taken out meanwhile leaves none marked.
	 */
	const markCurrent = (path: string) => playlist.setCurrentIndex(playlist.getState().tracks.findIndex((t) => t.path === path));

	const playListed = (path: string, onward: boolean) => {
		playlist.startingTrack(path);
		return headFor(path, onward, () => player.playTrack(path, { onAccepted: () => markCurrent(path) }));
	};

	/**
	 * Plays the playlist track at `index`, which becomes current once the engine took it. A
	 * file that is gone or unreadable is named and leaves the playing track as it is; when
	 * nothing sounds, the list goes on past it (a few in a row at most). Any other failed
	 * start goes to the caller.
	 */
	const playAt = (index: number): Promise<void> => playFrom(index, 0, false);

	async function playFrom(index: number, passed: number, onward: boolean): Promise<void> {
		const { tracks } = playlist.getState();
		const track = tracks[index];
		if (!track) {
			console.warn('[transport] playAt: no track at index', index, tracks.length);
			return;
		}
		if (isShownAndPlaying(track.path)) {
			// A restart: the player closes this listening and opens a new one; a network
			// target starts the track over too. The row chosen is where the list goes on from:
			// the track may be playing from the queue, outside the list.
			if (playlist.getState().currentIndex !== index) playlist.setCurrentIndex(index);
			await seekTo(0);
			return;
		}
		try {
			await playListed(track.path, onward);
		} catch (e) {
			const refusal = announcedRefusal(e, track.path);
			if (!refusal) throw e;
			if (refusal === 'signin' || player.getState().isPlaying || passed + 1 >= MAX_SKIP_ATTEMPTS) return;
			const next = nextAfter(index);
			if (next !== -1 && next !== index) await playFrom(next, passed + 1, onward);
		}
	}

	async function startPlayback(): Promise<boolean> {
		const { tracks, currentIndex } = playlist.getState();
		if (tracks.length === 0) return false;
		// A chosen track still starting is the start: the list's mark, not yet on it, would
		// overtake it with the track before.
		if (heading !== null) return true;
		// A track stopped while it played outside the list (from the queue) is the one shown:
		// Play starts it again, not the list's track before it. A station is the list's to
		// follow, as ever.
		const shown = player.getState().currentTrack;
		const listed = tracks[currentIndex];
		if (shown && !isWebStream(shown.path) && listed && pathKey(listed.path) !== pathKey(shown.path)) {
			await headFor(null, false, () => player.playTrack(shown.path));
			return true;
		}
		await playAt(currentIndex >= 0 && currentIndex < tracks.length ? currentIndex : 0);
		return true;
	}

	/**
	 * Play/Pause presses, one after the other: each goes by the state the one before left,
	 * which the player shows only once the engine answered it. Pressed twice quickly, both
	 * were read as the first, and a second pause went out instead of a resume.
	 */
	const toggleTurns = createTurns();

	function togglePlayPause(): Promise<void> {
		return toggleTurns('toggle', toggleNow);
	}

	async function toggleNow(): Promise<void> {
		// A pause, resume or stop from elsewhere (Stop, a media key) still on its way: read by
		// the state before it, Play right after Stop was a pause of the track being stopped,
		// and the player showed it paused with nothing loaded.
		await playStateSettled();
		const { isPlaying, isPaused, currentTrack } = player.getState();
		if (isPlaying) return pausePlayback();
		if (isPaused && currentTrack) return resumePlayback();
		return playStopped();
	}

	/**
	 * Play while nothing plays or is paused, from any button or key: the list's track, or with
	 * an empty list the track or station stopped last (played from the library or the radio).
	 */
	async function playStopped(): Promise<void> {
		if (await startPlayback()) return;
		const { currentTrack } = player.getState();
		if (!currentTrack) return;
		// A stopped station is tuned in again as a station: as a file it would lose its name
		// and count as a play of a track.
		if (isWebStream(currentTrack.path)) await player.playRadioStream(currentTrack.path, currentTrack.title ?? '');
		else await player.playTrack(currentTrack.path);
	}

	/**
	 * The playlist index a queued track moves the list to: its own next track's, when the
	 * queued track is that one (else it would come again right after); -1 when the list stays.
	 */
	function listPlaceOfQueued(path: string): number {
		const s = listState();
		if (s.shuffle) return -1;
		const next = playlist.getNextIndex(s);
		return next >= 0 && s.tracks[next]?.path === path ? next : -1;
	}

	/**
	 * How a queued track's play moves the list once the engine took it: to that track when it
	 * is the list's next, which would else come again right after it. Null when the list stays.
	 */
	function queuedListMark(path: string): (() => void) | null {
		return listPlaceOfQueued(path) >= 0 ? () => markCurrent(path) : null;
	}

	/**
	 * The queue's first track, taken out and played; false when the queue is empty. A queued
	 * file that is gone or unreadable is named and passed over as the playlist's are: when
	 * nothing sounds, the next entry follows (and the playlist once the queue is through), a
	 * few in a row at most.
	 */
	async function playQueueHead(passed = 0): Promise<boolean> {
		if (!queue.peek()) return false;
		const head = queue.dequeue();
		if (!head) return false;
		const mark = queuedListMark(head.path);
		try {
			await headFor(mark ? head.path : null, true, () => player.playTrack(head.path, mark ? { onAccepted: mark } : {}));
		} catch (e) {
			const refusal = announcedRefusal(e, head.path);
			if (!refusal) throw e;
			if (refusal === 'signin' || player.getState().isPlaying || passed + 1 >= MAX_SKIP_ATTEMPTS) return true;
			return playQueueHead(passed + 1);
		}
		return true;
	}

	/**
	 * Whether Next starts the playing track over instead of playing another: with nothing
	 * queued, the list's next track is the one playing (repeat-one, a list of one on repeat).
	 */
	function nextRestarts(): boolean {
		if (queue.peek()) return false;
		const next = playlist.getState().tracks[playlist.getNextIndex(listState(), soundingPath())];
		return next !== undefined && isShownAndPlaying(next.path);
	}

	/** The next button: skips over tracks that do not start, then gives up. */
	async function skipToNext(): Promise<void> {
		recordPlaybackEvent('next_track', 0, 0);
		if (nextRestarts()) {
			await seekTo(0);
			return;
		}
		if (await playQueueHead()) return;
		let index = playlist.getNextIndex(listState(), soundingPath());
		for (let attempt = 0; attempt < MAX_SKIP_ATTEMPTS && index !== -1; attempt++) {
			const track = playlist.getState().tracks[index];
			if (!track) break;
			try {
				await playListed(track.path, true);
				return;
			} catch (e) {
				const refusal = announcedRefusal(e, track.path);
				if (refusal === 'signin') return;
				if (refusal !== 'gone') console.error(`Failed to play track ${index}, skipping:`, e);
			}
			index = nextAfter(index);
		}
		await stopPlayback();
	}

	async function playNext(): Promise<boolean> {
		if (await playQueueHead()) return true;
		const index = playlist.getNextIndex(listState(), soundingPath());
		if (index === -1 || !playlist.getState().tracks[index]) return false;
		await playFrom(index, 0, true);
		return true;
	}

	/**
	 * The engine moved on by itself to `track`: the queue's first track leaves the queue, or
	 * the playlist's track becomes current. A queued track plays outside the playlist, as Next
	 * plays it, also when the playlist holds it further on: the list goes on from where it was.
	 */
	function followGaplessAdvance(track: TrackMetadata): void {
		if (queue.peek()?.path === track.path) {
			const at = listPlaceOfQueued(track.path);
			queue.dequeue();
			if (at >= 0) playlist.setCurrentIndex(at);
			return;
		}
		const at = playlist.getState().tracks.findIndex((t) => t.path === track.path);
		if (at >= 0) playlist.setCurrentIndex(at);
	}

	async function playPrevious(): Promise<boolean> {
		// Next's track still on its way: the track before it is the one it leaves, the list's
		// current one (under shuffle the history does not hold the new track yet).
		const left = playlist.getState().tracks[playlist.getState().currentIndex];
		if (heading?.onward && left) {
			await playAt(playlist.getState().currentIndex);
			return true;
		}
		// A queued track plays outside the playlist: the track before it is the playlist's current one.
		const s = listState();
		const { tracks, currentIndex } = s;
		const shown = heading ? heading.path : (player.getState().currentTrack?.path ?? null);
		const listed = tracks[currentIndex];
		if (listed && (heading || shown) && (shown === null || pathKey(listed.path) !== pathKey(shown))) {
			await playAt(currentIndex);
			return true;
		}
		const index = playlist.getPrevIndex(s);
		if (index === -1 || !playlist.getState().tracks[index]) return false;
		await playAt(index);
		return true;
	}

	return {
		togglePlayPause,
		pausePlayback,
		resumePlayback,
		stopPlayback,
		seekTo,
		changeVolume,
		currentVolume,
		withVolume,
		volumeKnown,
		pauseTarget,
		skipToNext,
		playNext,
		playPrevious,
		followGaplessAdvance,
		/** A play asked of the engine has not been answered yet: the track shown is on its way out. */
		playOnItsWay: (): boolean => heading !== null,
		playStateSettled,
		backRestarts,
		queuedListMark,
		playAt,
		startPlayback,
		playStopped,
		recordPlaybackEvent
	};
}

export type TransportController = ReturnType<typeof createTransportController>;
export const transport = createTransportController();
