// Queue store costs beside their references (run: npm run bench). Budget: a relink of 5k
// moved files followed by a 10k queue at most 3x one pass of the queue's keys through a Map
// of the moves and one write of the queue as JSON; refilling it and taking 5k of its entries
// out at most 2x the three writes of that (empty, full, filtered) and one filter.
import { bench, describe } from 'vitest';
import { createQueueStore } from './queueStore';
import type { Track } from '../shared/track';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;
const memory = new Map<string, string>();
g.localStorage ??= { getItem: (k: string) => memory.get(k) ?? null, setItem: (k: string, v: string) => void memory.set(k, v), removeItem: (k: string) => void memory.delete(k) };

const track = (i: number): Track =>
	({
		path: `/music/Artist ${i % 500}/Album ${i % 37}/${String(i).padStart(5, '0')} Titel Nummer ${i}.flac`,
		title: `Titel Nummer ${i}`,
		artist: `Artist ${i % 500}`,
		album: `Album ${i % 37}`,
		duration: 180 + (i % 120)
	}) as Track;

// Long runs: the machine is shared, and short ones swing with its load.
const opts = { time: 3000, warmupTime: 500 };

const N_QUEUE = 10_000;
const queued = Array.from({ length: N_QUEUE }, (_, i) => track(i));
const moves = queued.filter((_, i) => i % 2 === 0).map((t) => ({ from: t.path, to: t.path.replace('/music/', '/moved/') }));
// There and back again, so that every round moves the files.
const back = moves.map((m) => ({ from: m.to, to: m.from }));

describe('relinking 5k moved files of a 10k queue', () => {
	bench('reference: the keys of the queue through a Map of the moves and one write, twice', () => {
		let list = queued;
		for (const round of [moves, back]) {
			const byKey = new Map(round.map((m) => [m.from.normalize('NFC'), m.to]));
			list = list.map((t) => {
				const to = byKey.get(t.path.normalize('NFC'));
				return to === undefined ? t : { ...t, path: to };
			});
			g.localStorage.setItem('reference', JSON.stringify(list));
		}
	}, opts);
	const store = createQueueStore();
	store.addMultiple(queued);
	bench('followFile for each rename', async () => {
		for (const round of [moves, back]) {
			for (const renamed of round) store.followFile({ renamed });
			await Promise.resolve();
		}
	}, opts);
});

describe('taking 5k entries out of a 10k queue', () => {
	const gone = new Set(moves.map((m) => m.from));
	bench('reference: the refill written, one filter of the queue and one write', () => {
		g.localStorage.setItem('reference', '[]');
		g.localStorage.setItem('reference', JSON.stringify(queued));
		g.localStorage.setItem('reference', JSON.stringify(queued.filter((t) => !gone.has(t.path))));
	}, opts);
	const store = createQueueStore();
	bench('refill, then removeWhere', () => {
		store.clear();
		store.addMultiple(queued);
		store.removeWhere((t) => gone.has(t.path));
	}, opts);
});
