// A track as the front end holds it, and its identity.

export interface ReplayGainInfo {
	track_gain?: number | null;
	track_peak?: number | null;
	album_gain?: number | null;
	album_peak?: number | null;
}

/** A file's metadata as the back end answers it; every field but `path` may be null. */
export interface TrackMetadata {
	path: string;
	title: string | null;
	artist: string | null;
	album: string | null;
	duration: number | null;
	bitrate: number | null;
	sample_rate: number | null;
	channels: number | null;
	replaygain: ReplayGainInfo | null;
	year: number | null;
	genre: string | null;
	track_number: number | null;
	track_total: number | null;
	disc_number: number | null;
	disc_total: number | null;
	album_artist: string | null;
	composer: string | null;
	comment: string | null;
	file_size: number | null;
}

/**
 * Which version of its file a track's data came from: its size, null where unknown. A file
 * replaced under its name, or tagged anew, is told apart by it from the one before.
 */
export const fileVersion = (track: Pick<TrackMetadata, 'file_size'> | null | undefined): number | null =>
	typeof track?.file_size === 'number' && track.file_size > 0 ? track.file_size : null;

export interface TrackStats {
	play_count: number;
	rating: number;
	total_play_time: number;
	skip_count: number;
	complete_count: number;
	seek_forward_count: number;
	seek_backward_count: number;
}

export interface Track extends TrackMetadata {
	stats?: TrackStats;
	/** The user's tags. */
	tags?: string[];
}

/** A file's record before its tags are read: the path and whatever names are at hand. */
export function bareTrack(path: string, names: { title?: string | null; artist?: string | null } = {}): TrackMetadata {
	return {
		path,
		title: names.title ?? null,
		artist: names.artist ?? null,
		album: null,
		duration: null,
		bitrate: null,
		sample_rate: null,
		channels: null,
		replaygain: null,
		year: null,
		genre: null,
		track_number: null,
		track_total: null,
		disc_number: null,
		disc_total: null,
		album_artist: null,
		composer: null,
		comment: null,
		file_size: null
	};
}

export const ZERO_STATS: Readonly<TrackStats> = {
	play_count: 0,
	rating: 0,
	total_play_time: 0,
	skip_count: 0,
	complete_count: 0,
	seek_forward_count: 0,
	seek_backward_count: 0
};

/**
 * Whether file names compare without case. The back end's path policy answers no on this
 * platform, so paths that differ in case are different files here too.
 */
export const NAMES_IGNORE_CASE = false;

/**
 * A track's identity: two paths with the same key are the same track. Here a name is its
 * bytes: "Café" composed and the same name decomposed, as a Mac copies it, are two files
 * side by side in one folder, and taking them for one track would leave one of them out of
 * every list. Matching the two spellings is foldedPathKey's, a read-side fallback.
 */
export function pathKey(path: string): string {
	return NAMES_IGNORE_CASE ? foldedPathKey(path) : path;
}
const ASCII = /^[\x00-\x7f]*$/;

/**
 * The path with slashes, case and normalisation folded. Only a read-side fallback: it may
 * attach statistics or tags to a track that no exact key matched, never merge, rename or
 * remove tracks.
 */
export function foldedPathKey(path: string): string {
	const folded = path.replaceAll('/', '\\').toLowerCase();
	return ASCII.test(folded) ? folded : folded.normalize('NFC');
}

/**
 * The last segment of a path (either slash), or the path itself; for a paired device's
 * track, of the path on that device; for a remote source's track, of its decoded id.
 */
export function fileName(path: string): string {
	// A remote source's reference ends in its server's id, encoded; the library source's id
	// is the track's path, whose file is the name to show.
	const own = peerOwnPath(path) ?? (isSourcePath(path) ? decodedAfterHost(path, 'source://') : path);
	const i = Math.max(own.lastIndexOf('/'), own.lastIndexOf('\\'));
	return i >= 0 ? own.slice(i + 1) : own;
}

