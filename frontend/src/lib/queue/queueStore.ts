// The "Als Nächstes" queue: tracks to hear next, ahead of the playlist's own order. It
// lives in local storage, so it survives restarts and every window of the origin shares it.
import { derived, get, writable, type Readable } from 'svelte/store';
import { safeSetItem } from '$lib/shared/ipc';
import { bareTrack, pathKey, type Track } from '$lib/shared/track';
import { followStoredKey } from '$lib/shared/storedElsewhere';
import { playlistStore, registerPeerTracksReadBack, type FileChange } from '$lib/playlist/playlistStore';

export const QUEUE_KEY = 'mavelin_queue';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

/**
 * An entry as a queue too long to store whole keeps it: what the queue shows and what plays
 * it. A whole selection queued (10,000 tracks and more) is more text in full than an origin's
 * local storage holds, and the entry kept the queue before it, which a restart and the other
 * windows then showed.
 */
function shortEntry(t: Track): Partial<Track> {
	const { path, title, artist, album, duration } = t;
	return { path, title, artist, album, duration };
}

/**
 * Stands, in a stored queue, for entries left out of it: a queue too long to store keeps its
 * head and this. A reader of an older build drops it as an entry without a path. Without it,
 * a window that read the head took it for the whole queue, and its next edit stored the head
 * alone, which the main window then took: every entry past it was gone.
 */
const leftOut = (count: number) => `{"leftOut":${count}}`;
function leftOutCount(x: unknown): number {
	const n = (x as { leftOut?: unknown } | null)?.leftOut;
	return typeof n === 'number' && Number.isInteger(n) && n > 0 && typeof (x as { path?: unknown }).path !== 'string' ? n : 0;
}

