// Actions on lists of track paths shared by the statistics and recommendation views:
// tracks found in the playlist or read from their files, added to the playlist or queue.
import { errorText, invoke } from './ipc';
import { grouped, translate, translateBackend } from './i18n';
import { playerStore as defaultPlayer, type PlayerStore } from '../player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '../playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '../queue/queueStore';
import { toast } from './toast';
import { fileName, pathKey, type Track } from './track';

export type TrackResolver = (paths: readonly string[]) => Promise<Track[]>;

function playlistIndex(playlist: PlaylistStore): Map<string, Track> {
	const byKey = new Map<string, Track>();
	for (const t of playlist.getState().tracks) if (!byKey.has(pathKey(t.path))) byKey.set(pathKey(t.path), t);
	return byKey;
}

/** The playlist's track for each path, else its file's metadata; unreadable paths are left out, order kept. */
export function resolveTracksByPath(paths: readonly string[], playlist: PlaylistStore = defaultPlaylist): Promise<Track[]> {
	const known = playlistIndex(playlist);
	return Promise.all(
		paths.map((path) => {
			const t = known.get(pathKey(path));
			return t ? Promise.resolve<Track | null>(t) : invoke<Track>('get_metadata', { path }).then((m) => m ?? null, () => null);
		})
	).then((all) => all.filter((t): t is Track => t !== null));
}

/**
 * Every lookup of `count` tracks failed (the files moved, a stick pulled out): a success of
 * "0 tracks added" would hide that nothing happened. A single track is not "none of them".
 */
export const noneReadable = (count: number) => void toast.error(translate('Keiner der Titel konnte gelesen werden.', { n: count }));

/** Adds the paths not yet in the playlist. */
export async function addPathsToPlaylist(paths: readonly string[], resolve: TrackResolver = resolveTracksByPath, playlist: PlaylistStore = defaultPlaylist): Promise<void> {
	const known = playlistIndex(playlist);
	const rest = paths.filter((p) => !known.has(pathKey(p)));
	if (rest.length === 0) return void toast.info(translate('Alle Titel sind schon in der Playlist.'));
	const resolved = await resolve(rest);
	if (resolved.length === 0) return noneReadable(rest.length);
	// The lookups take a while: the playlist may have taken some of these tracks meanwhile
	// (a second click, another panel), and a file may be named twice; the count is of the
	// tracks that really joined it.
	const added = playlist.addTracks(resolved);
	if (resolved.length > 0 && added.length === 0) return void toast.info(translate('Alle Titel sind schon in der Playlist.'));
	toast.success(translate('{n} Titel zur Playlist hinzugefügt', { n: grouped(added.length) }));
}

/** Appends all paths to the play-next queue, duplicates included. */
export async function addPathsToQueue(paths: readonly string[], resolve: TrackResolver = resolveTracksByPath, queue: QueueStore = defaultQueue): Promise<void> {
	const tracks = await resolve(paths);
	if (tracks.length === 0 && paths.length > 0) return noneReadable(paths.length);
	queue.addMultiple(tracks);
	toast.success(translate('{n} Titel zur Queue hinzugefügt', { n: grouped(tracks.length) }));
}

export interface PlayPathDeps {
	playlist?: PlaylistStore;
	player?: Pick<PlayerStore, 'playTrack'>;
}

/** Grows with every `playPath`: a file still being read when another path was asked for plays no more. */
let playRequests = 0;

/**
 * Plays one path as the playlist's current entry: the playlist's own entry when it holds the
 * path, else the file's metadata appended first. False when the file cannot be read, or when
 * another path was asked for while it was read (that one is the user's choice now).
 */
export async function playPath(path: string, deps: PlayPathDeps = {}): Promise<boolean> {
	const playlist = deps.playlist ?? defaultPlaylist;
	const player = deps.player ?? defaultPlayer;
	const request = ++playRequests;
	const key = pathKey(path);
	const find = () => playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
	let index = find();
	let track: Track | null = index >= 0 ? playlist.getState().tracks[index] : null;
	if (!track) {
		// A file gone since it was listed (moved, deleted, its stick pulled out) plays nothing:
		// said as a play that failed, with the reader's reason, or the press did nothing in
		// view. Not in the decoders' words: "Failed to open file" is a missing file as often
		// as a damaged one.
		track = await invoke<Track>('get_metadata', { path }).then(
			(m) => m ?? null,
			(e) => {
				if (request === playRequests)
					toast.error(translate('Track konnte nicht abgespielt werden: {file} — {message}', { file: fileName(path), message: translateBackend(errorText(e)) }));
				return null;
			}
		);
		if (!track || request !== playRequests) return false;
		playlist.addTrack(track);
		index = find();
	}
	if (index >= 0) playlist.setCurrentIndex(index);
	await player.playTrack(index >= 0 ? playlist.getState().tracks[index].path : track.path);
	return true;
}
