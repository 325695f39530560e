// Where the library panel's data come from: this device's library, or the library of a
// paired device asked over the network. A paired device's artists and albums come first,
// its tracks only once a view needs them, its title search is asked of the device itself;
// every answer that arrives after the source changed is dropped.
import { errorText, invoke } from '../shared/ipc';
import { newestOnly } from '../shared/newest';
import { followPairedDevices, reachableDevices, readReachableDevices, type PeerChoice } from '../shared/pairedDevices';
import { matchesSearch, searchTerms } from '../shared/listHelpers';
import { albumOwner, displayPath, loadLocal, type Album, type Artist, type LibraryData, type LibraryTrack, type LibraryView } from './library';

export const LOCAL = 'local';
/** How long the title search waits after the last keystroke before it asks the device. */
export const PEER_SEARCH_DELAY_MS = 300;

export type PairedState = 'loading' | 'error' | 'tracks' | 'empty' | null;

const emptyData = (): LibraryData => ({ artists: [], albums: [], tracks: [], folders: [] });

/** The error line of the unreachable state: left out when the headline says it already. */
export const unreachableDetail = (error: string | null): string | null => (error && !error.includes('nicht erreichbar') ? error : null);

export class LibrarySource {
	/** The paired devices that can be reached, as {device_id, name}. */
	devices: PeerChoice[] = $state([]);
	source = $state(LOCAL);
	// Replaced whole on every load, never changed in place: a deep proxy of a large library
	// would cost more than everything the panel does with it.
	data: LibraryData = $state.raw(emptyData());
	/** This device's library has been read once. */
	loaded = $state(false);
	loading = $state(false);
	tracksLoading = $state(false);
	tracksLoaded = $state(false);
	/** This device's artists and albums are still on their way behind its first tracks. */
	listsLoading = $state(false);
	error: string | null = $state(null);
	/** The device's answer to the last title search, or null. */
	searchResult: LibraryTrack[] | null = $state.raw(null);
	/** The trimmed text `searchResult` answers: typing goes on while the device is asked again. */
	searchResultFor = $state('');

	private generation = 0;
	private readonly loads = newestOnly();
	private searchTimer: ReturnType<typeof setTimeout> | null = null;
	private searched = '';

	/** `onRatings` receives the stars a paired device's tracks come with. */
	constructor(private readonly onRatings: (ratings: Record<string, number>) => void = () => {}) {}

	get paired(): boolean {
		return this.source !== LOCAL;
	}

	get device(): PeerChoice | null {
		return this.paired ? (this.devices.find((d) => d.device_id === this.source) ?? { device_id: this.source, name: this.source }) : null;
	}

	/**
	 * Whether whole tracks lists are at hand (the group checkboxes need them): a device's once
	 * they are loaded, this device's once the rest has followed its first tracks.
	 */
	get hasTracks(): boolean {
		return this.paired ? this.tracksLoaded : !this.tracksLoading;
	}

	/**
	 * The track count of the panel's status line: the loaded tracks once they are at hand,
	 * before that what the device's artists add up to (the first tracks while the artists
	 * have yet to come).
	 */
	get trackCount(): number {
		if (this.hasTracks) return this.data.tracks.length;
		return Math.max(this.data.tracks.length, this.data.artists.reduce((n, a) => n + (a.track_count ?? 0), 0));
	}

	/** This device's library has been read and holds no track: the empty-library state. */
	get empty(): boolean {
		return !this.paired && this.loaded && this.data.tracks.length === 0;
	}

	/**
	 * This device's tracks could not be read and none are shown: the empty-library state would
	 * tell of a library that may well be full, and ask for folders the library holds already.
	 */
	get unreadable(): boolean {
		return !this.paired && this.error !== null && this.data.tracks.length === 0;
	}

	/** Which of the paired source's states stands in for an empty list, if any. */
	get pairedState(): PairedState {
		if (!this.paired) return null;
		if (this.loading) return 'loading';
		if (this.error !== null) return 'error';
		if (this.tracksLoading) return 'tracks';
		const d = this.data;
		return d.artists.length === 0 && d.albums.length === 0 && d.tracks.length === 0 ? 'empty' : null;
	}

	/** Reads the paired devices that can be reached; a failure lists none. */
	async loadDevices(): Promise<void> {
		this.devices = await reachableDevices();
	}

	/**
	 * Reads the devices again whenever one is paired or removed; `onGone` is called when the
	 * device shown has left the list (the panel goes back to this device's library). A list
	 * that cannot be read changes nothing. Returns the stop.
	 */
	followDevices(onGone: () => void): () => void {
		const reads = newestOnly();
		return followPairedDevices(async () => {
			const current = reads.begin();
			const list = await readReachableDevices();
			if (list === null || !current()) return;
			this.devices = list;
			if (this.paired && !list.some((d) => d.device_id === this.source)) onGone();
		});
	}

	/** Switches to another source: everything of the old one is forgotten, then the new one loads. */
	async setSource(id: string): Promise<void> {
		this.source = id;
		this.generation++;
		this.cancelSearch();
		this.searchResult = null;
		// this device's library counts as read again only once its answers are in: until then
		// its emptied lists are no empty library
		this.loaded = this.loading = this.tracksLoading = this.tracksLoaded = this.listsLoading = false;
		this.error = null;
		this.data = emptyData();
		await this.load();
	}

