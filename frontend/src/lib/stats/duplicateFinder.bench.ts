// The duplicate finder's bit-rate reads beside the same reads one after another (run: npm
// run bench). Budget: 4,000 rows in at most 0.3x the sequential calls. Each reply comes
// after a timer turn, as a back-end call on a worker of its own does, so calls in flight
// together overlap while sequential ones add up.
import { bench, describe } from 'vitest';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;
const ROWS = 4000;
const groups = Array.from({ length: ROWS / 2 }, (_, i) =>
	[0, 1].map((k) => ({ path: `/music/${i}/copy ${k}.mp3`, title: `T${i}`, artist: 'A', rating: k, play_count: 1, duration: 200 }))
);
const groupsReply = JSON.stringify({ ok: true, value: groups });
const metaReply = JSON.stringify({ ok: true, value: { bitrate: 320 } });
g.webkit = {
	messageHandlers: {
		ipc: {
			postMessage: (m: { cmd: string }) =>
				new Promise((resolve) => setTimeout(() => resolve(m.cmd === 'find_duplicate_tracks' ? groupsReply : metaReply), 0))
		}
	}
};
const { invoke } = await import('../shared/ipc');
const { loadDuplicateGroups } = await import('./duplicateFinder');

const opts = { time: 0, iterations: 3, warmupIterations: 0 };

describe('bit rates of 4,000 duplicate rows', () => {
	bench('reference: one get_metadata after another', async () => {
		await invoke('find_duplicate_tracks');
		for (const row of groups.flat()) await invoke('get_metadata', { path: row.path });
	}, opts);
	bench('loadDuplicateGroups', async () => {
		await loadDuplicateGroups();
	}, opts);
});
