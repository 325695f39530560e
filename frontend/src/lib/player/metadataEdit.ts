// Editing the tags inside one audio file, and undoing the newest entries of the back
// end's log of metadata changes.
import { bumpStatsEpoch, invoke } from '$lib/shared/ipc';
import { toast } from '$lib/shared/toast';
import { translate, translateBackend } from '$lib/shared/i18n';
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

/** The integer formed by the text's leading digits; null when it does not begin with one. */
export function leadingInt(value: string): number | null {
	const m = /^\d+/.exec(value.trim());
	return m ? Number(m[0]) : null;
}

const orNull = (v: string) => (v === '' ? null : v);

/** The arguments of `write_track_metadata`: an empty field is null (its tag stays as it is). */
export function writeArgs(path: string, f: MetadataFields) {
	return {
		path,
		title: orNull(f.title),
		artist: orNull(f.artist),
		album: orNull(f.album),
		year: leadingInt(f.year),
		trackNumber: leadingInt(f.trackNumber),
		genre: orNull(f.genre)
	};
}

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
 * names no file now, moves back with it; an undone tag write shows the file's tags again,
 * where the row kept the undone title.
 */
export async function followUndoneChange(change: MetadataChange, playlist: FollowingPlaylist = playlistStore): Promise<void> {
	if (change.op === 'rename') {
		if (change.old_value && change.new_value) playlist.renamePath(change.new_value, change.old_value);
	} else if (change.op === 'tag' && change.path) {
		try {
			playlist.updateTrackMetadata(change.path, await invoke<TrackMetadata>('get_metadata', { path: change.path }));
		} catch (e) {
			console.error('Metadaten-Refresh nach Rückgängig fehlgeschlagen:', e);
		}
	}
}

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/**
 * Undoes the newest `limit` entries of the change log that are not undone yet, one after
 * another. Entries undone before a failure stay undone.
 */
export async function undoRecentMetadataChanges(
	limit: number,
	playlist: FollowingPlaylist = playlistStore
): Promise<void> {
	let undone = 0;
	try {
		const entries = (await invoke<MetadataChange[] | null>('get_recent_metadata_changes', { limit })) ?? [];
		for (const entry of entries.filter((e) => !e.undone)) {
			await invoke('undo_metadata_change', { id: entry.id });
			undone++;
			await followUndoneChange(entry, playlist);
		}
	} catch (e) {
		if (undone > 0) bumpStatsEpoch();
		toast.error(translate('Rückgängig fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
		return;
	}
	bumpStatsEpoch();
	toast.info(undone === 1 ? translate('Änderung rückgängig gemacht.') : translate('{n} Änderung rückgängig gemacht. | {n} Änderungen rückgängig gemacht.', { n: undone }));
}