	/** Loads the current source (again): "Erneut versuchen" runs this. */
	async load(): Promise<void> {
		const gen = this.generation;
		// Reloads overlap (two scans ending close together, a retry pressed twice): an older
		// one answering last put back the library as it was before the newer one read it.
		const newest = this.loads.begin();
		const current = () => gen === this.generation && newest();
		if (!this.paired) {
			// The error of a failed read stands while the retry runs: the state would flicker to an empty library.
			let failure: string | null = null;
			// A reload (after a scan) keeps the whole library shown until the whole is read
			// again: its first tracks in its place shrank a large library to them for seconds,
			// and with it the folder tree, the counts and the place the user was at.
			const shown = this.loaded && !this.tracksLoading ? this.data.tracks.length : 0;
			const data = await loadLocal(
				this.data,
				(first, lists) => {
					if (!current() || first.tracks.length < shown) return;
					this.data = first;
					this.loaded = true;
					this.tracksLoading = true;
					this.listsLoading = !lists;
				},
				(e) => (failure = errorText(e))
			);
			if (!current()) return;
			this.error = failure;
			this.data = data;
			this.loaded = true;
			this.tracksLoading = this.listsLoading = false;
			return;
		}
		const deviceId = this.source;
		this.loading = true;
		this.error = null;
		try {
			const [artists, albums] = await Promise.all([invoke<Artist[]>('peer_library_artists', { deviceId }), invoke<Album[]>('peer_library_albums', { deviceId })]);
			if (!current()) return;
			this.data = { ...this.data, artists: artists ?? [], albums: albums ?? [] };
		} catch (e) {
			if (current()) this.error = errorText(e);
		} finally {
			if (current()) this.loading = false;
		}
	}

	/**
	 * Fetches all of a paired device's tracks the first time a view needs them: the folders
	 * and genres views, and the titles view without a search.
	 */
	async ensureTracks(view: LibraryView, search: string): Promise<void> {
		if (!this.paired || this.loading || this.tracksLoaded || this.tracksLoading || this.error !== null) return;
		if (!(view === 'folders' || view === 'genres' || (view === 'files' && search === ''))) return;
		const gen = this.generation;
		this.tracksLoading = true;
		try {
			const tracks = (await invoke<LibraryTrack[]>('peer_library_tracks', { deviceId: this.source })) ?? [];
			if (gen !== this.generation) return;
			this.took(tracks);
			this.data = { ...this.data, tracks };
			this.tracksLoaded = true;
		} catch (e) {
			if (gen === this.generation) this.error = errorText(e);
		} finally {
			if (gen === this.generation) this.tracksLoading = false;
		}
	}

	/**
	 * The titles view's search on a paired device: from two characters on the device is asked,
	 * once typing has paused; shorter texts clear its answer. Failures are ignored.
	 */
	search(text: string): void {
		if (!this.paired) return;
		const query = text.trim();
		if (query === this.searched && (this.searchTimer !== null || this.searchResult !== null)) return;
		this.cancelSearch();
		this.searched = query;
		if (query.length < 2) {
			this.searchResult = null;
			return;
		}
		const gen = this.generation;
		this.searchTimer = setTimeout(() => {
			this.searchTimer = null;
			invoke<LibraryTrack[]>('peer_library_tracks', { deviceId: this.source, query }).then(
				(tracks) => {
					if (gen !== this.generation || this.searched !== query) return;
					this.took(tracks ?? []);
					this.searchResult = tracks ?? [];
					this.searchResultFor = query;
				},
				() => {}
			);
		}, PEER_SEARCH_DELAY_MS);
	}

	/**
	 * The device's title search hits for the text typed now, or null when it has none to give.
	 * An answer to an earlier text stands until the device answers this one (it may take
	 * seconds, or fail), but only with its tracks that match this text too: whole, it listed
	 * tracks of the former search under this one, and "Abspielen" played them.
	 * Once all the device's tracks are in, the view matches them itself: the device answers
	 * a search with at most 100 tracks, and in a large library a common word has more.
	 */
	searchHits(text: string, rootPrefix: string): LibraryTrack[] | null {
		const hits = this.paired && !this.tracksLoaded ? this.searchResult : null;
		if (!hits || this.searchResultFor === text.trim()) return hits;
		const terms = searchTerms(text);
		return hits.filter((t) => matchesSearch(t, terms, (x) => displayPath(x.path), rootPrefix));
	}

	/** The tracks of an artist or album of the source; an empty list when the fetch fails or the source changed. */
	async detailTracks(view: 'artists' | 'albums', subject: Artist | Album): Promise<LibraryTrack[] | null> {
		const gen = this.generation;
		let list: LibraryTrack[];
		try {
			if (!this.paired)
				list =
					view === 'artists'
						? await invoke<LibraryTrack[]>('library_get_tracks_by_artist', { artist: subject.name })
						: await invoke<LibraryTrack[]>('library_get_tracks_by_album', { album: subject.name, artist: (subject as Album).artist ?? null });
			else
				list =
					view === 'artists'
						? await invoke<LibraryTrack[]>('peer_library_tracks', { deviceId: this.source, artist: subject.name })
						: await invoke<LibraryTrack[]>('peer_library_tracks', { deviceId: this.source, album: subject.name, albumArtist: (subject as Album).artist ?? null });
		} catch {
			return gen === this.generation ? [] : null;
		}
		if (gen !== this.generation) return null;
		list = list ?? [];
		if (this.paired) this.took(list);
		// asked without an artist the store answers the album of every artist: keep those it files under none
		return view === 'albums' && (subject as Album).artist == null ? list.filter((t) => albumOwner(t) === null) : list;
	}

	destroy(): void {
		this.generation++;
		this.cancelSearch();
	}

	private cancelSearch(): void {
		if (this.searchTimer !== null) clearTimeout(this.searchTimer);
		this.searchTimer = null;
		this.searched = '';
	}

	private took(tracks: readonly LibraryTrack[]): void {
		const ratings: Record<string, number> = {};
		for (const t of tracks) ratings[t.path] = typeof t.rating === 'number' ? t.rating : 0;
		if (tracks.length) this.onRatings(ratings);
	}
}
