// The playlist view's commands: adding files and folders, import and export of M3U and PLS,
// clearing, rating, the menu's queue and order commands and the searches on outside sites.
// Each catches its own failures; the view stays usable whatever the back end answers.
import { AUDIO_EXTENSIONS } from '../shared/audioFiles';
import { grouped, translate, translateBackend } from '../shared/i18n';
import { confirm } from '../shared/confirm';
import { broadcastRating, errorText, invoke, logged, shown } from '../shared/ipc';
import { openFile, pickFilesOrFolder, pickFolder, saveFile } from '../shared/pickers';
import { playlistStore as defaultPlaylist, type PlaylistState, type PlaylistStore } from './playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '../queue/queueStore';
import { buildSimilarMix, MIX_NEIGHBOURS } from '../recommendations/similarTracks';
import { ratingClicks, tellRatingRefused, tellStoredRatings } from '../library/library';
import { writable, type Readable } from 'svelte/store';
import { toast } from '../shared/toast';
import { pathKey, shownTitle, type Track, type TrackMetadata } from '../shared/track';
import { transport as defaultTransport, type TransportController } from '../player/transport';
import { invokeUntilNotBusy } from '../player/playerStore';
import { opener } from '../shared/window';

const err = (text: string) => (error: string) => translate(text, { error: translateBackend(error) });

// ---------------------------------------------------------------- M3U

const hasBreak = (s: string) => /[\r\n]/.test(s);
const unbroken = (s: string) => s.replace(/[\r\n]+/g, ' ');

/** "artist - title" trimmed; the file name stands in for a missing title. */
export function m3uLabel(t: Pick<Track, 'path' | 'artist' | 'title'>): string {
	return unbroken(`${t.artist ?? ''} - ${shownTitle(t, 'file')}`).trim();
}

/**
 * The M3U text of the tracks in this order. A line break inside a tag would start a new
 * entry, so it becomes a blank; a path holding one names no file we could write, so that
 * track is left out. Returns the text and the number of tracks written.
 */
export function buildM3u(tracks: readonly Pick<Track, 'path' | 'artist' | 'title' | 'duration'>[]): { text: string; count: number } {
	const lines = ['#EXTM3U'];
	let count = 0;
	for (const t of tracks) {
		if (hasBreak(t.path)) continue;
		const d = typeof t.duration === 'number' && Number.isFinite(t.duration) ? Math.round(t.duration) : -1;
		lines.push(`#EXTINF:${d},${m3uLabel(t)}`, t.path);
		count++;
	}
	return { text: lines.join('\r\n'), count };
}


/**
 * The notice after the whole playlist was cleared or replaced, with the action that puts
 * back `before` (a state read just before the change).
 */
export function toastWithPlaylistUndo(message: string, before: PlaylistState, playlist: PlaylistStore = defaultPlaylist): void {
	toast.success(message, { action: { label: 'Rückgängig', fn: () => playlist.restore(before) } });
}

export interface CommandDeps {
	playlist?: PlaylistStore;
	queue?: QueueStore;
	transport?: TransportController;
}

