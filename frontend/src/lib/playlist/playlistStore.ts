// The main playlist: its tracks, the current position, shuffle and repeat, the order the
// playlist view shows, and which track comes next. It keeps itself in the back end's
// playlist file, enriches its tracks with statistics and tags, and fills missing metadata
// in the background. Each window has its own copy; only the windows that own the playlist
// keep persistence on.
import { get, writable, type Readable } from 'svelte/store';
import { translate, translateBackend } from '$lib/shared/i18n';
import { bumpStatsEpoch, errorText, invoke, onBridgeReturn, onRatingsChange, unreached } from '$lib/shared/ipc';
import { sortTracks } from '$lib/shared/listHelpers';
import { standingNotice, toast } from '$lib/shared/toast';
import { foldedPathKey, isPeerPath, pathKey, withKnownDetails, ZERO_STATS, type Track, type TrackMetadata, type TrackStats } from '$lib/shared/track';

export type RepeatMode = 'none' | 'one' | 'all';

export interface PlaylistState {
	tracks: Track[];
	currentIndex: number;
	shuffle: boolean;
	repeat: RepeatMode;
	sortMode: string;
	/** Paths in the order the playlist view shows them, when it is sorted or filtered. */
	playOrder: string[];
}

export const PLAYLIST_VERSION = 4;
const SAVE_DELAY_MS = 500;
const STATS_BATCH = 500;
const REFRESH_BATCH = 200;
const BACKFILL_BATCH = 100;
const HISTORY_LIMIT = 200;

/** The seven figures of a statistics answer, in their fixed order. */
export function statsFromRow(row: readonly unknown[]): TrackStats {
	return {
		play_count: Number(row[0]) || 0,
		rating: Number(row[1]) || 0,
		total_play_time: Number(row[2]) || 0,
		skip_count: Number(row[3]) || 0,
		complete_count: Number(row[4]) || 0,
		seek_forward_count: Number(row[5]) || 0,
		seek_backward_count: Number(row[6]) || 0
	};
}

const figure = (x: unknown): number => (typeof x === 'number' && x === x ? x : Number(x) || 0);

// Spelled out field by field: hydration compares every track of a list, and named reads
// stay on the fast path where a loop over the field names does not.
function sameStats(a: TrackStats | undefined, row: readonly unknown[]): boolean {
	return (
		a !== undefined &&
		a.play_count === figure(row[0]) &&
		a.rating === figure(row[1]) &&
		a.total_play_time === figure(row[2]) &&
		a.skip_count === figure(row[3]) &&
		a.complete_count === figure(row[4]) &&
		a.seek_forward_count === figure(row[5]) &&
		a.seek_backward_count === figure(row[6])
	);
}

const sameList = (a: readonly string[] | undefined, b: readonly string[]) =>
	a !== undefined && a.length === b.length && a.every((x, i) => x === b[i]);

const defaults = (): PlaylistState => ({
	tracks: [],
	currentIndex: -1,
	shuffle: false,
	repeat: 'none',
	sortMode: 'none',
	playOrder: []
});

const yieldToEventLoop = () => new Promise<void>((r) => setTimeout(r, 0));

/** The stored document of a state: version 4, members and track fields in fixed order. */
export function serialisePlaylist(s: PlaylistState): string {
	const tracks = new Array(s.tracks.length);
	for (let i = 0; i < s.tracks.length; i++) {
		const t = s.tracks[i];
		tracks[i] = {
			path: t.path,
			title: t.title ?? null,
			artist: t.artist ?? null,
			album: t.album ?? null,
			duration: t.duration ?? null,
			genre: t.genre ?? null,
			year: t.year ?? null,
			track_number: t.track_number ?? null,
			track_total: t.track_total ?? null,
			disc_number: t.disc_number ?? null,
			disc_total: t.disc_total ?? null,
			album_artist: t.album_artist ?? null,
			composer: t.composer ?? null,
			bitrate: t.bitrate ?? null,
			sample_rate: t.sample_rate ?? null,
			channels: t.channels ?? null,
			file_size: t.file_size ?? null
		};
	}
	return JSON.stringify({
		version: PLAYLIST_VERSION,
		tracks,
		currentIndex: s.currentIndex,
		shuffle: s.shuffle,
		repeat: s.repeat,
		sortMode: s.sortMode
	});
}

function trackFromStored(e: Record<string, unknown>): Track {
	const f = <T>(k: string) => (e[k] ?? null) as T | null;
	return {
		path: String(e.path),
		title: f<string>('title'),
		artist: f<string>('artist'),
		album: f<string>('album'),
		duration: f<number>('duration'),
		bitrate: f<number>('bitrate'),
		sample_rate: f<number>('sample_rate'),
		channels: f<number>('channels'),
		replaygain: null,
		year: f<number>('year'),
		genre: f<string>('genre'),
		track_number: f<number>('track_number'),
		track_total: f<number>('track_total'),
		disc_number: f<number>('disc_number'),
		disc_total: f<number>('disc_total'),
		album_artist: f<string>('album_artist'),
		composer: f<string>('composer'),
		comment: null,
		file_size: f<number>('file_size')
	};
}

/** Marks a requested track whose listed figures already were the answer's. */
const SETTLED: readonly number[] = Object.freeze([]);

/** The entry of `path` in an answer keyed by path. */
function entryIn<V>(answer: Record<string, V>, path: string): V | undefined {
	// Entries are lists; a name the object inherits (no path looks like one) is not one.
	const v = answer[path];
	return typeof v === 'object' && v !== null ? v : undefined;
}

/**
 * Finds a track's entry among the entries of the requested paths (`entries[i]` belongs to
 * `requested[i]`, undefined where the answer had none): the path as requested first, then
 * its key, then (read side only) its folded key. The maps are built only on a miss.
 */
class AnswerLookup<V> {
	private cursor = 0;
	private indexOf: Map<string, number> | null = null;
	private byKey: Map<string, V> | null = null;
	private folded: Map<string, V> | null = null;
	private empty: boolean | undefined;
	constructor(
		private readonly requested: readonly string[],
		private readonly entries: readonly (V | undefined)[]
	) {}

	find(path: string): V | undefined {
		if (this.empty === true) return undefined;
		// Tracks mostly come in the order they were asked for.
		let i = this.cursor;
		if (this.requested[i] !== path) {
			if (!this.indexOf) {
				this.indexOf = new Map();
				this.requested.forEach((p, j) => this.indexOf!.set(p, j));
			}
			i = this.indexOf.get(path) ?? -1;
		}
		if (i >= 0) {
			this.cursor = i + 1;
			const v = this.entries[i];
			if (v !== undefined) return v;
		}
		this.empty ??= this.entries.every((e) => e === undefined);
		if (this.empty) return undefined;
		if (!this.byKey) {
			this.byKey = new Map();
			this.folded = new Map();
			this.requested.forEach((p, j) => {
				const e = this.entries[j];
				if (e === undefined) return;
				this.byKey!.set(pathKey(p), e);
				const f = foldedPathKey(p);
				if (!this.folded!.has(f)) this.folded!.set(f, e);
			});
		}
		return this.byKey.get(pathKey(path)) ?? (this.folded!.size > 0 ? this.folded!.get(foldedPathKey(path)) : undefined);
	}
}

