// Groups of tracks with the same artist and title: the best copy of each first (an existing
// file, then the higher bit rate, then the higher rating).
import { invoke } from '$lib/shared/ipc';
import { mapInBatches } from '$lib/shared/batches';
import type { TrackMetadata } from '$lib/shared/track';

export interface DuplicateRow {
	path: string;
	title: string;
	artist: string;
	rating: number;
	play_count: number;
	duration: number;
	/** kbps; null when unknown. */
	bitrate: number | null;
	/** The text after the last "." in upper case. */
	format: string;
	/** The file could not be read. */
	missing: boolean;
}

/** The most groups the search answers: a larger collection has more, found once these are cleared. */
export const DUPLICATE_GROUPS_MAX = 200;

/** Whether the search's answer stopped at its most groups, so that more may be left. */
export const searchCut = (answered: readonly unknown[]) => answered.length >= DUPLICATE_GROUPS_MAX;

/** Bit rates are read this many at a time; a group of thousands of rows stays quick. */
export const BITRATE_READS_AT_ONCE = 8;

export function formatOf(path: string): string {
	const dot = path.lastIndexOf('.');
	const slash = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
	return dot > slash ? path.slice(dot + 1).toUpperCase() : '';
}

export function compareCopies(a: DuplicateRow, b: DuplicateRow): number {
	if (a.missing !== b.missing) return a.missing ? 1 : -1;
	const rate = (b.bitrate ?? 0) - (a.bitrate ?? 0);
	if (rate !== 0) return rate;
	return (b.rating ?? 0) - (a.rating ?? 0);
}

type Found = Omit<DuplicateRow, 'bitrate' | 'format' | 'missing'>;

export interface DuplicateSearch {
	/** Each group sorted best first. */
	groups: DuplicateRow[][];
	/** The answer stopped at its most groups: more may be left. */
	cut: boolean;
}

/**
 * The groups with bit rates read and each group sorted best first. Throws the search's error.
 * The search leaves out a copy whose stored counters do not read (another program wrote a
 * rating out of range): its twin, answered as a group of one, is no duplicate and offers
 * nothing to remove, so it goes; the answer still counts it for the cut.
 */
export async function loadDuplicateGroups(atOnce = BITRATE_READS_AT_ONCE): Promise<DuplicateSearch> {
	const answered = (await invoke<Found[][]>('find_duplicate_tracks')) ?? [];
	const groups = answered.filter((g) => g.length >= 2);
	const rows = groups.flat();
	const read = await mapInBatches(rows, atOnce, (row) =>
		invoke<TrackMetadata>('get_metadata', { path: row.path }).then(
			(m) => ({ bitrate: m?.bitrate ?? null, missing: false }),
			() => ({ bitrate: null, missing: true })
		)
	);
	let at = 0;
	return {
		groups: groups.map((group) => group.map((row) => ({ ...row, ...read[at++], format: formatOf(row.path) })).sort(compareCopies)),
		cut: searchCut(answered)
	};
}

/** The groups without the removed paths; a group left with fewer than two rows goes. */
export function withoutPaths(groups: readonly DuplicateRow[][], removed: readonly string[]): DuplicateRow[][] {
	const gone = new Set(removed);
	return groups.map((g) => g.filter((r) => !gone.has(r.path))).filter((g) => g.length >= 2);
}