export function createPlaylistCommands(deps: CommandDeps = {}) {
	const playlist = deps.playlist ?? defaultPlaylist;
	const queue = deps.queue ?? defaultQueue;
	const transport = deps.transport ?? defaultTransport;

	async function addFolder(folder?: string): Promise<void> {
		const path = folder ?? (await pickFolder());
		if (!path) return;
		const found = await shown(playlist.scanFolder(path), err('Ordner konnte nicht gelesen werden: {error}'));
		if (!found) return;
		if (found.length === 0) toast.info(translate('Keine lesbaren Audiodateien in diesem Ordner gefunden.'));
		else toast.success(translate('{n} Titel gefunden.', { n: grouped(found.length) }));
	}

	async function addFiles(): Promise<void> {
		const choice = await pickFilesOrFolder([...AUDIO_EXTENSIONS]);
		if (!choice) return;
		if ('folder' in choice) return addFolder(choice.folder);
		let ok = 0;
		let read = 0;
		for (const path of choice.files) {
			try {
				const track = await invoke<Track>('get_metadata', { path });
				read++;
				// A file the playlist holds already is no new entry.
				ok += playlist.addTracks([track]).length;
			} catch (e) {
				console.error('Failed to add file:', e);
				toast.error(err('Datei konnte nicht hinzugefügt werden: {error}')(e instanceof Error ? e.message : String(e)));
			}
		}
		if (ok > 0) toast.success(translate('{n} Datei hinzugefügt. | {n} Dateien hinzugefügt.', { n: grouped(ok) }));
		else if (read > 0) toast.info(translate('Alle Titel sind schon in der Playlist.'));
	}

	async function importPlaylist(): Promise<void> {
		const path = await openFile({ title: 'Playlist importieren', filters: [{ name: 'Playlist', extensions: ['m3u', 'm3u8', 'pls'] }] });
		if (!path) return;
		let paths: string[];
		try {
			paths = (await invoke<string[]>('parse_playlist_file', { path })) ?? [];
		} catch (e) {
			console.error('Playlist import failed:', e);
			toast.error(err('Playlist-Import fehlgeschlagen: {error}')(e instanceof Error ? e.message : String(e)));
			return;
		}
		const read: Track[] = [];
		for (const p of paths) {
			try {
				read.push(await invoke<Track>('get_metadata', { path: p }));
			} catch {
				// an unreadable entry is skipped
			}
		}
		if (read.length === 0) return void toast.info(translate('Keine Tracks gefunden.'));
		// The playlist holds each file once: a file listed twice, or listed already, is no new entry.
		const added = playlist.addTracks(read);
		if (added.length === 0) return void toast.info(translate('Alle Titel sind schon in der Playlist.'));
		toast.success(translate('{n} Track importiert. | {n} Tracks importiert.', { n: grouped(added.length) }));
	}

	async function exportPlaylist(shownTracks: readonly Track[]): Promise<void> {
		if (shownTracks.length === 0) return void toast.info(translate('Playlist ist leer — nichts zu exportieren.'));
		const path = await saveFile({
			title: 'Playlist exportieren',
			defaultName: 'playlist.m3u',
			filters: [
				{ name: 'M3U Playlist', extensions: ['m3u', 'm3u8'] },
				{ name: 'PLS Playlist', extensions: ['pls'] }
			]
		});
		if (!path) return;
		try {
			let count = shownTracks.length;
			if (path.toLowerCase().endsWith('.pls')) {
				// As in M3U, a path holding a line break names no entry a PLS line can hold;
				// the back end refuses the whole file over one.
				const tracks = shownTracks.filter((t) => !hasBreak(t.path));
				count = tracks.length;
				await invoke('save_playlist_pls', { path, tracks });
			} else {
				const m3u = buildM3u(shownTracks);
				count = m3u.count;
				await invoke('write_text_file', { path, contents: m3u.text });
			}
			toast.success(translate('{n} Track exportiert. | {n} Tracks exportiert.', { n: grouped(count) }));
		} catch (e) {
			console.error('Playlist export failed:', e);
			toast.error(err('Playlist-Export fehlgeschlagen: {error}')(e instanceof Error ? e.message : String(e)));
		}
	}

	/** True when something was cleared. */
	function clear(): boolean {
		const n = playlist.getState().tracks.length;
		if (n === 0) {
			toast.info(translate('Playlist ist bereits leer.'));
			return false;
		}
		const before = playlist.getState();
		playlist.clear();
		toastWithPlaylistUndo(translate('{n} Track entfernt. | {n} Tracks entfernt.', { n: grouped(n) }), before, playlist);
		return true;
	}

	// Ratings go to the store in the order they were given: one tried again while the store is
	// busy would otherwise land after a later click and undo it.
	let ratingWrites: Promise<void> = Promise.resolve();
	const ratingClicksOut = ratingClicks();

	/** Shown at once, kept while the store is only busy; the stored value comes back when the back end refuses the last click. */
	async function rate(track: Track, rating: number): Promise<void> {
		const before = typeof track.stats?.rating === 'number' ? track.stats.rating : 0;
		const click = ratingClicksOut.given(track.path, before);
		playlist.updateTrackStats(track.path, { rating });
		const write = ratingWrites.then(() => invokeUntilNotBusy('set_track_rating', { path: track.path, rating }));
		ratingWrites = write.catch(() => {});
		try {
			await write;
			ratingClicksOut.taken(track.path, click, rating);
			broadcastRating(track.path, rating);
			// The store rates every copy of the recording with it; the rows of those show it too.
			await tellStoredRatings(playlist, { only: rating });
		} catch (e) {
			console.error('Failed to set rating:', e);
			const stored = ratingClicksOut.refused(track.path, click);
			if (stored === null) return;
			playlist.updateTrackStats(track.path, { rating: stored });
			tellRatingRefused(e);
		}
	}

	function addToQueue(tracks: readonly Track[]): void {
		if (!tracks.length) return;
		queue.addMultiple(tracks);
		toast.success(tracks.length === 1 ? translate('Zur Queue hinzugefügt.') : translate('{n} Track zur Queue hinzugefügt. | {n} Tracks zur Queue hinzugefügt.', { n: grouped(tracks.length) }));
	}

	/**
	 * Puts the targets right after the current track (at the top when none is), as "play next"
	 * from elsewhere does. The playing track among them stays where it plays: taken out with
	 * them it left the list unmarked, and Next counted from the top, where it came again.
	 */
	function playNext(indices: readonly number[]): void {
		const tracks = playlist.getState().tracks;
		playlist.putAfterCurrent(indices.map((i) => tracks[i]).filter(Boolean));
	}

	function searchUrl(site: 'youtube' | 'spotify', t: Pick<Track, 'artist' | 'title'>): string {
		const q = encodeURIComponent(`${t.artist ?? ''} ${t.title ?? ''}`.trim());
		return site === 'youtube' ? `https://www.youtube.com/results?search_query=${q}` : `https://open.spotify.com/search/${q}`;
	}

	async function searchOn(site: 'youtube' | 'spotify', t: Track): Promise<void> {
		await logged('Failed to open search:', opener.openUrl(searchUrl(site, t)));
	}

	async function showInExplorer(t: Track): Promise<void> {
		await logged('Failed to show in explorer:', invoke('show_in_explorer', { path: t.path }));
	}

	const busy = writable(false);
	let generating = false;

	async function smartPlaylist(): Promise<void> {
		if (generating) return;
		generating = true;
		busy.set(true);
		try {
			const answer = await invoke<{ tracks?: { path: string; title?: string; artist?: string; album?: string }[] } | null>('generate_smart_playlist', { size: 25 });
			const got = (answer?.tracks ?? []).map(
				(t) =>
					({
						path: t.path,
						title: t.title ?? null,
						artist: t.artist ?? null,
						album: t.album ?? null
					}) as unknown as TrackMetadata as Track
			);
			if (!got.length) {
				toast.info(translate('Noch nichts zu empfehlen: Eine Smart-Playlist braucht gespielte oder analysierte Titel.'));
				return;
			}
			// Only tracks not in the playlist yet are news; with none the song playing stays.
			const held = new Set(playlist.getState().tracks.map((t) => pathKey(t.path)));
			const fresh = got.filter((t) => !held.has(pathKey(t.path)));
			if (!fresh.length) {
				toast.info(translate('Alle empfohlenen Titel sind schon in der Playlist.'));
				return;
			}
			await appendAndPlay(fresh);
		} catch (e) {
			toast.error(err('Smart-Playlist fehlgeschlagen: {error}')(errorText(e)));
		} finally {
			generating = false;
			busy.set(false);
		}
	}

	/**
	 * Appends `tracks` and plays the first of them: a track the playlist holds already is no
	 * new entry and plays where it stands.
	 */
	async function appendAndPlay(tracks: readonly Track[]): Promise<void> {
		if (!tracks.length) return;
		playlist.addTracks(tracks);
		const first = pathKey(tracks[0].path);
		const at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === first);
		if (at >= 0) await transport.playAt(at);
	}

	// The newest station asked for: building one takes a read of every neighbour, and of the
	// whole index when it answers nothing, so a second station can be started meanwhile.
	let stations = 0;

	/** Replaces the playlist by the seed and its nearest neighbours, after asking. */
	async function similarityRadio(seed: Track): Promise<void> {
		const title = typeof seed.title === 'string' && seed.title !== '' ? seed.title : seed.path;
		const yes = await confirm(translate('Aktuelle Playlist durch eine Ähnlichkeits-Station rund um „{title}" ersetzen?', { title }), {
			title: 'Ähnlichkeits-Radio',
			confirmLabel: 'Station starten'
		});
		if (!yes) return;
		toast.info(translate('Ähnlichkeits-Station wird gebaut …'));
		const mine = ++stations;
		try {
			const { tracks } = await buildSimilarMix(seed, MIX_NEIGHBOURS);
			// A station started after this one is the one wanted: the first one's answer, come
			// later, replaced it and played the seed the user had moved on from.
			if (mine !== stations) return;
			if (tracks.length <= 1) {
				toast.error(translate('Keine ähnlichen Titel gefunden — ist die Bibliothek analysiert? (Statistik → Analyse)'));
				return;
			}
			playlist.clear();
			playlist.addTracks(tracks);
			playlist.setCurrentIndex(0);
			await transport.playAt(0);
			toast.success(translate('Station mit {n} Titel gestartet. | Station mit {n} Titeln gestartet.', { n: grouped(tracks.length) }));
		} catch (e) {
			if (mine === stations) toast.error(err('Ähnlichkeits-Radio fehlgeschlagen: {error}')(errorText(e)));
		}
	}

	const smartBusy: Readable<boolean> = { subscribe: busy.subscribe };
	return {
		addFiles,
		addFolder,
		importPlaylist,
		exportPlaylist,
		clear,
		rate,
		addToQueue,
		playNext,
		searchUrl,
		searchOn,
		showInExplorer,
		smartPlaylist,
		smartBusy,
		similarityRadio,
		appendAndPlay
	};
}

export type PlaylistCommands = ReturnType<typeof createPlaylistCommands>;
export const playlistCommands = createPlaylistCommands();
