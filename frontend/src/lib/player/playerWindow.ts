// The player window's behaviour, apart from its markup: what it loads for the current
// track, the rating, the transport buttons, the seek, volume and balance bursts, and the
// actions the touch layout shares with the desktop one (`PlayerControls`).
//
// Every answer for a track is applied only while that track is still current: the user
// may have moved on by the time it arrives.
import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { newestOnly } from '$lib/shared/newest';
import { invokeInTurn } from '$lib/shared/inTurn';
import { broadcastRating, errorText, invoke, onBridgeReturn, onRatingChange, statsEpoch } from '$lib/shared/ipc';
import { isPlayerPage } from '$lib/frame/playerRole';
import { outputRouter as defaultRouter, type OutputRouter } from '$lib/player/outputRouter';
import { invokeUntilNotBusy, playErrorText, playerStore as defaultPlayer, type PlayerStore } from '$lib/player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistStore, type RepeatMode } from '$lib/playlist/playlistStore';
import { announcedRefusal, transport as defaultTransport, type TransportController } from '$lib/player/transport';
import { isLiveStream, isWebStream } from '$lib/player/waveform';
import { AUDIO_EXTENSIONS } from '$lib/shared/audioFiles';
import { pickAudioFiles } from '$lib/shared/pickers';
import { lang, translate } from '$lib/shared/i18n';
import { toast } from '$lib/shared/toast';
import { fileVersion, pathKey, peerDeviceOf, shownTag, shownTags, shownTitle, type TrackMetadata, type TrackStats } from '$lib/shared/track';
import { reachableDevices } from '$lib/shared/pairedDevices';
import { ratingClicks, tellRatingRefused, tellStoredRatings } from '$lib/library/library';

export interface AlbumArt {
	data: string;
	mime_type: string;
}
export type TrackRank = [number, number];
export type VizMode = 'cover' | 'bars' | 'osc';

export const ART_CACHE_SIZE = 24;
/**
 * The covers kept beside the shown one hold at most this much Base64 text: a scan
 * embedded at full size is tens of megabytes, and every track of its album carries a copy.
 */
export const ART_CACHE_CHARS = 64 * 1024 * 1024;
export const RANK_DELAY_MS = 500;
export const ENRICH_DELAY_MS = 10_000;
export const SEEK_RELEASE_MS = 500;
export const WHEEL_SEEK_S = 3;
// The most a position moves on between two reports of one play (a network target's come every 2 s).
const PLAYED_ON_STEP_S = 5;
export const WHEEL_QUIET_MS = 80;
export const ARROW_SEEK_S = 5;
export const ARROW_QUIET_MS = 120;
export const SLIDER_QUIET_MS = 250;
export const BALANCE_WHEEL_STEP = 0.05;
export const MIN_WIDTH = 275;
export const MAX_WIDTH = 800;
export const COMPACT_BELOW = 320;
export const WIDE_FROM = 400;
const REPEAT_MODES: readonly RepeatMode[] = ['none', 'one', 'all'];
const VIZ_CYCLE: Record<VizMode, VizMode> = { cover: 'bars', bars: 'osc', osc: 'cover' };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// ---------------------------------------------------------------- texts

const two = (n: number) => String(n).padStart(2, '0');

