// The back end's log of metadata changes for the unit tests: tag writes are logged as the
// back end logs them (the requested fields as a snapshot), and undone by id, where the
// back end would: not while a later tag write of the same file that set one of its
// fields stands.
import type { FakeBridge } from './fakeBridge';

const FIELDS = ['title', 'artist', 'album', 'year', 'track_number', 'genre'] as const;

/** The fields a logged write set (non-null in its snapshot). */
const setFields = (e: LoggedChange): Set<string> => {
	const snapshot = JSON.parse(e.new_value) as Record<string, unknown>;
	return new Set(FIELDS.filter((f) => snapshot[f] !== null && snapshot[f] !== undefined));
};

/** As the back end decides it: a write that set none of the fields may have written a release date, whose year shows. */
function sharesFields(a: LoggedChange, b: LoggedChange): boolean {
	const [x, y] = [setFields(a), setFields(b)];
	if (x.size === 0 && y.size === 0) return true;
	if ((x.size === 0 && y.has('year')) || (y.size === 0 && x.has('year'))) return true;
	return [...x].some((f) => y.has(f));
}

export interface LoggedChange {
	id: number;
	op: string;
	path: string;
	old_value: string;
	new_value: string;
	undone: boolean;
}

export interface FakeChangeLog {
	/** Newest first. */
	entries: LoggedChange[];
	/** Logs a tag write of `path` from elsewhere (the player's online lookup, another save). */
	logTag(path: string, requested: Partial<Record<'title' | 'artist' | 'album' | 'year' | 'track_number' | 'genre', unknown>>): void;
	/** Whether write_track_metadata logs its writes (the back end ignores a failing log). */
	logging: boolean;
}

/** The year a release date names, as the back end reads it ("2001-05-02", " 2001"), which it logs as the write's year. */
const yearOfDate = (date: unknown): number | null => {
	const m = typeof date === 'string' ? /^\s*(\d{4})(?!\d)/.exec(date) : null;
	return m && m[1] !== '0000' ? Number(m[1]) : null;
};

/** Answers write_track_metadata, get_recent_metadata_changes and undo_metadata_change. */
export function fakeChangeLog(bridge: FakeBridge, write: (path: string) => void = () => {}): FakeChangeLog {
	let next = 1;
	const log: FakeChangeLog = {
		entries: [],
		logging: true,
		logTag(path, requested) {
			const snapshot = { title: null, artist: null, album: null, year: null, track_number: null, genre: null, ...requested };
			log.entries.unshift({ id: next++, op: 'tag', path, old_value: '{}', new_value: JSON.stringify(snapshot), undone: false });
		}
	};
	bridge.on('write_track_metadata', (a) => {
		write(String(a.path));
		if (log.logging)
			log.logTag(String(a.path), { title: a.title, artist: a.artist, album: a.album, year: yearOfDate(a.releaseDate) ?? a.year, track_number: a.trackNumber, genre: a.genre });
		return null;
	});
	bridge.on('get_recent_metadata_changes', (a) => log.entries.slice(0, Number(a.limit)));
	bridge.on('undo_metadata_change', (a) => {
		const e = log.entries.find((x) => x.id === a.id);
		if (!e) throw 'Änderung nicht gefunden';
		if (e.op === 'tag' && log.entries.some((later) => later.id > e.id && later.op === 'tag' && later.path === e.path && !later.undone && sharesFields(e, later)))
			throw 'Die Datei wurde danach noch einmal geändert — zuerst die neuere Änderung rückgängig machen.';
		e.undone = true;
		return null;
	});
	return log;
}
