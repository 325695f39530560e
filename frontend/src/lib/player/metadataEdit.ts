// Editing the tags inside one audio file, and undoing the newest entries of the back
// end's log of metadata changes.
import { bumpStatsEpoch, errorText, invoke } from '$lib/shared/ipc';
import { newestOnly } from '$lib/shared/newest';
import { toast } from '$lib/shared/toast';
import { grouped, translate, translateBackend } from '$lib/shared/i18n';
import type { TrackMetadata } from '$lib/shared/track';
import { playlistStore, type PlaylistStore } from '$lib/playlist/playlistStore';

export interface MetadataFields {
	title: string;
	artist: string;
	album: string;
	year: string;
	trackNumber: string;
	genre: string;
}

const text = (v: unknown) => (v === null || v === undefined ? '' : String(v));

export function fieldsOf(track: TrackMetadata): MetadataFields {
	return {
		title: text(track.title),
		artist: text(track.artist),
		album: text(track.album),
		year: text(track.year),
		trackNumber: text(track.track_number),
		genre: text(track.genre)
	};
}

/**
 * The integer formed by the text's leading digits; null when it does not begin with one.
 * Full-width digits, which an input method for Japanese or Chinese types unless switched
 * over, count as the digits they stand for: a year typed so was dropped without a word.
 */
export function leadingInt(value: string): number | null {
	const m = /^\d+/.exec(value.normalize('NFKC').trim());
	return m ? Number(m[0]) : null;
}

// Blanks or a tab pasted around a name would go into the tag and make it another album or
// artist than the same name without them; a field of blanks alone is an empty one.
const orNull = (v: string) => (v.trim() === '' ? null : v.trim());

/**
 * The arguments of `write_track_metadata`: an empty field is null (its tag stays as it is),
 * and so is one whose value is what the file said when the dialog `opened`. The file may
 * have changed since (the playing track's online lookup writes its genre and year while the
 * dialog is open): sent back, the untouched value would undo that change unasked. A blank
 * typed around a name changes nothing; one the file had, taken away, does.
 */
export function writeArgs(path: string, f: MetadataFields, opened?: MetadataFields) {
	const text = (key: keyof MetadataFields): string | null => {
		const now = orNull(f[key]);
		return opened && now === (opened[key] === '' ? null : opened[key]) ? null : now;
	};
	const number = (key: keyof MetadataFields): number | null => {
		const now = leadingInt(f[key]);
		return opened && now === leadingInt(opened[key]) ? null : now;
	};
	return {
		path,
		title: text('title'),
		artist: text('artist'),
		album: text('album'),
		year: number('year'),
		trackNumber: number('trackNumber'),
		genre: text('genre')
	};
}

/** Whether the arguments would change no tag at all. */
export const writesNothing = (args: ReturnType<typeof writeArgs>) =>
	Object.entries(args).every(([key, v]) => key === 'path' || v === null);

/** The file name a rename asks about: "Artist - Title". */
export const renameName = (f: Pick<MetadataFields, 'artist' | 'title'>) => `${f.artist.trim()} - ${f.title.trim()}`;

interface FilenameGuess {
	artist?: string | null;
	title?: string | null;
	track_number?: number | null;
}
interface Identified extends FilenameGuess {
	album?: string | null;
	year?: number | null;
	genre?: string | null;
}

const filled = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const present = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A file-name guess: artist and title replace the fields when both are there. */
export function applyFilenameGuess(f: MetadataFields, g: FilenameGuess | null): MetadataFields {
	const out = { ...f };
	if (g && filled(g.artist) && filled(g.title)) {
		out.artist = g.artist;
		out.title = g.title;
	}
	if (g && present(g.track_number)) out.trackNumber = String(g.track_number);
	return out;
}

/**
 * The tag editor opened from a list, once the file's own tags are read. Picked for one
 * track and then for another before that read answered (a network share, a busy store),
 * the first track's answer came last and opened the editor on it, or put it in place of
 * the one already open: only the newest pick opens.
 */
export function createEditorOpener<T>(open: (track: T) => void): (read: () => Promise<T>) => Promise<void> {
	const picks = newestOnly();
	return async (read) => {
		const current = picks.begin();
		const track = await read();
		if (current()) open(track);
	};
}

/** Proposed tags: every non-empty text and every present number replaces its field. */
export function applyIdentified(f: MetadataFields, r: Identified | null): MetadataFields {
	const out = { ...f };
	if (!r) return out;
	if (filled(r.artist)) out.artist = r.artist;
	if (filled(r.title)) out.title = r.title;
	if (filled(r.album)) out.album = r.album;
	if (filled(r.genre)) out.genre = r.genre;
	if (present(r.year)) out.year = String(r.year);
	if (present(r.track_number)) out.trackNumber = String(r.track_number);
	return out;
}

/** One entry of the back end's change log, as get_recent_metadata_changes answers it. */
export interface MetadataChange {
	id: number;
	op?: string;
	/** The track's path after the change. */
	path?: string;
	old_value?: string | null;
	new_value?: string | null;
	undone?: boolean;
}

type FollowingPlaylist = Pick<PlaylistStore, 'renamePath' | 'updateTrackMetadata'>;

/**
 * After the undo of `change` went through, the playlist follows it as it follows a save: an
 * undone rename gave the file its old name back, so the entry under the new name, which
 * names no file now, moves back with it (and a file without a title tag goes by that name
 * again); an undone tag write shows the file's tags again, where the row kept the undone title.
 */