/** Whether an answer keyed by path has no entry at all. */
function noEntries(answer: object): boolean {
	for (const _ in answer) return false;
	return true;
}

export interface UpdateStatsOptions {
	silent?: boolean;
}

export type PlaylistStore = ReturnType<typeof createPlaylistStore>;

/** Shuffle and repeat as the user turned them. */
export interface PlayMode {
	shuffle: boolean;
	repeat: RepeatMode;
}

/** A file renamed, its record read again after its tags changed, or the user's own tags of it set. */
export type FileChange =
	| { renamed: { from: string; to: string }; retagged?: undefined; tagged?: undefined }
	| { retagged: { path: string; fields: Partial<TrackMetadata> }; renamed?: undefined; tagged?: undefined }
	| { tagged: { path: string; tags: string[] }; renamed?: undefined; retagged?: undefined };

/**
 * Tracks that just joined the list (records and keys): appended, or with `next` put right
 * after the current track, whose key is `after` (null when none was current, and they went
 * to the top).
 */
export interface Join {
	tracks: readonly Track[];
	keys: readonly string[];
	next: boolean;
	after: string | null;
}

/**
 * An edit of the list that a window whose copy is not the kept one hands over to the one
 * that keeps it (and that a sorted view follows for the tracks put next).
 */
export type ListEdit = { joined: Join } | { removed: string[] } | { cleared: true } | { mode: PlayMode } | { listed: readonly Track[] };

/**
 * A paired device's tracks read back at a start, in the playlist or the queue: registered, so
 * that their tags and gains are fetched ahead of their turn. A play that finds none yet goes
 * on at the fallback gain and under the file's name. A failure leaves the list as it is.
 */
export function registerPeerTracksReadBack(tracks: readonly Pick<Track, 'path'>[]): void {
	const peers = tracks.filter((t) => isPeerPath(t.path)).map((t) => ({ path: t.path, audio_hash: null }));
	if (peers.length) invoke('peer_tracks_register', { tracks: peers }).catch(() => {});
}

