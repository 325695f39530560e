// Fixes for selected rows of the database browser: artist and title taken from the file
// name into the tags, and files renamed to cleaned names. Each change runs on its own, so
// one failure never stops the rest.
import { bumpStatsEpoch, errorText, invoke } from '../shared/ipc';
import { translateBackend } from '../shared/i18n';
import { baseName } from '../shared/listHelpers';
import { playlistStore, type PlaylistStore } from '../playlist/playlistStore';
import { showFileTags } from '../player/metadataEdit';
import type { DbRow, NameAnalysis } from './databaseBrowser';

export interface TagChange {
	path: string;
	beforeArtist: string | null;
	beforeTitle: string | null;
	afterArtist: string | null;
	afterTitle: string | null;
}

export interface RenameChange {
	path: string;
	/** The file name with its extension. */
	oldName: string;
	newStem: string;
	/** Without the point; empty when the name has none (".hidden" has none). */
	ext: string;
}

// The characters a file name may not hold where files are shared; a rename from the tags
// writes "_" for each ("AC/DC" becomes "AC_DC").
const NOT_IN_FILE_NAMES = /[\\/:*?"<>|]/g;

/**
 * The name read from the file name, unless it is the stored one as a file name can spell
 * it: with "_" for those characters, or with blanks where a name without an artist reads
 * its underscores as blanks. Taken as new, "AC/DC" would be written back as "AC_DC".
 */
function readName(fromFile: string | null, stored: string | null): string | null {
	if (fromFile === null) return stored;
	if (stored === null) return fromFile;
	const spelt = stored.replace(NOT_IN_FILE_NAMES, '_');
	const blanked = stored.replace(NOT_IN_FILE_NAMES, ' ').trim();
	return fromFile === spelt.trim() || fromFile === blanked ? stored : fromFile;
}

/** Per selected path (in selection order) the change the analysis proposes, when it changes anything. */
export function buildTagChanges(selection: readonly string[], rows: ReadonlyMap<string, DbRow>, analysis: ReadonlyMap<string, NameAnalysis>): TagChange[] {
	const out: TagChange[] = [];
	for (const path of selection) {
		const row = rows.get(path);
		const a = analysis.get(path);
		if (!row || !a) continue;
		const afterArtist = readName(a.artist, row.artist);
		const afterTitle = readName(a.title, row.title);
		if (afterArtist !== row.artist || afterTitle !== row.title)
			out.push({ path, beforeArtist: row.artist, beforeTitle: row.title, afterArtist, afterTitle });
	}
	return out;
}

/** The file name's extension: after the last point, unless that point is the first character. */
export function splitFileName(path: string): { name: string; ext: string } {
	const name = path.split(/[/\\]/).pop() ?? '';
	const dot = name.lastIndexOf('.');
	return { name, ext: dot > 0 ? name.slice(dot + 1) : '' };
}

/** A change for each path whose cleaned stem the back end gave (null: nothing to clean). */
export function buildRenameChanges(paths: readonly string[], stems: readonly (string | null | undefined)[]): RenameChange[] {
	const out: RenameChange[] = [];
	paths.forEach((path, i) => {
		const stem = stems[i];
		if (typeof stem !== 'string' || stem === '') return;
		const { name, ext } = splitFileName(path);
		out.push({ path, oldName: name, newStem: stem, ext });
	});
	return out;
}

export const newName = (c: RenameChange) => `${c.newStem}.${c.ext}`;

export interface FixProgress {
	done: number;
	failures: string[];
}

/** Runs each change after the other, reporting after each; bumps the statistics once at the end. */
async function runEach<T>(changes: readonly T[], label: (c: T) => string, run: (c: T) => Promise<void>, onProgress: (p: FixProgress) => void): Promise<FixProgress> {
	const p: FixProgress = { done: 0, failures: [] };
	for (const c of changes) {
		try {
			await run(c);
			p.done++;
		} catch (e) {
			p.failures = [...p.failures, `${label(c)}: ${translateBackend(errorText(e))}`];
		}
		onProgress({ ...p });
	}
	bumpStatsEpoch();
	return p;
}

/**
 * Writes each change; the playlist, and the player when the file plays, show the written tags.
 * Only what the change changes is written: the "before" is the statistics' copy of the
 * tags, which lags behind a file retagged elsewhere since its last play, and writing it
 * back would undo that retagging where the preview showed nothing changing.
 */
export function writeTagChanges(
	changes: readonly TagChange[],
	onProgress: (p: FixProgress) => void = () => {},
	playlist: Pick<PlaylistStore, 'updateTrackMetadata'> = playlistStore
): Promise<FixProgress> {
	return runEach(
		changes,
		(c) => baseName(c.path),
		async (c) => {
			await invoke('write_track_metadata', {
				path: c.path,
				title: c.afterTitle !== c.beforeTitle ? c.afterTitle : null,
				artist: c.afterArtist !== c.beforeArtist ? c.afterArtist : null,
				album: null,
				year: null,
				trackNumber: null,
				genre: null
			});
			await showFileTags(c.path, 'save', playlist);
		},
		onProgress
	);
}

/**
 * Renames each file; the playlist follows every file to its new path and shows what the
 * file now reads as (one without a title tag goes by its name, the new one).
 */
export function renameFiles(
	changes: readonly RenameChange[],
	onProgress: (p: FixProgress) => void = () => {},
	playlist: Pick<PlaylistStore, 'renamePath' | 'updateTrackMetadata'> = playlistStore
): Promise<FixProgress> {
	return runEach(
		changes,
		(c) => c.oldName,
		async (c) => {
			const next = await invoke<string>('rename_track_to', { path: c.path, newStem: c.newStem });
			if (typeof next !== 'string' || next === '' || next === c.path) return;
			playlist.renamePath(c.path, next);
			await showFileTags(next, 'save', playlist);
		},
		onProgress
	);
}