export async function followUndoneChange(change: MetadataChange, playlist: FollowingPlaylist = playlistStore): Promise<void> {
	if (change.op === 'rename') {
		if (!change.old_value || !change.new_value) return;
		playlist.renamePath(change.new_value, change.old_value);
		await showFileTags(change.old_value, 'undo', playlist);
	} else if (change.op === 'tag' && change.path) {
		await showFileTags(change.path, 'undo', playlist);
	}
}

/**
 * The playlist, and the player when the file plays, show the file's tags as they now are
 * after a save or an undo; a file that cannot be read is only logged.
 */
export async function showFileTags(
	path: string,
	after: 'save' | 'undo',
	playlist: Pick<PlaylistStore, 'updateTrackMetadata'> = playlistStore
): Promise<void> {
	try {
		playlist.updateTrackMetadata(path, await invoke<TrackMetadata>('get_metadata', { path }));
	} catch (e) {
		if (after === 'undo') console.error('Metadaten-Refresh nach Rückgängig fehlgeschlagen:', e);
		else console.error('Metadaten-Refresh nach Bearbeiten fehlgeschlagen:', e);
	}
}

/** How far back the log is searched for one entry: a few changes may come in after it. */
const LOOKBACK = 20;

/**
 * Undoes the entries read, one after another, and says how it went. The first refusal
 * stops the rest, unless `goOn`: then each entry is tried, and the first refusal fails the
 * undo after them. A `failure` that the read gives fails it after them too: entries it had
 * to leave.
 */
async function undoEntries(
	read: () => Promise<{ entries: MetadataChange[]; failure?: string }>,
	playlist: FollowingPlaylist,
	goOn = false
): Promise<void> {
	let undone = 0;
	try {
		const { entries, failure } = await read();
		let refused: { reason: unknown } | null = null;
		for (const entry of entries.filter((e) => !e.undone)) {
			try {
				await invoke('undo_metadata_change', { id: entry.id });
			} catch (e) {
				if (!goOn) throw e;
				refused ??= { reason: e };
				continue;
			}
			undone++;
			await followUndoneChange(entry, playlist);
		}
		if (refused) throw refused.reason;
		if (failure) throw failure;
	} catch (e) {
		if (undone > 0) bumpStatsEpoch();
		toast.error(translate('Rückgängig fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
		return;
	}
	bumpStatsEpoch();
	toast.info(undone === 1 ? translate('Änderung rückgängig gemacht.') : translate('{n} Änderung rückgängig gemacht. | {n} Änderungen rückgängig gemacht.', { n: grouped(undone) }));
}

const recentChanges = async (limit: number) =>
	(await invoke<MetadataChange[] | null>('get_recent_metadata_changes', { limit })) ?? [];

/**
 * Undoes the newest `limit` entries of the change log that are not undone yet, one after
 * another. Entries undone before a failure stay undone.
 */
export function undoRecentMetadataChanges(limit: number, playlist: FollowingPlaylist = playlistStore): Promise<void> {
	return undoEntries(async () => ({ entries: await recentChanges(limit) }), playlist);
}

/** The arguments of `write_track_metadata` (null leaves a tag as it is). */
export type TagWriteArgs = {
	path: string;
	title: string | null;
	artist: string | null;
	album: string | null;
	year: number | null;
	trackNumber: number | null;
	genre: string | null;
	releaseDate?: string | null;
};

/** Whether `e` is the log entry of the write of `args`: same file, same requested tags. */
function isEntryOf(e: MetadataChange, args: TagWriteArgs): boolean {
	if (e.op !== 'tag' || e.path !== args.path || e.undone) return false;
	let asked: unknown;
	try {
		asked = JSON.parse(e.new_value ?? '');
	} catch {
		return false;
	}
	if (asked === null || typeof asked !== 'object') return false;
	const logged = asked as Record<string, unknown>;
	const same = (key: string, v: unknown) => (logged[key] ?? null) === (v ?? null);
	// A release date sets the year the file shows, and the log names that one as the write's.
	const dated = typeof args.releaseDate === 'string' && args.releaseDate.trim() !== '';
	return (
		same('title', args.title) &&
		same('artist', args.artist) &&
		same('album', args.album) &&
		(dated || same('year', args.year)) &&
		same('track_number', args.trackNumber) &&
		same('genre', args.genre)
	);
}

/**
 * Writes tags into a file and answers the id of the write's log entry (null when the log
 * holds none), by which exactly this write is undone (undoWrites). The newest entries of
 * the log are not always the user's by the time the undo is asked for: the playing
 * track's online lookup writes and logs its genre, and another save may follow. So the
 * entry is picked out right after the write. Throws the back end's text when the write fails.
 */
export async function writeLoggedTags(args: TagWriteArgs): Promise<number | null> {
	await invoke('write_track_metadata', args);
	try {
		return (await recentChanges(LOOKBACK)).find((e) => isEntryOf(e, args))?.id ?? null;
	} catch {
		return null;
	}
}

/**
 * Undoes the given writes that are not undone yet, newest first. The back end refuses the
 * undo of a write that a later one of the same file followed (it would take the later edit
 * with it); that one and a write the log does not hold fail the undo, after the others
 * went back.
 */
export function undoWrites(ids: readonly (number | null)[], playlist: FollowingPlaylist = playlistStore): Promise<void> {
	return undoEntries(
		async () => {
			const entries = (await recentChanges(ids.length + LOOKBACK)).filter((e) => ids.includes(e.id));
			// The back end's own text for a change it does not hold.
			return { entries, failure: entries.length < ids.length ? 'Änderung nicht gefunden' : undefined };
		},
		playlist,
		true
	);
}
