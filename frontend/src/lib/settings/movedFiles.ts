// Files that left their stored place: the moved-files tool's scan and choices, the relink
// shared with the database browser, and the listener that keeps the playlist on the new
// paths after the back end relinked sure matches by itself. Every window holds its own
// copy of the playlist, and the one that saves it may be a detached playlist window:
// each window follows the relinks, and a relink the user made is told to the others.
import { bumpStatsEpoch, invoke, listen, type UnlistenFn } from '../shared/ipc';
import { grouped, translate } from '../shared/i18n';
import { baseName, splitPath } from '../shared/listHelpers';
import { hasVisibleText } from '../shared/track';
import { playlistStore } from '../playlist/playlistStore';
import { toast } from '../shared/toast';

export interface RelinkPair {
	old_path: string;
	new_path: string;
}

export interface FoundMove extends RelinkPair {
	/** "hash" (same content and length) and "fingerprint" (same sound) are sure matches; anything else is probable. */
	method: string;
	rating: number;
	artist?: string | null;
	title?: string | null;
}

export interface MissingFile {
	path: string;
	rating: number;
	artist?: string | null;
	title?: string | null;
}

export interface MovedScan {
	found: FoundMove[];
	missing: MissingFile[];
}

/** The missing list shows this many rows; its heading still counts them all. */
export const MISSING_SHOWN = 300;

export const isSureMatch = (m: Pick<FoundMove, 'method'>) => m.method === 'hash' || m.method === 'fingerprint';

/** Artist — title, else the title, else the file name. */
export function entryName(e: { artist?: string | null; title?: string | null; path?: string; old_path?: string }): string {
	if (!hasVisibleText(e.title)) return baseName(e.path ?? e.old_path ?? '');
	return hasVisibleText(e.artist) ? `${e.artist.trim()} — ${e.title.trim()}` : e.title.trim();
}

/** The last three segments of a path, joined with "/". */
export function shortPath(path: string): string {
	return splitPath(path).slice(-3).join('/');
}

/** The entries ticked after a scan: every sure match. */
export function initialSelection(scan: MovedScan): Set<string> {
	return new Set(scan.found.filter(isSureMatch).map((m) => m.old_path));
}

/** The pairs of the ticked entries, in the order of the found list. */
export function selectedPairs(scan: MovedScan, selected: ReadonlySet<string>): RelinkPair[] {
	return scan.found.filter((m) => selected.has(m.old_path)).map(({ old_path, new_path }) => ({ old_path, new_path }));
}

/**
 * The notice of `n` pairs that stayed where they were: the back end fails no relink call for
 * them, it leaves them out of the count it answers.
 */
export const notRelinkedText = (n: number) => translate('{n} Titel konnte nicht neu verknüpft werden — Bewertungen und Wiedergaben bleiben beim alten Pfad. | {n} Titel konnten nicht neu verknüpft werden — Bewertungen und Wiedergaben bleiben beim alten Pfad.', { n: grouped(n) });

type Renamer = Pick<typeof playlistStore, 'renamePaths'>;
const renames = (pairs: readonly RelinkPair[]) => pairs.map((p) => ({ from: p.old_path, to: p.new_path }));

/**
 * Relinks the pairs in the statistics and the playlist; answers how many were relinked.
 * The other windows' playlists follow the renames as they follow every rename (see the
 * window duties). Throws the back end's text.
 */
export async function relinkMoved(pairs: readonly RelinkPair[], playlist: Renamer = playlistStore): Promise<number> {
	if (pairs.length === 0) return 0;
	const count = Number(await invoke<number>('relink_moved_tracks', { pairs })) || 0;
	playlist.renamePaths(renames(pairs));
	// The plays and ratings now sit under the new paths: the views showing them read again.
	if (count > 0) bumpStatsEpoch();
	return count;
}

/**
 * Follows the relinks: the main window starts it once with the notice and drops it with
 * its root; a detached window follows them without one. The main window also has every
 * window's statistics views read again, as after a relink the user made: the database
 * browser and the top lists showed the old paths, and a row of them "could not be loaded".
 */
export function startRelinkListener(playlist: Renamer = playlistStore, notify = true): Promise<UnlistenFn> {
	return listen<{ pairs?: RelinkPair[] | null; count?: number }>('tracks_relinked', (e) => {
		const pairs = Array.isArray(e.payload?.pairs) ? e.payload.pairs : [];
		playlist.renamePaths(renames(pairs));
		const n = Number(e.payload?.count) || 0;
		if (notify && n > 0) {
			bumpStatsEpoch();
			toast.success(
				translate('{n} verschobene Datei wiedergefunden — Bewertungen und Wiedergaben übernommen. | {n} verschobene Dateien wiedergefunden — Bewertungen und Wiedergaben übernommen.', { n: grouped(n) })
			);
		}
	});
}
