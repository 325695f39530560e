// Tracks whose audio features are close to a seed: the similar-tracks list and the mix built
// from the vector index's nearest neighbours.
import { invoke } from '$lib/shared/ipc';
import { placeholderTrack } from '$lib/frame/fileDrop';
import { lowerCaseText } from '$lib/shared/listHelpers';
import { hasVisibleText, isPeerPath, isSourcePath, pathKey, shownTag, type Track, type TrackMetadata } from '$lib/shared/track';

export interface SimilarEntry {
	path: string;
	title: string | null;
	artist: string | null;
	album: string | null;
	score: number;
}

export interface SimilarMix {
	seed: Track;
	/** The seed first, then the neighbours in the index's order. */
	tracks: Track[];
	rebuilt_index: boolean;
}

export const SIMILAR_LIMIT = 20;
export const MIX_NEIGHBOURS = 40;

export const findSimilarTracks = (path: string) =>
	invoke<SimilarEntry[] | null>('find_similar_tracks', { path, limit: SIMILAR_LIMIT }).then((l) => l ?? []);

/** A list entry as a playlist track: path, title, artist and album, all else null. */
export function similarTrack(e: SimilarEntry): Track {
	return { ...placeholderTrack(e.path), title: e.title ?? null, artist: e.artist ?? null, album: e.album ?? null };
}

/**
 * The name of the track the similar-tracks dialog starts from: artist, " – " and title, the
 * path in place of a missing title. A missing artist leaves the joining dash out, so the
 * name does not open with a dash leading nowhere.
 */
export function similarSourceLabel(track: { path: string; artist?: string | null; title?: string | null }): string {
	const name = hasVisibleText(track.title) ? track.title.trim() : track.path.trim();
	return hasVisibleText(track.artist) ? `${track.artist.trim()} – ${name}` : name;
}

/** A list row's title and artist, a dash for one that is missing or names nothing. */
export const similarRowNames = (e: Pick<SimilarEntry, 'title' | 'artist'>) => ({ title: shownTag(e.title, '—'), artist: shownTag(e.artist, '—') });

export const scoreText = (score: number) => `${Math.round(100 * score)}%`;

const neighbours = (path: string, k: number) =>
	invoke<{ path: string }[] | null>('find_nearest_neighbors', { path, k }).then(
		(l) => l ?? [],
		() => []
	);

/** Artist and title as the duplicate finder groups copies; null when either is empty. */
function songKey(t: Pick<TrackMetadata, 'artist' | 'title'>): string | null {
	return t.artist && t.title ? `${lowerCaseText(t.artist)}\u001f${lowerCaseText(t.title)}` : null;
}

const knownLength = (t: Pick<TrackMetadata, 'duration'>) => (typeof t.duration === 'number' && t.duration > 0 ? t.duration : 0);

/**
 * Whether a track of `key` and `length` (0: unknown) copies one already taken: as the
 * back end's lists tell copies, of one key unless both lengths are known and differ by more
 * than 2 s, since each of an artist's albums may have its own "Intro".
 */
function copyOfOneTaken(songs: Map<string, number[]>, key: string, length: number): boolean {
	return (songs.get(key) ?? []).some((other) => !(length > 0 && other > 0) || Math.abs(length - other) <= 2);
}

/**
 * The seed and its nearest neighbours. An empty answer for a local file rebuilds the index
 * once and asks again; neighbours that cannot be read, the seed's own path and a second copy of a song
 * already in the station (the seed's copy in another folder sounds exactly like it and
 * came right after it; copyOfOneTaken) are left out.
 */
export async function buildSimilarMix(seed: Track, k = MIX_NEIGHBOURS): Promise<SimilarMix> {
	let rebuilt_index = false;
	let found = await neighbours(seed.path, k);
	// Only local files are analysed: for a paired device's, a server's or a stream's track
	// the index never holds the seed, and rebuilding the whole index would only delay the
	// same empty answer.
	const remote = isPeerPath(seed.path) || isSourcePath(seed.path) || /^https?:\/\//i.test(seed.path);
	if (found.length === 0 && !remote) {
		await invoke('rebuild_vector_index').catch(() => {});
		rebuilt_index = true;
		found = await neighbours(seed.path, k);
	}
	const seedKey = pathKey(seed.path);
	const tracks: Track[] = [seed];
	const seen = new Set([seedKey]);
	const songs = new Map<string, number[]>();
	const take = (key: string, length: number) => songs.set(key, [...(songs.get(key) ?? []), length]);
	const seedSong = songKey(seed);
	if (seedSong) take(seedSong, knownLength(seed));
	for (const n of found) {
		const key = pathKey(n.path);
		if (seen.has(key)) continue;
		try {
			const m = await invoke<TrackMetadata>('get_metadata', { path: n.path });
			seen.add(key);
			const song = songKey(m);
			if (song && copyOfOneTaken(songs, song, knownLength(m))) continue;
			if (song) take(song, knownLength(m));
			tracks.push({ ...m, path: n.path });
		} catch {
			// unreadable: left out
		}
	}
	return { seed, tracks, rebuilt_index };
}