/** Minutes and seconds, each at least two digits: 187 → "03:07", 7500 → "125:00". */
export function formatTime(seconds: number): string {
	const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
	return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

/** The time left, never below 0, with a leading "-". */
export function formatRemaining(duration: number, position: number): string {
	return `-${formatTime(Math.max(0, (duration || 0) - (position || 0)))}`;
}

/** "C" in the middle, else "L" or "R" and the rounded percentage (-0.25 → "L25"). */
export function balanceText(balance: number): string {
	const pct = Math.round(Math.abs(balance) * 100);
	if (pct === 0) return 'C';
	return `${balance < 0 ? 'L' : 'R'}${pct}`;
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

// What a screen reader says of the sliders. A range input otherwise reads its raw value
// ("0.75", "-0.3", "187.52"), not what the display beside it shows; the texts take the
// view's translator so that they follow a change of language like the labels.

/** The seek position: "00:42 von 03:07"; `clock` is how the view beside the slider writes a time. */
export const seekSpoken = (position: number, duration: number, t: Translate, clock: (seconds: number) => string = formatTime): string =>
	t('{pos} von {total}', { pos: clock(position), total: clock(duration) });

/**
 * The position a seek bar says while it has the keyboard focus. A screen reader speaks each
 * change of a focused slider's value, so one that followed playback told the time every second
 * for as long as the focus stayed on it. It takes the position as the focus comes and while
 * the user moves it (keys, wheel, a drag); playback's own steps are not said meanwhile.
 */
export function heldWhileFocused(position: Readable<number>, seeking: Readable<boolean>): { said: Readable<number>; focus(on: boolean): void } {
	const focused = writable(false);
	let held = get(position);
	const said = derived([position, seeking, focused], ([p, moving, f]) => (held = heldPosition(held, p, f, moving)));
	return { said, focus: (on) => focused.set(on) };
}

/** The rule of `heldWhileFocused` for one reading: the held position, or the one now. */
export const heldPosition = (held: number, now: number, focused: boolean, moving: boolean): number => (focused && !moving ? held : now);

/** The volume as the display shows it: 0.75 → "75%". */
export const volumeSpoken = (volume: number): string => `${Math.round((Number(volume) || 0) * 100)}%`;

/** The balance in words: "Mitte", "25 % links", "100 % rechts". */
export function balanceSpoken(balance: number, t: Translate): string {
	const pct = Math.round(Math.abs(Number(balance) || 0) * 100);
	if (pct === 0) return t('Mitte');
	return t(balance < 0 ? '{n} % links' : '{n} % rechts', { n: pct });
}

/** The name line: product and notice without a track, "RADIO · " for a web stream. */
export function titleLineOf(track: TrackMetadata | null): string {
	if (!track) return `Mavelin - ${translate('Kein Titel geladen')}`;
	if (isWebStream(track.path)) return `RADIO · ${shownTag(track.title, translate('Unbekannter Sender'))}`;
	return `${shownTag(track.artist, translate('Unbekannter Interpret'))} - ${shownTag(track.title, translate('Unbekannter Titel'))}`;
}

/**
 * The lines under the full-size cover: the title, named by its file as the track information
 * names it when the tag names nothing, and artist and album, those that show something.
 */
export function coverCaption(track: TrackMetadata | null): { title: string; sub: string[] } {
	return track ? { title: shownTitle(track, 'file'), sub: shownTags([track.artist, track.album]) } : { title: '', sub: [] };
}

const IMAGE_TYPES = /^image\/(png|jpeg|jpg|gif|webp|bmp|avif|tiff)$/i;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

/**
 * The cover as an image address, or null. Only a raster image type with plain Base64
 * data passes: whatever a file's tag carries, it can only ever be shown as a picture.
 */
export function albumArtSrc(art: AlbumArt | null | undefined): string | null {
	if (!art || typeof art.data !== 'string' || typeof art.mime_type !== 'string') return null;
	const mime = art.mime_type.trim().toLowerCase();
	if (!IMAGE_TYPES.test(mime) || !BASE64.test(art.data)) return null;
	return `data:${mime};base64,${art.data}`;
}

// ---------------------------------------------------------------- cover cache

/**
 * The newest covers by path (a track without one too, but not a request that failed), and
 * the fetches under way. A cover is kept with the version of the file it came from (its
 * size): a file tagged anew or replaced under its name while the player runs is asked for
 * its cover again.
 */
export class AlbumArtCache {
	private entries = new Map<string, AlbumArt | null>();
	private versions = new Map<string, number | null>();
	private pending = new Map<string, { version: number | null; request: Promise<AlbumArt | null> }>();
	private chars = 0;

	constructor(
		private readonly fetch: (path: string) => Promise<AlbumArt | null>,
		private readonly limit = ART_CACHE_SIZE,
		private readonly limitChars = ART_CACHE_CHARS
	) {}

	private static charsOf(art: AlbumArt | null | undefined): number {
		return typeof art?.data === 'string' ? art.data.length : 0;
	}

	private drop(path: string): void {
		if (!this.entries.has(path)) return;
		this.chars -= AlbumArtCache.charsOf(this.entries.get(path));
		this.entries.delete(path);
		this.versions.delete(path);
	}

	get size(): number {
		return this.entries.size;
	}

	has(path: string): boolean {
		return this.entries.has(path);
	}

	load(path: string, version: number | null = null): Promise<AlbumArt | null> {
		const known = this.versions.get(path) ?? null;
		if (this.entries.has(path) && (version === null || known === null || version === known))
			return Promise.resolve(this.entries.get(path) ?? null);
		// A fetch under way for an earlier version of the file (replaced under its name, a
		// cover just set) would hand its old cover on: the file as it is now is asked anew.
		const running = this.pending.get(path);
		if (running && (version === null || running.version === null || running.version === version))
			return running.request;
		const ours = () => this.pending.get(path)?.request === request;
		const request: Promise<AlbumArt | null> = this.fetch(path)
			.then(
				// An answer for a version since superseded is not kept over the newer one.
				(art) => (ours() ? this.keep(path, version, art) : (art ?? null)),
				(e) => {
					// A refused cover is no fault of the page: the placeholder stands in for it.
					// It is no answer either: a paired device out of reach or a disk away for
					// now has its cover again later, so the next time the track comes it is
					// asked again.
					console.warn('Failed to load album art:', e);
					if (ours()) this.pending.delete(path);
					return null;
				}
			);
		this.pending.set(path, { version, request });
		return request;
	}

	private keep(path: string, version: number | null, art: AlbumArt | null | undefined): AlbumArt | null {
		this.pending.delete(path);
		this.drop(path);
		this.entries.set(path, art ?? null);
		this.versions.set(path, version);
		this.chars += AlbumArtCache.charsOf(art);
		// The newest stays even when it alone is over the limit: it is the one shown.
		while (this.entries.size > this.limit || (this.chars > this.limitChars && this.entries.size > 1))
			this.drop(this.entries.keys().next().value as string);
		return art ?? null;
	}
}

// ---------------------------------------------------------------- bursts

/**
 * Changes that come in a burst (a dragged slider, wheel notches) are recorded once: the
 * value before the first change is kept, and `quietMs` after the last one `done` gets it.
 */
export class Burst {
	private timer: ReturnType<typeof setTimeout> | null = null;
	private start: number | null = null;

	constructor(
		private readonly quietMs: number,
		private readonly done: (before: number) => void
	) {}

	touch(before: number): void {
		if (this.start === null) this.start = before;
		if (this.timer) clearTimeout(this.timer);
		this.timer = setTimeout(() => {
			this.timer = null;
			const b = this.start!;
			this.start = null;
			this.done(b);
		}, this.quietMs);
	}

	/**
	 * Records the burst under way up to now, and lets it go on from `from` as a new one: the
	 * quiet it waits for stays, so one that goes no further records nothing more.
	 */
	split(from: number): void {
		if (this.start === null) return;
		const b = this.start;
		this.start = from;
		this.done(b);
	}

	/** Drops the burst unrecorded; true when one was under way. */
	cancel(): boolean {
		const pending = this.timer !== null;
		if (this.timer) clearTimeout(this.timer);
		this.timer = null;
		this.start = null;
		return pending;
	}
}

// ---------------------------------------------------------------- the controller

export interface PlayerWindowDeps {
	player?: PlayerStore;
	playlist?: PlaylistStore;
	transport?: TransportController;
	router?: OutputRouter;
	/** Chooses files to open (the platform's picker by default). */
	pickFiles?: () => Promise<string[] | null>;
	/** Opens a panel tab ("lyrics"). */
	onOpenTab?: (tab: string) => void;
}

export type PlayerDialog = 'info' | 'tags' | 'cast' | 'cover' | 'theme';

/** The actions and readings both layouts share; the touch layout gets exactly this. */
export interface PlayerControls {
	position: Readable<number>;
	/** The position the seek bar says to a screen reader (see `heldWhileFocused`). */
	seekSaid: Readable<number>;
	/** The seek bar took or lost the keyboard focus. */
	seekFocus(on: boolean): void;
	/**
	 * The length the seek bar spans: the stated one, or as far as the file has played where it
	 * runs on past that; 0 for none (a station).
	 */
	shownLength: Readable<number>;
	albumArt: Readable<AlbumArt | null>;
	rating: Readable<number>;
	playCount: Readable<number>;
	trackRank: Readable<TrackRank | null>;
	volume: Readable<number>;
	balance: Readable<number>;
	isRadio: Readable<boolean>;
	tagsOpen: Readable<boolean>;
	vizMode: Writable<VizMode>;
	/** Cover, bars, oscilloscope, cover: the one order both layouts step through. */
	cycleViz(): void;
	playPause(): Promise<void>;
	stop(): Promise<void>;
	prev(): Promise<void>;
	next(): Promise<void>;
	openFile(): Promise<void>;
	seekPreview(seconds: number): void;
	seekCommit(seconds: number): void;
	/**
	 * An arrow press on the seek bar: five seconds on or back at once, the seek sent once the
	 * presses stop, so a held key is one seek in the track's history.
	 */
	seekStep(direction: 1 | -1): void;
	/** A drag that ends without a release (the pointer cancelled): no seek, the position follows again. */
	seekCancel(): void;
	setRating(stars: number): Promise<void>;
	setVolume(v: number): void;
	setBalance(b: number): void;
	toggleShuffle(): void;
	cycleRepeat(): void;
	openInfo(): void;
	openTags(): void;
	openCast(): void;
	openCover(): void;
	/**
	 * The shown cover's image did not decode (a cut-off download, bytes of another kind
	 * under an image's name): the placeholder stands in until the next track's cover.
	 */
	coverFailed(src: string): void;
	openLyrics(): void;
}

/**
 * The balance the engine plays with. The engine keeps it as long as the program runs and
 * tells it to no one, so it is kept here for the page, not per view: a view made anew (back
 * from the mini player) showed the middle while the sound stayed to one side, and its
 * first wheel step went from the middle.
 */
const engineBalance = writable(0);
// A program that restarted behind the page starts in the middle: once the bridge is back,
// the playing page hands it the balance shown (a following page's may be an older one).
onBridgeReturn(() => {
	const b = get(engineBalance);
	if (b !== 0 && isPlayerPage()) invokeInTurn('set_balance', { balance: b }).catch(() => {});
});

export function createPlayerWindow(deps: PlayerWindowDeps = {}) {
	const player = deps.player ?? defaultPlayer;
	const playlist = deps.playlist ?? defaultPlaylist;
	const transport = deps.transport ?? defaultTransport;
	const router = deps.router ?? defaultRouter;
	const pickFiles = deps.pickFiles ?? (() => pickAudioFiles([...AUDIO_EXTENSIONS]));

	const position = writable(0);
	const volume = writable(get(player.volume));
	const balance = engineBalance;
	const rating = writable(0);
	const playCount = writable(0);
	const trackRank = writable<TrackRank | null>(null);
	const albumArt = writable<AlbumArt | null>(null);
	// The line follows the language too: the setting is read after the first track may be shown.
	const titleTrack = writable<TrackMetadata | null>(null);
	const titleLine = derived([titleTrack, lang], ([t]) => titleLineOf(t));
	// A new track, as a screen reader is told it: the name line scrolls or shrinks on screen
	// only. The track shown when the view opens is not news; a change of its tags is none either.
	const trackSaid = writable('');
	let saidPath: string | null | undefined;
	const vizMode = writable<VizMode>('cover');
	const seeking = writable(false);
	const dialog = writable<PlayerDialog | null>(null);
	const isRadio = derived(player.currentTrack, (t) => !!t && isWebStream(t.path));
	const tagsOpen = derived(dialog, (d) => d === 'tags');

	const pos = () => get(position);
	const current = () => player.getState().currentTrack;
	const isCurrent = (path: string) => current()?.path === path;
	const statedLength = () => {
		const t = current();
		return t?.duration && t.duration > 0 ? t.duration : player.getState().duration || 0;
	};
	// A file can hold more than its header states (a VBR file without its frame count, files
	// joined into one). Kept at the stated length, the bar sat full while it played on, and no
	// seek, drag or key reached past that end: past it, the bar spans as far as it has played.
	// Only a position reached by playing on counts, never one that jumped there: the engine's
	// last position of the track before reaches the page a moment after a new one started.
	let heardPath: string | null = null;
	let heardTo = 0;
	let lastAt = 0;
	const duration = () => {
		const d = statedLength();
		return d > 0 && heardPath === (current()?.path ?? null) ? Math.max(d, heardTo) : d;
	};
	const shownLength = writable(0);
	function followLength(playedTo?: number): void {
		const path = current()?.path ?? null;
		if (path !== heardPath) {
			heardPath = path;
			heardTo = 0;
			lastAt = 0;
		}
		if (playedTo !== undefined && Number.isFinite(playedTo)) {
			const played = playedTo >= lastAt && playedTo - lastAt <= PLAYED_ON_STEP_S;
			if (played && playedTo > heardTo && player.getState().isPlaying) heardTo = playedTo;
			lastAt = playedTo;
		}
		shownLength.set(duration());
	}

	const artCache = new AlbumArtCache((path) => invoke<AlbumArt | null>('get_album_art', { path }));
	// The same path asked again for a newer version of its file: the older read answering
	// last would put the old cover back.
	const artReads = newestOnly();
	const enrichRequested = new Set<string>();
	let rankTimer: ReturnType<typeof setTimeout> | null = null;
	let enrichTimer: ReturnType<typeof setTimeout> | null = null;
	let releaseTimer: ReturnType<typeof setTimeout> | null = null;
	let lastPath: string | null = null;
	let lastVersion: number | null = null;
	let seekStart: number | null = null;
	/** A drag still held when the track changed: it moves and seeks nothing up to its release. */
	let dragLost = false;
	// Clicks follow each other faster than the store may answer (busy at start-up): each write
	// waits for the one before, or the store could keep an earlier click over the last one.
	let ratingWrites: Promise<unknown> = Promise.resolve();
	const ratingClicksOut = ratingClicks();
	// Counts every click: a statistics read sent before the last click answers older stars.
	let clicks = 0;
	// The track's figures are read again as its play is recorded and whenever the statistics
	// change: a read sent earlier may answer later, with the figures from before.
	// The playlist's record takes only first reads, each the newest of them.
	const statsReads = newestOnly();
	const recordReads = newestOnly();
	const rankReads = newestOnly();
	const stops: (() => void)[] = [];

	function recordOn(path: string | null, eventType: string, valueBefore: number, valueAfter: number, at = pos()): void {
		if (!path) return;
		player.recordPlaybackEvent({ path, eventType, trackPosition: at, valueBefore, valueAfter });
	}
	function recordPlayerEvent(eventType: string, valueBefore: number, valueAfter: number): void {
		recordOn(current()?.path ?? null, eventType, valueBefore, valueAfter);
	}

	// Seeks gathered from wheel notches and arrow presses, sent once the notches stop. They
	// are made here, before the stores are followed: a new track drops one under way.
	const wheelSeek = new Burst(WHEEL_QUIET_MS, (before) => {
		const to = pos();
		transport.seekTo(to).catch((e) => console.error('Failed to seek:', e));
		recordPlayerEvent('seek', before, to);
		releaseLater();
	});

	const arrowSeek = new Burst(ARROW_QUIET_MS, (before) => {
		const to = pos();
		transport.seekTo(to).catch((e) => console.error('Failed to seek:', e));
		recordPlayerEvent('seek', before, to);
		releaseLater();
	});

	// A slider's burst belongs to the shown track (`lastPath`, which moves on only after a
	// track change has split the bursts): a drag held across the change is recorded in two
	// parts, each against the track that sounded while it was made, at its place then, and
	// with the value the user gave, not an answer of the engine still on its way back.
	function sliderBurst(eventType: string) {
		let to = 0;
		let at = 0;
		const burst = new Burst(SLIDER_QUIET_MS, (before) => {
			if (Math.abs(to - before) > 0.01) recordOn(lastPath, eventType, before, to, at);
		});
		return {
			touch(before: number, value: number): void {
				burst.touch(before);
				to = value;
				at = pos();
			},
			split: () => burst.split(to),
			cancel: () => burst.cancel()
		};
	}
	const volumeBurst = sliderBurst('volume_change');
	const balanceBurst = sliderBurst('balance_change');
	function splitSliderBursts(): void {
		volumeBurst.split();
		balanceBurst.split();
	}

	// ------------------------------------------------------------ following the stores

	function followPosition(): void {
		const remote = get(router.remoteStatus);
		const at = get(router.isRemoteSink) && typeof remote?.positionSeconds === 'number' ? remote.positionSeconds : player.getState().position;
		followLength(at);
		if (get(seeking)) return;
		position.set(at);
	}
	stops.push(player.currentTrack.subscribe(() => followLength()));
	stops.push(player.position.subscribe(followPosition));
	stops.push(router.remoteStatus.subscribe(followPosition));
	/**
	 * The target's volume while one plays (the engine's is its mute then; one that tells none
	 * shows the volume played here before), else the engine's. One still on its way to the
	 * target is the one shown: a status the device read before it had it would take the
	 * slider back.
	 */
	function followVolume(): void {
		if (!get(router.isRemoteSink)) volume.set(get(player.volume));
		else {
			const shown = router.shownVolume();
			if (shown !== null) volume.set(shown);
		}
	}
	stops.push(player.volume.subscribe(followVolume));
	stops.push(router.remoteStatus.subscribe(followVolume));
	stops.push(router.isRemoteSink.subscribe(followVolume));

	/**
	 * The track's figures for the view and, on a first read, the playlist's record. A read
	 * `again` (the statistics changed elsewhere) leaves the playlist to its own bookkeeping,
	 * which may be ahead of the store, and a failed one leaves the figures shown.
	 */
	function loadStats(path: string, again = false): void {
		const clicked = clicks;
		const newest = statsReads.begin();
		const newestRecord = again ? () => false : recordReads.begin();
		invoke<Partial<TrackStats> | null>('get_track_stats', { path }).then(
			(row) => {
				if (!isCurrent(path)) return;
				const stars = clicks === clicked ? Number(row?.rating) || 0 : undefined;
				if (newest()) {
					if (stars !== undefined) rating.set(stars);
					playCount.set(Number(row?.play_count) || 0);
				}
				if (!row || !newestRecord()) return;
				const partial: Partial<TrackStats> = { rating: stars, play_count: Number(row.play_count) || 0 };
				for (const k of ['total_play_time', 'skip_count', 'complete_count'] as const) {
					if (typeof row[k] === 'number') partial[k] = row[k];
				}
				playlist.updateTrackStats(path, partial, { silent: true });
			},
			(e) => {
				console.error('Failed to load track rating:', e);
				if (!isCurrent(path) || !newest() || again) return;
				rating.set(0);
				playCount.set(0);
			}
		);
	}

	function loadRank(path: string): void {
		if (rankTimer) clearTimeout(rankTimer);
		rankTimer = setTimeout(() => {
			rankTimer = null;
			const newest = rankReads.begin();
			invoke<unknown>('get_track_rank', { path }).then(
				(r) => {
					if (!isCurrent(path) || !newest()) return;
					trackRank.set(Array.isArray(r) && r.length === 2 ? [Number(r[0]), Number(r[1])] : null);
				},
				(e) => console.error('Failed to load track rank:', e)
			);
		}, RANK_DELAY_MS);
	}

	// A paired device's cover is asked of it only while the overview lists it as reachable;
	// a device that is not gets the placeholder, and is asked again when its track returns.
	async function askable(path: string): Promise<boolean> {
		const device = peerDeviceOf(path);
		return device === null || artCache.has(path) || (await reachableDevices()).some((d) => d.device_id === device);
	}

	// The full-size cover follows the playing track; a track with no cover to show closes it,
	// or it would stay open unseen and spring up again with some later track's cover.
	function closeCoverWithout(art: AlbumArt | null): void {
		if (get(dialog) === 'cover' && !albumArtSrc(art)) dialog.set(null);
	}

	function loadArt(path: string, version: number | null): void {
		const newest = artReads.begin();
		if (isWebStream(path)) return closeCoverWithout(null);
		void askable(path)
			.then((ask) => (ask ? artCache.load(path, version) : null))
			.then((art) => {
				if (!isCurrent(path) || !newest()) return;
				albumArt.set(art);
				closeCoverWithout(art);
			});
	}

	function scheduleEnrichment(track: TrackMetadata): void {
		if (enrichRequested.has(track.path)) return;
		enrichRequested.add(track.path);
		if (enrichTimer) clearTimeout(enrichTimer);
		const { path, artist, title } = track;
		enrichTimer = setTimeout(() => {
			enrichTimer = null;
			invoke('enrich_and_apply', { path, artist, title }).catch(() => {});
		}, ENRICH_DELAY_MS);
	}

	function onTrack(track: TrackMetadata | null): void {
		// Enrichment is for a track that stayed current: any change cancels it.
		if (enrichTimer) clearTimeout(enrichTimer);
		enrichTimer = null;
		titleTrack.set(track);
		if (track && saidPath !== undefined && track.path !== saidPath) trackSaid.set(titleLineOf(track));
		saidPath = track?.path ?? null;
		if (!track) {
			splitSliderBursts();
			lastPath = null;
			if (rankTimer) clearTimeout(rankTimer);
			albumArt.set(null);
			closeCoverWithout(null);
			rating.set(0);
			playCount.set(0);
			trackRank.set(null);
			return;
		}
		const version = fileVersion(track);
		if (track.path === lastPath) {
			// The same path from another file (replaced under its name and played again, or
			// tagged anew): its cover is asked again, the rest of the view stays.
			if (version !== lastVersion) {
				lastVersion = version;
				loadArt(track.path, version);
			}
			return;
		}
		splitSliderBursts();
		lastPath = track.path;
		lastVersion = version;
		// Notches or presses gathered on the track before aim at a place in it: sent now, they
		// would seek the new track there (or back to its start) and record a seek it never had.
		// A drag still held aims at a place in the track that left as well: the rest of it,
		// up to its release, seeks nothing.
		const wheeled = wheelSeek.cancel();
		const stepped = arrowSeek.cancel() || wheeled;
		const held = !stepped && get(seeking) && !releaseTimer;
		if (stepped || held) seekCancel();
		dragLost = held;
		position.set(0);
		albumArt.set(null);
		trackRank.set(null);
		// Until its own figures come (a busy store may take seconds), the new track shows what
		// the playlist knows of it, never the rating and play count of the track before.
		const key = pathKey(track.path);
		const known = playlist.getState().tracks.find((t) => pathKey(t.path) === key)?.stats;
		rating.set(known?.rating ?? 0);
		playCount.set(known?.play_count ?? 0);
		loadArt(track.path, version);
		loadStats(track.path);
		loadRank(track.path);
		if (track.artist && track.title) scheduleEnrichment(track);
	}
	stops.push(player.currentTrack.subscribe(onTrack));
	// The count and rank shown follow the recorded play, not the moment the track started.
	stops.push(
		player.playRecorded.subscribe(({ path }) => {
			if (!path || !isCurrent(path)) return;
			loadStats(path);
			loadRank(path);
		})
	);

	// ------------------------------------------------------------ rating

	stops.push(
		onRatingChange((r) => {
			if (isCurrent(r.path)) rating.set(r.rating);
		})
	);

	// The playing track's statistics changed elsewhere (deleted from the statistics in the
	// playlist or the duplicate finder, a sync, another window): its stars, plays and rank
	// stayed those from before until the track ended. The read waits for the rating clicks
	// under way, and a click made while it is out wins over its answer.
	let epochSeen = false;
	stops.push(
		statsEpoch.subscribe(() => {
			if (!epochSeen) return void (epochSeen = true);
			const t = current();
			if (!t) return;
			void ratingWrites.then(() => {
				if (!isCurrent(t.path)) return;
				loadStats(t.path, true);
				loadRank(t.path);
			});
		})
	);

	async function setRating(stars: number): Promise<void> {
		const t = current();
		if (!t) return;
		const before = get(rating);
		const next = before === stars ? 0 : clamp(Math.round(stars), 0, 5);
		++clicks;
		const click = ratingClicksOut.given(t.path, before);
		rating.set(next);
		playlist.updateTrackStats(t.path, { rating: next }, { silent: true });
		const write = ratingWrites.then(() => invokeUntilNotBusy('set_track_rating', { path: t.path, rating: next }));
		ratingWrites = write.catch(() => {});
		try {
			await write;
			ratingClicksOut.taken(t.path, click, next);
			broadcastRating(t.path, next);
			void tellStoredRatings(playlist, { only: next });
		} catch (e) {
			console.error('Failed to set rating:', e);
			const stored = ratingClicksOut.refused(t.path, click);
			if (stored === null) return;
			if (isCurrent(t.path)) rating.set(stored);
			playlist.updateTrackStats(t.path, { rating: stored }, { silent: true });
			tellRatingRefused(e);
		}
	}

	// ------------------------------------------------------------ transport

	async function playPause(): Promise<void> {
		const s = player.getState();
		const fromStop = !s.isPlaying && !(s.isPaused && s.currentTrack);
		try {
			await transport.togglePlayPause();
			// Where the start left the player, as for Back (see prev): a track that did not start
			// leaves the one shown where it stood.
			if (fromStop) followPosition();
		} catch (e) {
			console.error('Failed to play/pause:', e);
		}
	}

	async function stop(): Promise<void> {
		try {
			await transport.stopPlayback();
			// An engine that did not stop plays on where it is.
			followPosition();
		} catch (e) {
			console.error('Failed to stop:', e);
		}
	}

	async function prev(): Promise<void> {
		const { tracks, currentIndex } = playlist.getState();
		if (tracks.length === 0) return;
		try {
			if (transport.backRestarts(pos()) && currentIndex >= 0 && tracks[currentIndex]) {
				recordPlayerEvent('restart_track', 0, 0);
				await transport.seekTo(0);
				// Where the start over left the track, not 0 as asked: a network target that
				// refused it plays on from where it was, and paused no position comes to show it.
				followPosition();
				return;
			}
			recordPlayerEvent('prev_track', 0, 0);
			// Where Back left the player, not 0 as asked: the track before may be gone (the
			// one playing goes on), or be this one again, started over or not by a target.
			await transport.playPrevious();
			followPosition();
		} catch (e) {
			console.error('Failed to play previous track:', e);
		}
	}

	async function next(): Promise<void> {
		try {
			// Where Next left the player, as Back's does (see prev): a queued track that is
			// gone leaves the one playing where it is, and a start over may be refused.
			await transport.skipToNext();
			followPosition();
		} catch (e) {
			console.error('Failed to play next track:', e);
		}
	}

	async function openFile(): Promise<void> {
		let files: string[] | null;
		try {
			files = await pickFiles();
		} catch (e) {
			console.error('Failed to open file dialog:', e);
			return;
		}
		let refused: { file: string; error: unknown } | null = null;
		for (const file of files ?? []) {
			try {
				const track = await player.playTrack(file);
				playlist.addTrack(track);
				const key = playlist.getState().tracks.findIndex((t) => t.path === track.path);
				if (key >= 0) playlist.setCurrentIndex(key);
				position.set(0);
				return;
			} catch (e) {
				console.error('Failed to add file:', e);
				refused ??= { file, error: e };
			}
		}
		// Nothing of the pick plays: said once, for the first file, else the open looked ignored.
		if (refused && !announcedRefusal(refused.error, refused.file))
			toast.error(translate('Wiedergabe fehlgeschlagen: {e}', { e: playErrorText(errorText(refused.error)) }));
	}

	function toggleShuffle(): void {
		const on = playlist.getState().shuffle ? 1 : 0;
		recordPlayerEvent('shuffle_toggle', on, 1 - on);
		playlist.toggleShuffle();
	}

	function cycleRepeat(): void {
		const before = REPEAT_MODES.indexOf(playlist.getState().repeat);
		// Recorded as the index of the mode it moves to, so the event tells which one was chosen.
		recordPlayerEvent('repeat_cycle', before, (before + 1) % REPEAT_MODES.length);
		playlist.cycleRepeat();
	}

	// ------------------------------------------------------------ seeking

	function startSeeking(): void {
		dragLost = false;
		if (releaseTimer) clearTimeout(releaseTimer);
		releaseTimer = null;
		if (!get(seeking)) seekStart = pos();
		seeking.set(true);
	}

	function releaseLater(): void {
		if (releaseTimer) clearTimeout(releaseTimer);
		releaseTimer = setTimeout(() => {
			releaseTimer = null;
			seeking.set(false);
			seekStart = null;
			followPosition();
		}, SEEK_RELEASE_MS);
	}

	// A station has no place to seek to: a drag or a key there moved the shown time, recorded a
	// seek and asked the engine for one. Nothing is current, nothing to seek either.
	const seekable = () => {
		const t = current();
		return !!t && !isLiveStream(t.path, duration());
	};

	function seekInput(seconds: number): void {
		if (!seekable() || dragLost) return;
		if (!get(seeking)) startSeeking();
		position.set(seconds);
	}

	function seekRelease(seconds: number): void {
		if (!seekable() || dragLost) return seekCancel();
		const before = seekStart ?? pos();
		position.set(seconds);
		transport.seekTo(seconds).catch((e) => console.error('Failed to seek:', e));
		recordPlayerEvent('seek', before, seconds);
		seekStart = null;
		releaseLater();
	}

	/**
	 * The pointer let go of the seek input. A press that moved nothing (a click on the thumb, a
	 * right click) sends no change, so seeking ends here as after a release; a change that
	 * follows seeks as usual and starts the wait anew.
	 */
	function seekLetGo(): void {
		if (get(seeking) && !releaseTimer) releaseLater();
	}

	function seekCancel(): void {
		dragLost = false;
		if (releaseTimer) clearTimeout(releaseTimer);
		releaseTimer = null;
		seeking.set(false);
		seekStart = null;
		followPosition();
	}

	function seekWheel(deltaY: number): void {
		const d = duration();
		if (!(d > 0) || deltaY === 0 || !seekable()) return;
		const before = pos();
		startSeeking();
		position.set(clamp(before + (deltaY < 0 ? WHEEL_SEEK_S : -WHEEL_SEEK_S), 0, d));
		wheelSeek.touch(before);
	}

	function seekArrow(direction: 1 | -1): void {
		if (!seekable()) return;
		const before = pos();
		startSeeking();
		position.set(clamp(before + direction * ARROW_SEEK_S, 0, duration() || Infinity));
		arrowSeek.touch(before);
	}

	// ------------------------------------------------------------ volume, balance

	function applyVolume(v: number): void {
		volume.set(v);
		// While a network target plays, the local engine stays muted (the media bridge keeps
		// its volume for the way back): the slider is the target's then.
		if (get(router.isRemoteSink)) router.castSetVolume(v).catch((e) => console.error('cast volume:', e));
		else player.setVolume(v).catch(() => {});
	}

	function setVolume(value: number): void {
		const v = clamp(Number(value) || 0, 0, 2);
		volumeBurst.touch(get(volume), v);
		applyVolume(v);
	}

	function applyBalance(b: number): void {
		balance.set(b);
		invokeInTurn('set_balance', { balance: b }).catch(() => {});
	}

	function setBalance(value: number): void {
		const b = clamp(Number(value) || 0, -1, 1);
		balanceBurst.touch(get(balance), b);
		applyBalance(b);
	}

	function balanceWheel(deltaY: number): void {
		if (deltaY === 0) return;
		const step = deltaY < 0 ? BALANCE_WHEEL_STEP : -BALANCE_WHEEL_STEP;
		setBalance(Math.round((get(balance) + step) * 100) / 100);
	}

	/**
	 * A slider menu's entry: one event from the current value, then the value. An entry that
	 * names the value already set changes nothing, and the history gets no change of it.
	 */
	function volumePreset(v: number): void {
		if (Math.abs(v - get(volume)) > 0.01) recordPlayerEvent('volume_change', get(volume), v);
		applyVolume(v);
	}
	function balancePreset(b: number): void {
		if (Math.abs(b - get(balance)) > 0.01) recordPlayerEvent('balance_change', get(balance), b);
		applyBalance(b);
	}

	// ------------------------------------------------------------ dialogs

	const openDialog = (d: PlayerDialog) => dialog.set(d);
	const cycleViz = () => vizMode.update((m) => VIZ_CYCLE[m]);
	const seekSaid = heldWhileFocused(position, seeking);
	const controls: PlayerControls = {
		position: { subscribe: position.subscribe },
		seekSaid: seekSaid.said,
		seekFocus: seekSaid.focus,
		shownLength: { subscribe: shownLength.subscribe },
		albumArt: { subscribe: albumArt.subscribe },
		rating: { subscribe: rating.subscribe },
		playCount: { subscribe: playCount.subscribe },
		trackRank: { subscribe: trackRank.subscribe },
		volume: { subscribe: volume.subscribe },
		balance: { subscribe: balance.subscribe },
		isRadio,
		tagsOpen,
		vizMode,
		cycleViz,
		playPause,
		stop,
		prev,
		next,
		openFile,
		seekPreview: seekInput,
		seekCommit: seekRelease,
		seekStep: seekArrow,
		seekCancel,
		setRating,
		setVolume,
		setBalance,
		toggleShuffle,
		cycleRepeat,
		openInfo: () => current() && openDialog('info'),
		openTags: () => current() && openDialog('tags'),
		openCast: () => openDialog('cast'),
		openCover: () => albumArtSrc(get(albumArt)) && openDialog('cover'),
		coverFailed: (src) => {
			// A late error of an earlier track's image must not take the current cover away.
			if (albumArtSrc(get(albumArt)) !== src) return;
			albumArt.set(null);
			closeCoverWithout(null);
		},
		openLyrics: () => deps.onOpenTab?.('lyrics')
	};

	return {
		controls,
		titleLine: { subscribe: titleLine.subscribe } as Readable<string>,
		trackSaid: { subscribe: trackSaid.subscribe } as Readable<string>,
		seeking: { subscribe: seeking.subscribe } as Readable<boolean>,
		dialog,
		closeDialog: () => dialog.set(null),
		cycleViz,
		resetViz: () => vizMode.set('cover'),
		seekStart: startSeeking,
		seekLetGo,
		seekInput,
		seekRelease,
		seekWheel,
		seekArrow,
		balanceWheel,
		volumePreset,
		balancePreset,
		recordPlayerEvent,
		/** For tests: how many covers are kept. */
		artCacheSize: () => artCache.size,
		destroy(): void {
			for (const t of [rankTimer, enrichTimer, releaseTimer]) if (t) clearTimeout(t);
			wheelSeek.cancel();
			arrowSeek.cancel();
			volumeBurst.cancel();
			balanceBurst.cancel();
			stops.splice(0).forEach((s) => s());
		}
	};
}

export type PlayerWindowController = ReturnType<typeof createPlayerWindow>;

/** The width the resize handle gives: the starting width plus the movement, 275..800. */
export const resizedWidth = (start: number, dx: number) => clamp(Math.round(start + dx), MIN_WIDTH, MAX_WIDTH);