// A tag may hold nothing a reader sees: blanks, a byte order mark, zero-width blanks or
// joiners, direction marks or control characters left by a tagger. Such a text names
// nothing, and the view falls back to the file's name as it does for a missing tag.
const INVISIBLE = /^[\s\p{Cc}\p{Cf}]*$/u;

/** Whether a tag's text holds a character a reader sees. */
export const hasVisibleText = (text: string | null | undefined): text is string => typeof text === 'string' && !INVISIBLE.test(text);

/** A tag without surrounding blanks, or `unknown` where it names nothing. */
export const shownTag = (tag: string | null | undefined, unknown: string): string => (hasVisibleText(tag) ? tag.trim() : unknown);

/** The tags (or other texts of a row) that show something, without surrounding blanks. */
export const shownTags = (tags: readonly (string | null | undefined)[]): string[] => tags.filter(hasVisibleText).map((t) => t.trim());

/** The tags that show something joined by " · " ("" when none). */
export const joinedTags = (tags: readonly (string | null | undefined)[]): string => shownTags(tags).join(' · ');

/** The file name without its extension (a name whose only dot leads it keeps it). */
export function fileStem(path: string): string {
	const name = fileName(path);
	const dot = name.lastIndexOf('.');
	return dot > 0 ? name.slice(0, dot) : name;
}

/**
 * The title every view names a track by: its tag without surrounding blanks, else, as the
 * view names a file, the file name without its extension (`stem`) or with it (`file`).
 */
export function shownTitle(track: { path: string; title?: string | null }, form: 'stem' | 'file' = 'stem'): string {
	if (hasVisibleText(track.title)) return track.title.trim();
	return form === 'file' ? fileName(track.path) : fileStem(track.path);
}

export const isPeerPath = (path: string): boolean => path.startsWith('peer://');

/** A remote source's track, kept by its reference ("source://<kind>/<id>"). */
export const isSourcePath = (path: string): boolean => path.startsWith('source://');

type Known = Pick<TrackMetadata, 'title' | 'artist' | 'album' | 'duration'>;

const lengthOf = (d: number | null | undefined): number | null => (typeof d === 'number' && d > 0 ? d : null);

/**
 * A read of a track, for a remote source's track with what its server's listing gave where
 * the stream carries none: a server's stream may have no tags, and one made for the play no
 * length (a transcoded one has neither), while its search named and timed the track. A read
 * of any other track is the file as it stands.
 */
export function withKnownDetails<T extends Known & { path: string }>(answer: T, known: Partial<Known> | null | undefined): T {
	if (!known || !isSourcePath(answer.path)) return answer;
	return {
		...answer,
		title: answer.title ?? known.title ?? null,
		artist: answer.artist ?? known.artist ?? null,
		album: answer.album ?? known.album ?? null,
		duration: lengthOf(answer.duration) ?? lengthOf(known.duration) ?? answer.duration
	};
}

/** The decoded text after "<scheme><host>/" (left encoded when it does not decode). */
function decodedAfterHost(path: string, scheme: string): string {
	const rest = path.slice(scheme.length);
	const slash = rest.indexOf('/');
	const own = slash < 0 ? '' : rest.slice(slash + 1);
	try {
		return decodeURIComponent(own);
	} catch {
		return own;
	}
}

/**
 * The path on the paired device of its track ("peer://<device>/<encoded path>"), decoded
 * (left encoded when it does not decode), or null for any other path.
 */
export function peerOwnPath(path: string): string | null {
	return isPeerPath(path) ? decodedAfterHost(path, 'peer://') : null;
}

/** The device of a paired device's track ("peer://<device>/<path>"), or null for any other path. */
export function peerDeviceOf(path: string): string | null {
	if (!isPeerPath(path)) return null;
	const rest = path.slice('peer://'.length);
	const slash = rest.indexOf('/');
	return slash > 0 ? rest.slice(0, slash) : null;
}