export function createQueueStore() {
	const tracks = writable<Track[]>([]);
	// Entries of the last head that fitted: the next write starts from there.
	let headKept = 0;
	// This window's entries that its last write left out, in their order: what the mark in
	// the stored queue stands for when another window edits the head and stores it again.
	// Entries unseen here that it left out too stand before `tracks[unseenAt]`.
	let notStored: { tracks: Track[]; unseenAt: number; unseenCount: number } | null = null;
	// Entries another window stored the mark for, unseen here: they stand before entry `at` of
	// this window's list, and every write puts the mark back in their place.
	let unseen: { at: number; count: number } | null = null;

	/**
	 * A queue longer than local storage holds even in short (a whole large library queued):
	 * its head is kept, as many entries as fit, what plays next. Left as it was, the entry
	 * held the queue from before, tracks long played, which a restart and the other windows
	 * then showed in place of the queued ones. The search grows from the last head that fitted,
	 * so a track ending in a long queue costs a write or two. A mark after the head stands for
	 * the rest, which this window keeps for when another one edits the head.
	 */
	function keepHead(short: readonly string[], next: Track[]): void {
		// Past the mark of entries unseen here, what is left out is this window's own additions,
		// which no other window could put back: the mark stays as it was. A head that ends
		// before it has one mark stand for all it leaves out, the unseen entries among them.
		const markAt = unseen ? unseen.at : short.length;
		const out = (n: number) => short.length - n + (unseen ? unseen.count - 1 : 0);
		const text = (n: number) => `[${(n > markAt ? short.slice(0, n) : [...short.slice(0, n), leftOut(out(n))]).join(',')}]`;
		const most = short.length - 1;
		let fits = Math.min(headKept, most);
		while (fits > 0 && !safeSetItem(QUEUE_KEY, text(fits))) fits = Math.floor(fits / 2);
		if (fits === 0 && !safeSetItem(QUEUE_KEY, text(0))) return;
		// The whole list did not fit: `fails` is a count known to be too many.
		let fails = most + 1;
		let step = 1;
		while (fits + 1 < fails) {
			const probe = Math.min(fits + step, fails - 1);
			if (safeSetItem(QUEUE_KEY, text(probe))) {
				fits = probe;
				step *= 2;
			} else {
				fails = probe;
				step = 1;
			}
		}
		// The last write that went through was this head's.
		headKept = fits;
		if (fits <= markAt) notStored = { tracks: next.slice(fits), unseenAt: markAt - fits, unseenCount: unseen?.count ?? 0 };
	}

	// The entry's text as this window last stored or read it; undefined before either.
	let seen: string | null | undefined;
	function storedText(): string | null {
		return g.localStorage?.getItem(QUEUE_KEY) ?? null;
	}

	function write(next: Track[]): void {
		notStored = null;
		try {
			try {
				const parts = (entry: (t: Track) => string) => {
					const all = next.map(entry);
					if (unseen) all.splice(unseen.at, 0, leftOut(unseen.count));
					return all;
				};
				if (safeSetItem(QUEUE_KEY, unseen ? `[${parts((t) => JSON.stringify(t)).join(',')}]` : JSON.stringify(next))) return;
				const short = parts((t) => JSON.stringify(shortEntry(t)));
				if (!safeSetItem(QUEUE_KEY, `[${short.join(',')}]`)) keepHead(short, next);
			} finally {
				seen = storedText();
			}
		} catch (e) {
			console.warn('Failed to save queue:', e);
		}
	}

	/**
	 * Another window stored the queue since this one last did or read it, and the browser has
	 * not told this one yet (it tells a moment later): an edit here starts from that list.
	 * Made on the list shown here, it was stored over the other one: a track queued there
	 * was gone, and one the main window had just taken out to play came back and played again.
	 */
	function catchUp(): void {
		if (seen === undefined) return;
		let now: string | null;
		try {
			now = storedText();
		} catch {
			return;
		}
		if (now !== seen) readStored(false);
	}
	/** The entry at `index` of the list shown here, in the list as it stands now. */
	function placeNow(index: number): number {
		const shown = list()[index];
		catchUp();
		return shown ? list().indexOf(latest(shown)) : -1;
	}

	// A write put off to the end of the current turn; any later change writes at once instead.
	// Till then the list made this turn is this store's own, and the renames change it in place.
	let writeDue = false;
	let madeThisTurn: Track[] | null = null;
	function change(next: Track[]): void {
		tracks.set(next);
		writeDue = false;
		madeThisTurn = null;
		write(next);
	}
	function changeThisTurn(next: Track[]): void {
		madeThisTurn = next;
		tracks.set(next);
		if (writeDue) return;
		writeDue = true;
		queueMicrotask(() => {
			madeThisTurn = null;
			if (!writeDue) return;
			writeDue = false;
			write(list());
		});
	}

	/**
	 * At a start (`atStart`) the paired-device tracks read are registered; another window's
	 * change brings none that were not registered where they were queued.
	 */
	function readStored(atStart: boolean): void {
		let text: string | null;
		try {
			text = g.localStorage?.getItem(QUEUE_KEY) ?? null;
		} catch (e) {
			console.warn('Failed to load queue:', e);
			return;
		}
		seen = text;
		if (text === null) return;
		try {
			const parsed: unknown = JSON.parse(text);
			// An entry without a path names nothing to play: left in, it broke the panel's
			// rows and, at the head, stood there as an empty queue that never moved on.
			// Members an entry lacks (one kept short, or written by an older build) are empty.
			if (Array.isArray(parsed)) {
				const entries = (from: unknown[]) =>
					from.filter((t): t is Track => typeof (t as Track)?.path === 'string' && (t as Track).path !== '').map((t) => ({ ...bareTrack(t.path), ...t }));
				const markAt = parsed.findIndex((x) => leftOutCount(x) > 0);
				let read: Track[];
				if (markAt < 0) {
					read = entries(parsed);
					unseen = null;
				} else {
					const before = entries(parsed.slice(0, markAt));
					const after = entries(parsed.slice(markAt + 1));
					const count = leftOutCount(parsed[markAt]);
					// The mark for this window's own entries: another window edited the head.
					if (notStored && notStored.tracks.length + notStored.unseenCount === count) {
						read = [...before, ...notStored.tracks, ...after];
						unseen = notStored.unseenCount ? { at: before.length + notStored.unseenAt, count: notStored.unseenCount } : null;
					} else {
						read = [...before, ...after];
						unseen = { at: before.length, count };
					}
				}
				followInto(read);
				tracks.set(read);
				if (atStart) registerPeerTracksReadBack(read);
			}
		} catch (e) {
			console.warn('Failed to load queue:', e);
		}
	}

	const list = () => get(tracks);
	// An entry taken out before the unseen ones moves their place up by one.
	function unseenBefore(index: number): void {
		if (unseen && index < unseen.at) unseen.at--;
	}

	// An entry a rename or retag gave a new record names it here: one being played, which
	// leaves the queue once it sounds, is found under its new record. Its play reads the
	// file's tags, which correct the playlist's and so the queue's, and the entry stayed
	// behind, to be heard again when the track ended.
	const successors = new WeakMap<Track, Track>();
	function successor(was: Track, next: Track): Track {
		successors.set(was, next);
		return next;
	}
	/**
	 * The list another window stored takes the place of this one: each entry names the one read
	 * for it, the first copy of a track the first copy read, and so on. The other window
	 * corrects the tags of a track as it starts, and stores the queue so.
	 */
	function followInto(read: readonly Track[]): void {
		const copies = new Map<string, Track[]>();
		for (const t of read) {
			const k = pathKey(t.path);
			const had = copies.get(k);
			if (had) had.push(t);
			else copies.set(k, [t]);
		}
		for (const t of list()) {
			const next = copies.get(pathKey(t.path))?.shift();
			// The entries of this window's own that the read list takes over are themselves.
			if (next && next !== t) successor(t, next);
		}
	}
	function latest(entry: Track): Track {
		let now = entry;
		for (let next = successors.get(now); next; next = successors.get(now)) now = next;
		return now;
	}

	/**
	 * A file renamed or read again after its tags changed: its entries take the new path (by
	 * key, as the playlist's tracks do) or the new fields (by exact path). Queued under its
	 * old name it would be passed over as gone when its turn came.
	 */
	function followFile(file: FileChange): void {
		if (file.renamed) return followRename(file.renamed.from, file.renamed.to);
		if (!file.retagged) return;
		const { path, fields } = file.retagged;
		let changed = false;
		const next = list().map((t) => {
			if (t.path !== path) return t;
			changed = true;
			return successor(t, { ...t, ...fields });
		});
		if (changed) change(next);
	}

	// The entries' places by key, for one list; the renames bring it along to the list they
	// make, any other change has it built anew at the next rename.
	let keyed: { list: Track[]; at: Map<string, number[]> } | null = null;
	function placesByKey(l: Track[]): Map<string, number[]> {
		if (keyed?.list !== l) {
			const at = new Map<string, number[]>();
			l.forEach((t, i) => {
				const k = pathKey(t.path);
				const had = at.get(k);
				if (had) had.push(i);
				else at.set(k, [i]);
			});
			keyed = { list: l, at };
		}
		return keyed.at;
	}

	/**
	 * A relink of a moved folder tells thousands of renames one after the other: each one
	 * finds its entries by key and the queue is stored once they are all through. A pass over
	 * the whole queue and a write of it for every file froze the window for many seconds.
	 */
	function followRename(from: string, to: string): void {
		const l = list();
		const at = placesByKey(l);
		const fromKey = pathKey(from);
		const hit = at.get(fromKey);
		if (!hit) return;
		const next = l === madeThisTurn ? l : l.slice();
		for (const i of hit) next[i] = successor(next[i], { ...next[i], path: to });
		at.delete(fromKey);
		const toKey = pathKey(to);
		at.set(toKey, [...(at.get(toKey) ?? []), ...hit]);
		keyed = { list: next, at };
		changeThisTurn(next);
	}

	return {
		subscribe: tracks.subscribe,
		// Each entry is a record of its own: the same track queued twice (the same playlist
		// record, as its menu queues it) is two entries, which the panel tells apart by record.
		addToQueue: (track: Track) => {
			catchUp();
			change([...list(), { ...track }]);
		},
		addMultiple: (more: readonly Track[]) => {
			catchUp();
			change([...list(), ...more.map((t) => ({ ...t }))]);
		},
		/**
		 * Takes the first track out; null when empty (the entry is written either way). It is
		 * the first one shown here, the one `peek` gave and the player starts: with another
		 * window's change not heard of yet, it is taken out where it stands in that change,
		 * and null when that change took it out already.
		 */
		dequeue(): Track | null {
			const at = placeNow(0);
			const l = list();
			const head = at >= 0 ? l[at] : undefined;
			if (head) unseenBefore(at);
			change(head ? [...l.slice(0, at), ...l.slice(at + 1)] : l);
			return head ?? null;
		},
		peek: (): Track | null => list()[0] ?? null,
		/** The record an entry has now: its own, or the one a rename or retag since gave it. */
		latest,
		removeAt(shownAt: number): void {
			const index = placeNow(shownAt);
			const l = list();
			if (index < 0 || index >= l.length) return;
			unseenBefore(index);
			change([...l.slice(0, index), ...l.slice(index + 1)]);
		},
		/**
		 * Takes out every entry `gone` picks, in one change: hundreds of tracks taken out one by
		 * one stored a long queue, and had every other window read it, once for each.
		 */
		removeWhere(gone: (t: Track) => boolean): void {
			catchUp();
			const l = list();
			let goneBeforeUnseen = 0;
			const next = l.filter((t, i) => {
				if (!gone(t)) return true;
				if (unseen && i < unseen.at) goneBeforeUnseen++;
				return false;
			});
			if (unseen) unseen.at -= goneBeforeUnseen;
			if (next.length !== l.length) change(next);
		},
		/** Takes the track at `from` out and puts it at `to`, an index into the shortened list. */
		move(shownFrom: number, shownTo: number): void {
			// The entry it is put before, as shown here, keeps its place against it.
			const shortened = list().filter((_, i) => i !== shownFrom);
			const before = shortened[shownTo];
			const from = placeNow(shownFrom);
			const l = list().slice();
			if (from < 0 || from >= l.length) return;
			const [t] = l.splice(from, 1);
			const beforeNow = before ? l.indexOf(latest(before)) : -1;
			const at = beforeNow >= 0 ? beforeNow : Math.max(0, Math.min(l.length, shownTo));
			l.splice(at, 0, t);
			if (unseen) {
				const wasBefore = from < unseen.at;
				if (wasBefore) unseen.at--;
				// Put at the end of what this window shows before them, it stays before them.
				if (at < unseen.at || (at === unseen.at && wasBefore)) unseen.at++;
			}
			change(l);
		},
		clear(): void {
			unseen = null;
			change([]);
		},
		/** Reads the stored queue, as a window does at its start. */
		loadFromStorage: () => readStored(true),
		followFile,
		/** Follows the entry when another window of the origin changes it. */
		followOtherWindows: (): (() => void) => followStoredKey(QUEUE_KEY, () => readStored(false), g)
	};
}

export type QueueStore = ReturnType<typeof createQueueStore>;
export const queueStore = createQueueStore();
export const queueTracks: Readable<Track[]> = { subscribe: queueStore.subscribe };
export const queueLength: Readable<number> = derived(queueStore, (l) => l.length);
queueStore.followOtherWindows();
// Every rename and retag, made in this window or taken from another, reaches this window's playlist.
playlistStore.followFiles(queueStore.followFile);