export function createPlaylistStore() {
	const state = writable<PlaylistState>(defaults());
	const epoch = writable(0);
	// A sorted or filtered view orders by its own snapshot, where the list's new neighbours
	// of the current track would keep their old place and so not play next; a window whose
	// copy is not the saved one hands new tracks to the window that keeps it.
	const editFollowers = new Set<(edit: ListEdit) => void>();
	const tellEdit = (edit: ListEdit) => {
		for (const follow of editFollowers) follow(edit);
	};
	let members = new Set<string>();
	let history: number[] = [];
	let cursor = -1;
	// The entry under the cursor left the list (the playing track was taken out): the cursor
	// is on the one played before it, which Previous then answers instead of stepping past it.
	let cursorLeft = false;
	// The current track left the list (the playing one taken out, here or in the playlist's
	// own window): the keys of the tracks that stood on either side of it, in the order Next
	// follows (null: it stood at that end). Next and Previous go on from its place; with no
	// current track they would start again from the top.
	let gap: { before: string | null; after: string | null } | null = null;
	// Tracks put next ("Als Nächstes") while shuffle is on, by key, the one to play first
	// first: shuffle's pick passed them over like any other track, though the user was told
	// they play next. Each leaves once it is current (or out of the list, or shuffle off).
	let upNext: string[] = [];

	let chain: Promise<void> = Promise.resolve();
	const saveFollowers = new Set<() => void>();
	let saveTimer: ReturnType<typeof setTimeout> | null = null;
	let everScheduled = false;
	let persistence = true;
	// The reason the last load could not read the stored playlist, or null. The list shown is
	// then empty or an old copy, and saved it would replace the user's whole playlist: the
	// edits are positions in a list, which do not carry over to the stored one, so nothing is
	// saved until a load reads it, and the user is told.
	let unread: string | null = null;
	// Told once until a load reads the playlist, which takes it down: it says the edits stay
	// unsaved, which is no longer so then.
	const unreadNotice = standingNotice();

	let backfillRunning = false;
	let backfillAgain = false;

	const current = () => get(state);
	const set = (s: PlaylistState) => state.set(s);

	// ------------------------------------------------------------ saving

	function scheduleSave(): void {
		everScheduled = true;
		if (saveTimer) clearTimeout(saveTimer);
		saveTimer = setTimeout(() => void runSave(), SAVE_DELAY_MS);
	}

	// Resolves whether the list as it stands is the saved one. `toldAnew`: the save was asked
	// for by a step that waits on it (undocking, docking back) and does not go on when it is
	// refused; the user must see why each time, so its notice is shown again even when one
	// was closed as read, and also when the program was away.
	function runSave(toldAnew = false): Promise<boolean> {
		saveTimer = null;
		if (!persistence) return chain.then(() => true);
		if (unread !== null) {
			if (toldAnew) unreadNotice.clear();
			tellUnread(unread);
			return chain.then(() => false);
		}
		let text: string;
		try {
			text = serialisePlaylist(current());
		} catch (e) {
			console.error('[playlist] serialise failed:', e);
			return chain.then(() => false);
		}
		let saved = false;
		chain = chain
			.then(() => invoke('save_playlist_state', { data: text }))
			.then(
				() => {
					saved = true;
					saveFailed = false;
					unsavedNotice.clear();
					for (const follow of saveFollowers) follow();
				},
				(e) => {
					saveFailed = true;
					console.error('[playlist] save_playlist_state failed:', e);
					if (toldAnew) unsavedNotice.clear();
					if (toldAnew || !unreached(e)) tellUnsaved(errorText(e));
				}
			);
		return chain.then(() => saved);
	}

	// The notice of a save the program refused (a full disk, a quota): the edits live on this
	// page only, and the next start would show the list from before them. Told once until a
	// save goes through, not again at each edit's save; its button saves the list as it is.
	const unsavedNotice = standingNotice();
	function tellUnsaved(reason: string): void {
		unsavedNotice.tell(translate('Playlist konnte nicht gespeichert werden: {error}', { error: translateBackend(reason) }), {
			timeout: 0,
			action: { label: 'Erneut versuchen', fn: () => saveToStorage() }
		});
	}

	// A save that failed because the program was away (it restarted) is made again once it is
	// back: else the edits made meanwhile waited for the next edit, and a tab that takes the
	// player over, or the next start, would read the list from before them.
	let saveFailed = false;
	onBridgeReturn(() => {
		if (saveFailed) scheduleSave();
	});

	function tellUnread(reason: string): void {
		unreadNotice.tell(translate('Playlist konnte nicht gelesen werden, Änderungen bleiben ungespeichert: {error}', { error: translateBackend(reason) }), {
			timeout: 0,
			action: { label: 'Erneut versuchen', fn: () => loadFromStorage() }
		});
	}

	/**
	 * Saves at once (a waiting save included) and resolves when every save so far is done:
	 * with true when the saved list is the one shown (as is a list never edited), false when
	 * the save was refused, or edits wait while the stored list could not be read.
	 */
	function saveToStorage({ toldAnew = false }: { toldAnew?: boolean } = {}): Promise<boolean> {
		if (saveTimer) clearTimeout(saveTimer);
		if (!everScheduled) return chain.then(() => true);
		return runSave(toldAnew);
	}

	/**
	 * Makes a waiting save at once; nothing when none waits. A phone that locks its screen or
	 * sends the app away may end it without an unload, and the last edit then never reached the
	 * disk; a list with no edit waiting is not written again at every lock.
	 */
	function flushSave(): Promise<void> {
		if (!saveTimer) return chain;
		clearTimeout(saveTimer);
		return runSave().then(() => {});
	}

	// ------------------------------------------------------------ statistics and tags

	async function hydrate(tracks: readonly Track[]): Promise<void> {
		if (tracks.length === 0) return;
		const paths = tracks.map((t) => t.path);
		// Each batch is matched while its answer is fresh in memory, and the answer is let go
		// at once. A requested track that already shows its figures keeps nothing (SETTLED):
		// a list whose figures are all current is not walked again below.
		const rows: (readonly number[] | undefined)[] = new Array(paths.length);
		let pending = 0;
		try {
			const listed = current().tracks;
			// The requested tracks usually stand in the list in the order asked for.
			let at = Math.max(0, listed.indexOf(tracks[0]));
			for (let i = 0; i < paths.length; i += STATS_BATCH) {
				const answer = await invoke<Record<string, number[]> | null>('get_track_stats_batch', {
					paths: paths.slice(i, i + STATS_BATCH)
				});
				if (!answer) continue;
				const now = current().tracks;
				const end = Math.min(i + STATS_BATCH, paths.length);
				for (let j = i; j < end; j++) {
					const t = now === listed ? listed[at] : undefined;
					const inLine = t !== undefined && t.path === paths[j];
					if (inLine) at++;
					const row = entryIn(answer, paths[j]);
					if (row === undefined) continue;
					if (inLine && sameStats(t.stats, row)) {
						rows[j] = SETTLED;
						continue;
					}
					rows[j] = row;
					pending++;
				}
			}
		} catch (e) {
			console.error('hydrateStatsForTracks failed:', e);
			return;
		}
		let tags: Record<string, string[]> = {};
		try {
			tags = (await invoke<Record<string, string[]> | null>('get_track_tags_batch', { paths })) ?? {};
		} catch {
			// tags are extra; statistics still apply
		}
		// Most tracks have no tags: an empty answer is not asked for each path.
		const tagsOf = noEntries(tags) ? null : new AnswerLookup(paths, paths.map((p) => entryIn(tags, p)));
		if (pending === 0 && !tagsOf) return;
		const statsOf = new AnswerLookup(paths, rows);
		const s = current();
		// Copied on the first change only: a track whose figures and tags are already these
		// stays the same object, and a list with nothing new stays the same list.
		let next: Track[] | null = null;
		for (let i = 0; i < s.tracks.length; i++) {
			const t = s.tracks[i];
			const row = statsOf.find(t.path);
			const list = tagsOf?.find(t.path);
			const newStats = row !== undefined && row !== SETTLED && !sameStats(t.stats, row);
			const newTags = list !== undefined && !sameList(t.tags, list);
			if (!newStats && !newTags) continue;
			const out: Track = { ...t };
			if (newStats) out.stats = statsFromRow(row!);
			if (newTags) out.tags = [...list!];
			next ??= s.tracks.slice();
			next[i] = out;
		}
		if (next) set({ ...s, tracks: next });
	}

	// ------------------------------------------------------------ metadata reads

	/** Reads `targets` one file at a time in batches, applying each batch by path key. */
	async function readMetadata(
		targets: readonly Track[],
		batchSize: number,
		apply: (track: Track, answer: TrackMetadata) => Track | null
	): Promise<{ changed: boolean; failed: number }> {
		let changed = false;
		let failed = 0;
		for (let i = 0; i < targets.length; i += batchSize) {
			const answers = new Map<string, TrackMetadata>();
			for (const t of targets.slice(i, i + batchSize)) {
				try {
					answers.set(pathKey(t.path), await invoke<TrackMetadata>('get_metadata', { path: t.path }));
				} catch {
					failed++;
				}
			}
			let batchChanged = false;
			if (answers.size > 0) {
				const s = current();
				const next = s.tracks.map((t) => {
					const a = answers.get(pathKey(t.path));
					const merged = a ? apply(t, a) : null;
					if (!merged) return t;
					batchChanged = true;
					return merged;
				});
				if (batchChanged) set({ ...s, tracks: next });
			}
			changed ||= batchChanged;
			if (batchChanged || batchSize === REFRESH_BATCH) await yieldToEventLoop();
		}
		return { changed, failed };
	}

	// A read answer replaces the metadata; the track keeps its own path and front-end fields.
	const overTrack = (t: Track, a: TrackMetadata): Track => {
		const out: Track = { ...t, ...withKnownDetails({ ...a, path: t.path }, t) };
		if (t.stats) out.stats = t.stats;
		else delete out.stats;
		if (t.tags) out.tags = t.tags;
		else delete out.tags;
		return out;
	};

	/**
	 * Old documents: tracks without title, duration or bit rate are read again. A track
	 * whose read fails stays as stored (its drive may just not be mounted at this start).
	 */
	async function refreshMetadata(): Promise<void> {
		const targets = current().tracks.filter(
			(t) => !isPeerPath(t.path) && (t.title == null || t.duration == null || t.bitrate == null)
		);
		const { failed } = await readMetadata(targets, REFRESH_BATCH, overTrack);
		// With failures the document stays old, so the next start tries those files again.
		if (failed === 0) scheduleSave();
	}

	async function backfillDurations(): Promise<void> {
		if (backfillRunning) {
			backfillAgain = true;
			return;
		}
		backfillRunning = true;
		let changed = false;
		try {
			do {
				backfillAgain = false;
				const targets = current().tracks.filter((t) => !isPeerPath(t.path) && t.duration == null);
				const r = await readMetadata(targets, BACKFILL_BATCH, (t, a) => (a.duration == null ? null : overTrack(t, a)));
				changed ||= r.changed;
			} while (backfillAgain);
		} finally {
			backfillRunning = false;
		}
		if (changed) scheduleSave();
	}

	// ------------------------------------------------------------ adding

	/** The tracks of `list` not yet present (and not repeated within it), keys recorded. */
	function admit(list: readonly Track[]): Track[] {
		const added: Track[] = [];
		for (const t of list) {
			const key = pathKey(t.path);
			if (members.has(key)) continue;
			members.add(key);
			added.push(t);
		}
		return added;
	}

	function afterAdding(given: readonly Track[], added: readonly Track[]): void {
		const bare = added.filter((t) => !t.stats);
		if (bare.length) void hydrate(bare);
		if (given.some((t) => t.duration == null)) void backfillDurations();
	}

	/** Answers the tracks that joined: those of `list` not present yet, each once. */
	function addTracks(list: readonly Track[]): readonly Track[] {
		const added = admit(list);
		if (added.length) {
			const s = current();
			// Tracks appended behind the place of the last one, taken out while it was current, follow it.
			if (gap && gap.after === null && s.currentIndex < 0) gap = { ...gap, after: pathKey(added[0].path) };
			set({ ...s, tracks: s.tracks.concat(added) });
			tellEdit({ joined: { tracks: added, keys: added.map((t) => pathKey(t.path)), next: false, after: null } });
			scheduleSave();
		}
		afterAdding(list, added);
		return added;
	}

	function insertAfterCurrent(list: readonly Track[]): void {
		const added = admit(list);
		if (added.length) {
			const s = current();
			// With the current track taken out they go to its place, where Next goes on.
			const at = s.currentIndex >= 0 ? s.currentIndex + 1 : gapIndex(s);
			const tracks = [...s.tracks.slice(0, at), ...added, ...s.tracks.slice(at)];
			carryHistory(s.tracks, tracks);
			const playing = s.tracks[s.currentIndex];
			const after = playing ? pathKey(playing.path) : (gap?.before ?? null);
			if (!playing && gap) gap = { ...gap, after: pathKey(added[0].path) };
			if (s.shuffle) {
				const keys = added.map((t) => pathKey(t.path));
				const fresh = new Set(keys);
				upNext = [...keys, ...upNext.filter((k) => !fresh.has(k))];
			}
			set({ ...s, tracks });
			tellEdit({ joined: { tracks: added, keys: added.map((t) => pathKey(t.path)), next: true, after } });
			scheduleSave();
		}
		afterAdding(list, added);
	}

	/**
	 * "Play next" of tracks from elsewhere: each lands right after the current track, in the
	 * given order; one the playlist holds already moves there (keeping its record), so a list
	 * that holds everything still takes the wish. The current track stays where it is.
	 * Answers how many tracks were put next (the current one and repeats not counted).
	 */
	function putAfterCurrent(list: readonly Track[]): number {
		const s = current();
		const playing = s.tracks[s.currentIndex];
		const playingKey = playing ? pathKey(playing.path) : null;
		const wanted = list.filter((t) => pathKey(t.path) !== playingKey);
		const keys = new Set(wanted.map((t) => pathKey(t.path)));
		const held = new Map<string, Track>();
		const present: number[] = [];
		s.tracks.forEach((t, i) => {
			const key = pathKey(t.path);
			if (!keys.has(key) || t === playing) return;
			present.push(i);
			if (!held.has(key)) held.set(key, t);
		});
		// Moved, not taken out: no follower hears of a removal.
		if (present.length) dropTracks(present);
		insertAfterCurrent(wanted.map((t) => held.get(pathKey(t.path)) ?? t));
		return keys.size;
	}

	// ------------------------------------------------------------ removing and moving

	/**
	 * Carries the shuffle history over a change of the track list: each entry follows its
	 * track to its new position, and an entry whose track left the list goes (the cursor
	 * stays on the entry it was on, or the one before a removed one). Tracks are the same
	 * records, or, for a list read anew, the same by `same` (their keys).
	 */
	function carryHistory(before: readonly Track[], after: readonly Track[], same: (t: Track) => unknown = (t) => t): void {
		if (history.length === 0) return;
		const position = new Map(after.map((t, i) => [same(t), i] as const));
		const kept: number[] = [];
		let at = -1;
		history.forEach((i, k) => {
			const moved = before[i] === undefined ? undefined : position.get(same(before[i]));
			if (moved !== undefined) kept.push(moved);
			if (k === cursor) {
				at = kept.length - 1;
				if (moved === undefined) cursorLeft = true;
			}
		});
		history = kept;
		cursor = Math.min(at, kept.length - 1);
	}

	/** The keys in the order Next follows: the view's, when it shows `path` (or any, without one). */
	function orderKeys(s: PlaylistState, path: string | null): string[] {
		const viewed = s.playOrder.length > 0 && (path === null || s.playOrder.includes(path));
		return (viewed ? s.playOrder : s.tracks.map((t) => t.path)).map(pathKey);
	}

	/** The first key of `order` from `at` on in direction `step` that `alive` holds; null past the end. */
	function nearestAlive(order: readonly string[], at: number, step: 1 | -1, alive: ReadonlySet<string>): string | null {
		for (let i = at + step; i >= 0 && i < order.length; i += step) if (alive.has(order[i])) return order[i];
		return null;
	}

	/**
	 * Notes the place of the current track of `before` when `after` no longer holds it; a place
	 * noted earlier moves its sides on past the tracks that leave now.
	 */
	function noteGap(before: PlaylistState, after: readonly Track[]): void {
		const alive = new Set(after.map((t) => pathKey(t.path)));
		const left = before.tracks[before.currentIndex];
		if (left) {
			if (alive.has(pathKey(left.path))) return;
			const order = orderKeys(before, left.path);
			const at = order.indexOf(pathKey(left.path));
			gap = { before: nearestAlive(order, at, -1, alive), after: nearestAlive(order, at, 1, alive) };
			return;
		}
		if (!gap || before.currentIndex >= 0) return;
		const order = orderKeys(before, null);
		const side = (key: string | null, step: 1 | -1) => {
			if (key === null || alive.has(key)) return key;
			const at = order.indexOf(key);
			return at < 0 ? key : nearestAlive(order, at, step, alive);
		};
		gap = { before: side(gap.before, -1), after: side(gap.after, 1) };
	}

	/** Where Next (1) or Previous (-1) go from the place of a current track taken out; undefined: the usual rule. */
	function gapStep(s: PlaylistState, step: 1 | -1): number | undefined {
		if (s.currentIndex >= 0 || !gap) return undefined;
		const key = step === 1 ? gap.after : gap.before;
		// It was the last: nothing follows it, unless the list starts over.
		if (key === null) return step === 1 && s.repeat !== 'all' ? -1 : undefined;
		const at = s.tracks.findIndex((t) => pathKey(t.path) === key);
		return at >= 0 ? at : undefined;
	}

	/** The index new tracks put "next" go to while no track is current: the place of one taken out, else the top. */
	function gapIndex(s: PlaylistState): number {
		if (!gap) return 0;
		const find = (key: string | null) => (key === null ? -1 : s.tracks.findIndex((t) => pathKey(t.path) === key));
		const after = find(gap.after);
		if (after >= 0) return after;
		const before = find(gap.before);
		return before >= 0 ? before + 1 : 0;
	}

	function rebuildMembers(tracks: readonly Track[]): void {
		members = new Set(tracks.map((t) => pathKey(t.path)));
	}

	/** Takes tracks out at the user's request: the followers hear which. */
	function removeTracks(indices: readonly number[]): void {
		const { tracks } = current();
		const paths = [...new Set(indices)].filter((i) => i >= 0 && i < tracks.length).map((i) => tracks[i].path);
		if (paths.length > 0) tellEdit({ removed: paths });
		dropTracks(indices);
	}

	// One pass over the list, whatever the number taken out: a copy of the list per track
	// froze the window for seconds when a selection of thousands was removed.
	function dropTracks(indices: readonly number[]): void {
		const before = current();
		const gone = new Set(indices.filter((i) => i >= 0 && i < before.tracks.length));
		if (gone.size === 0) return;
		const tracks: Track[] = [];
		let currentIndex = -1;
		before.tracks.forEach((t, i) => {
			if (gone.has(i)) return;
			if (i === before.currentIndex) currentIndex = tracks.length;
			tracks.push(t);
		});
		const s: PlaylistState = { ...before, tracks, currentIndex };
		carryHistory(before.tracks, s.tracks);
		noteGap(before, s.tracks);
		if (upNext.length) {
			const alive = new Set(s.tracks.map((t) => pathKey(t.path)));
			upNext = upNext.filter((k) => alive.has(k));
		}
		rebuildMembers(s.tracks);
		set(s);
		scheduleSave();
	}

	function swapInto(tracks: Track[], a: number, b: number, cur: number): number {
		[tracks[a], tracks[b]] = [tracks[b], tracks[a]];
		if (cur === a) return b;
		if (cur === b) return a;
		return cur;
	}

	function moveUp(indices: readonly number[]): void {
		const s = current();
		if (indices.length === 0) return;
		const sorted = [...new Set(indices)].sort((a, b) => a - b);
		if (sorted[0] <= 0 || sorted[sorted.length - 1] >= s.tracks.length) return;
		const tracks = s.tracks.slice();
		let cur = s.currentIndex;
		for (const i of sorted) cur = swapInto(tracks, i, i - 1, cur);
		carryHistory(s.tracks, tracks);
		set({ ...s, tracks, currentIndex: cur });
		scheduleSave();
		tellEdit({ listed: tracks });
	}

	function moveDown(indices: readonly number[]): void {
		const s = current();
		if (indices.length === 0) return;
		const sorted = [...new Set(indices)].sort((a, b) => b - a);
		if (sorted[0] >= s.tracks.length - 1 || sorted[sorted.length - 1] < 0) return;
		const tracks = s.tracks.slice();
		let cur = s.currentIndex;
		for (const i of sorted) cur = swapInto(tracks, i, i + 1, cur);
		carryHistory(s.tracks, tracks);
		set({ ...s, tracks, currentIndex: cur });
		scheduleSave();
		tellEdit({ listed: tracks });
	}

	function moveTracksTo(indices: readonly number[], targetIndex: number): void {
		const s = current();
		const chosen = [...new Set(indices)].filter((i) => i >= 0 && i < s.tracks.length).sort((a, b) => a - b);
		if (chosen.length === 0) return;
		const picked = new Set(chosen);
		const block = chosen.map((i) => s.tracks[i]);
		const rest = s.tracks.filter((_, i) => !picked.has(i));
		const below = chosen.filter((i) => i < targetIndex).length;
		const at = Math.max(0, Math.min(rest.length, targetIndex - below));
		const tracks = [...rest.slice(0, at), ...block, ...rest.slice(at)];
		const currentTrack = s.currentIndex >= 0 ? s.tracks[s.currentIndex] : null;
		const currentIndex = currentTrack ? tracks.indexOf(currentTrack) : -1;
		carryHistory(s.tracks, tracks);
		set({ ...s, tracks, currentIndex });
		scheduleSave();
		tellEdit({ listed: tracks });
	}

	// ------------------------------------------------------------ position, shuffle, repeat

	function setCurrentIndex(index: number): void {
		const s = current();
		if (s.shuffle && index >= 0) {
			history = history.slice(0, cursor + 1);
			if (history[cursor] !== index) history.push(index);
			while (history.length > HISTORY_LIMIT) history.shift();
			cursor = history.length - 1;
		}
		cursorLeft = false;
		gap = null;
		const playing = s.tracks[index];
		if (playing && upNext.length) upNext = upNext.filter((k) => k !== pathKey(playing.path));
		set({ ...s, currentIndex: index });
		scheduleSave();
	}

	const tellModes = () => {
		const { shuffle, repeat } = current();
		tellEdit({ mode: { shuffle, repeat } });
	};

	function toggleShuffle(): void {
		const s = current();
		const on = !s.shuffle;
		history = on && s.currentIndex >= 0 ? [s.currentIndex] : [];
		cursor = history.length - 1;
		cursorLeft = false;
		// Off, they stand right after the current track, where the list's order plays them.
		upNext = [];
		set({ ...s, shuffle: on });
		scheduleSave();
		tellModes();
	}

	function cycleRepeat(): void {
		const s = current();
		const repeat: RepeatMode = s.repeat === 'none' ? 'one' : s.repeat === 'one' ? 'all' : 'none';
		set({ ...s, repeat });
		scheduleSave();
		tellModes();
	}

	const randomIndex = (n: number) => Math.floor(Math.random() * n);

	/** The index of the path one step from the current track in the view's order, or undefined. */
	function playOrderStep(s: PlaylistState, step: 1 | -1): number | undefined {
		if (s.playOrder.length === 0 || s.currentIndex < 0) return undefined;
		const order = s.playOrder;
		const at = order.indexOf(s.tracks[s.currentIndex]?.path);
		if (at < 0) return undefined;
		let j = at + step;
		if (j >= order.length || j < 0) {
			if (s.repeat !== 'all') return step === 1 ? -1 : s.currentIndex;
			j = step === 1 ? 0 : order.length - 1;
		}
		const index = s.tracks.findIndex((t) => t.path === order[j]);
		return index >= 0 ? index : undefined;
	}

	/** Under shuffle, the first track put next that is not the current one; -1 when none waits. */
	function putNextIndex(s: PlaylistState = current()): number {
		if (!s.shuffle) return -1;
		for (const key of upNext) {
			const at = s.tracks.findIndex((t) => pathKey(t.path) === key);
			if (at >= 0 && at !== s.currentIndex) return at;
		}
		return -1;
	}

	/**
	 * The index Next goes to. `playing` is the track that sounds, when it may be another than
	 * the current one: a track of the list queued "Als Nächstes" plays outside it, and a pick
	 * under shuffle, drawn from a history without it, was that very track again.
	 */
	function getNextIndex(s: PlaylistState = current(), playing?: string | null): number {
		const n = s.tracks.length;
		if (n === 0) return -1;
		if (s.repeat === 'one') return s.currentIndex;
		if (s.shuffle) {
			const chosen = putNextIndex(s);
			if (chosen >= 0) return chosen;
			const sounding = playing ? s.tracks.findIndex((t) => pathKey(t.path) === pathKey(playing)) : -1;
			const recentCount = Math.min(10, Math.floor(n / 2));
			const recent = new Set(recentCount > 0 ? history.slice(-recentCount) : []);
			if (sounding >= 0) recent.add(sounding);
			const free: number[] = [];
			for (let i = 0; i < n; i++) if (!recent.has(i)) free.push(i);
			if (free.length) return free[randomIndex(free.length)];
			if (n === 1) return 0;
			const others = [...Array(n).keys()].filter((i) => i !== s.currentIndex);
			const spare = others.filter((i) => i !== sounding);
			return spare.length ? spare[randomIndex(spare.length)] : others[randomIndex(others.length)];
		}
		const resumed = gapStep(s, 1);
		if (resumed !== undefined) return resumed;
		const ordered = playOrderStep(s, 1);
		if (ordered !== undefined) return ordered;
		const next = s.currentIndex + 1;
		if (next < n) return next;
		return s.repeat === 'all' ? 0 : -1;
	}

	function getPrevIndex(s: PlaylistState = current()): number {
		const n = s.tracks.length;
		if (n === 0) return -1;
		if (s.shuffle) {
			if (cursorLeft && cursor >= 0) {
				cursorLeft = false;
				return history[cursor];
			}
			if (cursor > 0) return history[--cursor];
			return randomIndex(n);
		}
		const resumed = gapStep(s, -1);
		if (resumed !== undefined) return resumed;
		const ordered = playOrderStep(s, -1);
		if (ordered !== undefined) return ordered;
		const prev = s.currentIndex - 1;
		if (prev >= 0) return prev;
		return s.repeat === 'all' ? n - 1 : s.currentIndex;
	}

	// ------------------------------------------------------------ updates from elsewhere

	const fileFollowers = new Set<(change: FileChange) => void>();
	const tellFollowers = (change: FileChange) => {
		for (const follow of fileFollowers) follow(change);
	};

	/** A file renamed or moved: as renamePaths with the one pair. */
	const renamePath = (oldPath: string, newPath: string): void => renamePaths([{ from: oldPath, to: newPath }]);

	/**
	 * Files renamed or moved, each track whose key is a `from` key taking its `to` path, as
	 * one rename after the other; followers hear of each. A relink of a moved folder brings
	 * thousands at once, and one pass over the list per file froze the window for minutes.
	 */
	function renamePaths(pairs: readonly { from: string; to: string }[]): void {
		for (const { from, to } of pairs) tellFollowers({ renamed: { from, to } });
		const moves = new Map<string, { path: string; key: string }>();
		const froms = new Set<string>();
		const tos = new Set<string>();
		let chained = false;
		for (const { from, to } of pairs) {
			const oldKey = pathKey(from);
			const newKey = pathKey(to);
			// One renamed onto another's name (a to b, b to c) depends on the order.
			chained ||= froms.has(newKey) || tos.has(oldKey);
			froms.add(oldKey);
			tos.add(newKey);
			if (members.has(oldKey) && !moves.has(oldKey)) moves.set(oldKey, { path: to, key: newKey });
		}
		if (!chained) return applyRenames(moves);
		for (const { from, to } of pairs) {
			const oldKey = pathKey(from);
			if (members.has(oldKey)) applyRenames(new Map([[oldKey, { path: to, key: pathKey(to) }]]));
		}
	}

	function applyRenames(moves: ReadonlyMap<string, { path: string; key: string }>): void {
		if (moves.size === 0) return;
		const s = current();
		const tracks = s.tracks.map((t) => {
			const to = moves.get(pathKey(t.path));
			return to === undefined ? t : { ...t, path: to.path };
		});
		const keyOf = (k: string) => moves.get(k)?.key ?? k;
		if (gap) gap = { before: gap.before === null ? null : keyOf(gap.before), after: gap.after === null ? null : keyOf(gap.after) };
		// A track put next under shuffle still plays next under its new name.
		if (upNext.some((k) => moves.has(k))) upNext = [...new Set(upNext.map(keyOf))];
		// The list may hold a new path already (the moved file added again from its new folder
		// before the old entry was relinked): renamed, the file would stand in it twice. It
		// keeps its first place; the current mark stays on the file.
		const newKeys = new Set([...moves.values()].map((m) => m.key));
		const firstAt = new Map<string, number>();
		const merged: Track[] = [];
		let currentIndex = -1;
		tracks.forEach((t, i) => {
			const key = pathKey(t.path);
			const renamed = newKeys.has(key);
			const at = renamed ? firstAt.get(key) : undefined;
			if (at !== undefined) {
				if (i === s.currentIndex) currentIndex = at;
				return;
			}
			if (renamed) firstAt.set(key, merged.length);
			if (i === s.currentIndex) currentIndex = merged.length;
			merged.push(t);
		});
		if (merged.length < tracks.length) carryHistory(s.tracks, merged, (t) => keyOf(pathKey(t.path)));
		rebuildMembers(merged);
		set({ ...s, tracks: merged, currentIndex });
		scheduleSave();
		// A relink onto a path with a history of its own merges the two: the figures and tags
		// each entry brought along are one row's, not the song's now.
		void hydrate(merged.filter((t) => newKeys.has(pathKey(t.path))));
	}

	function updateTrackMetadata(path: string, fields: Partial<TrackMetadata>): void {
		tellFollowers({ retagged: { path, fields } });
		const s = current();
		let changed = false;
		const tracks = s.tracks.map((t) => {
			if (t.path !== path) return t;
			changed = true;
			return { ...t, ...fields };
		});
		if (!changed) return;
		if (fields.path !== undefined && fields.path !== path) rebuildMembers(tracks);
		set({ ...s, tracks });
	}

	function updateTrackStats(path: string, partial: Partial<TrackStats>, options: UpdateStatsOptions = {}): void {
		updateTracksStats([{ path, stats: partial }], options);
	}

	/**
	 * The statistics of many files at once, as updateTrackStats for each in turn (a later
	 * entry of one file wins), in one pass and one change of the list: the ratings of a CSV
	 * import went through the whole list, and had it drawn again, per track.
	 */
	function updateTracksStats(entries: readonly { path: string; stats: Partial<TrackStats> }[], options: UpdateStatsOptions = {}): void {
		const byKey = new Map<string, Partial<TrackStats>>();
		for (const { path, stats } of entries) {
			const key = pathKey(path);
			byKey.set(key, { ...byKey.get(key), ...stats });
		}
		const s = current();
		let changed = false;
		const tracks = byKey.size === 0 ? s.tracks : s.tracks.map((t) => {
			const partial = byKey.get(pathKey(t.path));
			if (!partial) return t;
			const base = t.stats ?? ZERO_STATS;
			const differs = (Object.keys(partial) as (keyof TrackStats)[]).some(
				(k) => partial[k] !== undefined && partial[k] !== base[k]
			);
			if (!differs) return t;
			changed = true;
			const stats = { ...base };
			for (const k of Object.keys(partial) as (keyof TrackStats)[]) if (partial[k] !== undefined) stats[k] = partial[k]!;
			return { ...t, stats };
		});
		if (changed) set({ ...s, tracks });
		if (!options.silent) bumpStatsEpoch();
	}

	/** Adds to counters of a path's statistics (the play-session bookkeeping). */
	function addToTrackStats(path: string, deltas: Partial<TrackStats>): void {
		const track = current().tracks.find((t) => pathKey(t.path) === pathKey(path));
		if (!track) return;
		const base = track.stats ?? ZERO_STATS;
		const partial: Partial<TrackStats> = {};
		for (const k of Object.keys(deltas) as (keyof TrackStats)[]) partial[k] = base[k] + (deltas[k] ?? 0);
		updateTrackStats(path, partial);
	}

	function updateTrackUserTags(path: string, tags: readonly string[]): void {
		updateTracksUserTags([{ path, tags }]);
	}

	/**
	 * The user's tags of many files at once, as updateTrackUserTags for each in turn (a later
	 * entry of one file wins), in one pass and one change of the list: tags taken for a few
	 * thousand rated tracks went through the whole list, and had it drawn again, per track.
	 */
	function updateTracksUserTags(entries: readonly { path: string; tags: readonly string[] }[]): void {
		const byKey = new Map<string, readonly string[]>();
		for (const { path, tags } of entries) {
			tellFollowers({ tagged: { path, tags: [...tags] } });
			byKey.set(pathKey(path), tags);
		}
		if (byKey.size === 0) return;
		const s = current();
		let changed = false;
		const next = s.tracks.map((t) => {
			const tags = byKey.get(pathKey(t.path));
			if (!tags || sameList(t.tags ?? [], tags)) return t;
			changed = true;
			return { ...t, tags: [...tags] };
		});
		if (changed) set({ ...s, tracks: next });
	}

	function setPlayOrder(paths: readonly string[]): void {
		const s = current();
		if (s.playOrder.length === paths.length && s.playOrder.every((p, i) => p === paths[i])) return;
		set({ ...s, playOrder: [...paths] });
	}

	function clear(): void {
		tellEdit({ cleared: true });
		members = new Set();
		history = [];
		cursor = -1;
		cursorLeft = false;
		gap = null;
		upNext = [];
		set(defaults());
		epoch.update((n) => n + 1);
		scheduleSave();
	}

	/**
	 * Puts back a state read with `getState` (the undo of a clear or a replacement): its
	 * tracks, current mark, shuffle and repeat. The view's sort, filter and search start
	 * afresh, as after any replacement of the whole list.
	 */
	function restore(before: PlaylistState): void {
		// A track started since then is the one playing: the mark goes to it where the old list
		// holds it, and to none where not, never back to the track that played before.
		const now = current();
		const started = now.tracks[now.currentIndex];
		const startedKey = started ? pathKey(started.path) : null;
		const currentIndex = startedKey === null ? before.currentIndex : before.tracks.findIndex((t) => pathKey(t.path) === startedKey);
		rebuildMembers(before.tracks);
		history = before.shuffle && currentIndex >= 0 ? [currentIndex] : [];
		cursor = history.length - 1;
		cursorLeft = false;
		gap = null;
		upNext = [];
		set({ ...before, tracks: [...before.tracks], currentIndex, sortMode: 'none', playOrder: [] });
		epoch.update((n) => n + 1);
		scheduleSave();
		tellEdit({ listed: current().tracks });
	}

	// ------------------------------------------------------------ loading

	// Loads may overlap (a reload after each save of the window that keeps the playlist), and
	// their answers come in any order: only the newest one is taken.
	let loads = 0;
	async function loadFromStorage(): Promise<void> {
		const mine = ++loads;
		let text: string | null;
		try {
			text = await invoke<string | null>('load_playlist_state');
		} catch (e) {
			console.error('Failed to load playlist:', e);
			if (mine !== loads) return;
			unread = errorText(e);
			// A window that keeps the playlist tells at once; any other when it would save.
			if (persistence) tellUnread(unread);
			return;
		}
		if (mine !== loads) return;
		// A file cut short by a crash or broken by hand still holds the playlist, for the
		// user to mend: it is treated as unread, so that no save goes over it.
		let doc: Record<string, unknown> | null = null;
		if (text) {
			try {
				const parsed: unknown = JSON.parse(text);
				if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) doc = parsed as Record<string, unknown>;
				// Tracks that are there but in no list are a playlist mangled by hand, not an
				// empty one: read as empty, the next edit saved over every track it held.
				if (doc && 'tracks' in doc && !Array.isArray(doc.tracks)) doc = null;
			} catch {
				// told below
			}
			if (!doc) {
				console.error('Failed to load playlist: playlist.json does not hold a playlist');
				unread = 'Die Datei playlist.json ist beschädigt';
				if (persistence) tellUnread(unread);
				return;
			}
		}
		unread = null;
		unreadNotice.clear();
		try {
			if (!doc) return;
			// A saved empty list is a playlist too: a copy reloaded after another window
			// emptied it must not keep (and write back) the tracks it held before.
			if (!doc || !Array.isArray(doc.tracks)) return;
			const ci = typeof doc.currentIndex === 'number' ? doc.currentIndex : -1;
			// Entries that name no file are left out; the mark counts the stored entries, so
			// it stays on its track (none when that entry is one of them). A file an older
			// document lists twice stands once, at its first place, and keeps the mark: every
			// window marks the playing track where its path is first found, so Next from a
			// later entry went back to the first one and round again.
			const tracks: Track[] = [];
			const firstAt = new Map<string, number>();
			let currentIndex = -1;
			(doc.tracks as unknown[]).forEach((e, i) => {
				if (typeof e !== 'object' || e === null || typeof (e as Record<string, unknown>).path !== 'string') return;
				const track = trackFromStored(e as Record<string, unknown>);
				const key = pathKey(track.path);
				const at = firstAt.get(key);
				if (at !== undefined) {
					if (i === ci) currentIndex = at;
					return;
				}
				firstAt.set(key, tracks.length);
				if (i === ci) currentIndex = tracks.length;
				tracks.push(track);
			});
			rebuildMembers(tracks);
			const repeat: RepeatMode = doc.repeat === 'one' || doc.repeat === 'all' ? doc.repeat : 'none';
			const shuffle = doc.shuffle === true;
			const was = current();
			if (shuffle && was.shuffle) {
				// The same shuffle read anew (the playlist's own window saved it, as it does at
				// every track): what was played stays played, and Previous goes back through it.
				carryHistory(was.tracks, tracks, (t) => pathKey(t.path));
				if (currentIndex >= 0 && history[cursor] !== currentIndex) {
					history = [...history.slice(0, cursor + 1), currentIndex].slice(-HISTORY_LIMIT);
					cursor = history.length - 1;
					cursorLeft = false;
				}
			} else {
				// The history starts with the shown track, as turning shuffle on starts it:
				// shuffle's next is then never that track again.
				history = shuffle && currentIndex >= 0 ? [currentIndex] : [];
				cursor = history.length - 1;
				cursorLeft = false;
			}
			// The playing track taken out in the playlist's own window: this copy, which Next
			// goes by, goes on from its place too.
			if (currentIndex >= 0) gap = null;
			else noteGap(current(), tracks);
			// Put next here while the playlist's window saved: they still play next.
			const held = new Set(tracks.map((t) => pathKey(t.path)));
			upNext = shuffle ? upNext.filter((k) => held.has(k)) : [];
			set({
				tracks,
				currentIndex,
				shuffle,
				repeat,
				sortMode: typeof doc.sortMode === 'string' ? doc.sortMode : 'none',
				playOrder: []
			});
			const version = typeof doc.version === 'number' ? doc.version : 3;
			if (version < PLAYLIST_VERSION) void refreshMetadata();
			else void backfillDurations();
			registerPeerTracksReadBack(tracks);
			await hydrate(tracks);
		} catch (e) {
			console.error('Failed to load playlist:', e);
		}
	}

	async function scanFolder(path: string): Promise<TrackMetadata[]> {
		let answer: TrackMetadata[];
		try {
			// The scan answers in path order; a folder is added the way the library lists an
			// album, so that disc 1 comes before disc 2 whatever the files are called.
			answer = sortTracks((await invoke<TrackMetadata[]>('scan_folder', { path })) ?? [], 'album');
		} catch (e) {
			console.error('Failed to scan folder:', e);
			throw e;
		}
		addTracks(answer);
		return answer;
	}

	onRatingsChange((ratings) => ratings.length > 0 && updateTracksStats(ratings.map((r) => ({ path: r.path, stats: { rating: r.rating } }))));

	/** A store of one part of the state that tells only when that part is replaced. */
	function part<T>(pick: (s: PlaylistState) => T): Readable<T> {
		return {
			subscribe(run) {
				let first = true;
				let last: T;
				return state.subscribe((s) => {
					const v = pick(s);
					if (!first && Object.is(v, last)) return;
					first = false;
					last = v;
					run(v);
				});
			}
		};
	}

	return {
		subscribe: state.subscribe,
		tracks: part((s) => s.tracks),
		currentIndex: part((s) => s.currentIndex),
		shuffle: part((s) => s.shuffle),
		repeat: part((s) => s.repeat),
		playlistEpoch: { subscribe: epoch.subscribe } as Readable<number>,
		getState: current,
		addTrack: (track: Track): void => void addTracks([track]),
		addTracks,
		insertAfterCurrent,
		putAfterCurrent,
		removeTrack: (index: number) => removeTracks([index]),
		removeTracks,
		moveUp,
		moveDown,
		moveTracksTo,
		clear,
		restore,
		setCurrentIndex,
		toggleShuffle,
		cycleRepeat,
		scanFolder,
		renamePath,
		renamePaths,
		/**
		 * Tells `fn` of every file renamed (renamePath), read again after its tags changed
		 * (updateTrackMetadata) or given the user's tags (updateTrackUserTags), held in the
		 * list or not; answers the leave.
		 */
		followFiles(fn: (change: FileChange) => void): () => void {
			fileFollowers.add(fn);
			return () => void fileFollowers.delete(fn);
		},
		/** Tells `fn` after every save that reached the back end; answers the leave. */
		followSaves(fn: () => void): () => void {
			saveFollowers.add(fn);
			return () => void saveFollowers.delete(fn);
		},
		/**
		 * Tells `fn` of every edit a user makes: tracks that join (appended or put next), the
		 * paths a removal takes out and every clear (both before they happen), every turn of
		 * shuffle or repeat, and the whole list after a move or an undo (not a load); answers
		 * the leave.
		 */
		followEdits(fn: (edit: ListEdit) => void): () => void {
			editFollowers.add(fn);
			return () => void editFollowers.delete(fn);
		},
		updateTrackMetadata,
		updateTrackStats,
		addToTrackStats,
		updateTrackUserTags,
		updateTracksUserTags,
		setPlayOrder,
		getNextIndex,
		getPrevIndex,
		/** Under shuffle, the index of a track put next that waits to play (not random, as the rest); -1 when none. */
		putNextIndex,
		/**
		 * A track of the list is being started: put next, it waits no longer, whether it starts
		 * or not (one that does not would be picked again at every Next).
		 */
		startingTrack(path: string): void {
			const key = pathKey(path);
			upNext = upNext.filter((k) => k !== key);
		},
		saveToStorage,
		flushSave,
		setPersistence: (on: boolean) => void (persistence = on),
		loadFromStorage,
		/** Statistics and tags for these tracks (done when the promise resolves). */
		hydrate
	};
}

export const playlistStore = createPlaylistStore();
export const playlistTracks = playlistStore.tracks;
export const currentIndex = playlistStore.currentIndex;
export const playlistEpoch = playlistStore.playlistEpoch;
