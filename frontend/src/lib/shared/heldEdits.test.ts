import { describe, expect, it } from 'vitest';
import { holdEditsUntilRead } from './heldEdits';

type Map = Record<string, number>;

/** A whole value in a store that can be locked, and what the user sees of it. */
function fixture(stored: Map) {
	const box = { stored, locked: true, shown: {} as Map, writes: 0, reads: 0 };
	const held = holdEditsUntilRead<Map>({
		read: async () => (box.reads++, box.locked ? null : { ...box.stored }),
		write: async (v) => void ((box.stored = { ...v }), box.writes++),
		shown: () => box.shown,
		show: (v) => void (box.shown = v)
	});
	return { box, held };
}
const put = (k: string, n: number) => (m: Map) => ({ ...m, [k]: n });
const drop = (k: string) => ({ [k]: _gone, ...rest }: Map) => rest;

describe('edits held until the stored value is read', () => {
	it('survive failed loads and are laid over the stored value, in order, by the load that reads it', async () => {
		const { box, held } = fixture({ kept: 1, old: 2 });
		expect(await held.load()).toBe(false);
		await held.edit(put('mine', 3));
		await held.edit(drop('old'));
		expect(await held.load()).toBe(false);
		expect([box.shown, box.writes]).toEqual([{ mine: 3 }, 0]);

		box.locked = false;
		expect(await held.load()).toBe(true);
		expect(box.stored).toEqual({ kept: 1, mine: 3 });
		expect(box.shown).toEqual(box.stored);
		expect(held.isRead()).toBe(true);
	});

	it('two edits whose reads overlap are both laid over the stored value once', async () => {
		const { box, held } = fixture({ kept: 1 });
		box.locked = false;
		await Promise.all([held.edit(put('a', 1)), held.edit(put('b', 2))]);
		expect(box.stored).toEqual({ kept: 1, a: 1, b: 2 });
		// Read once, an edit is written without asking again.
		const reads = box.reads;
		await held.edit(put('c', 3));
		expect([box.reads, box.stored.c]).toEqual([reads, 3]);
	});

	it('an edit that replaces the whole value is written while unreadable, and ends the waiting', async () => {
		const { box, held } = fixture({ kept: 1 });
		await held.edit(put('mine', 3));
		await held.edit(() => ({ all: 0 }), { overStored: false });
		expect(box.stored).toEqual({ all: 0 });
		await held.edit(put('next', 1));
		expect(box.stored).toEqual({ all: 0, next: 1 });
	});

	it('a load answered after an edit was written does not take the edit back', async () => {
		let answer!: (v: Map) => void;
		let shown: Map = {};
		const held = holdEditsUntilRead<Map>({
			read: () => new Promise<Map>((r) => (answer = r)),
			write: async () => {},
			shown: () => shown,
			show: (v) => void (shown = v)
		});
		const first = held.load();
		answer({ kept: 1 });
		await first;
		const again = held.load();
		await held.edit(put('mine', 3));
		answer({ kept: 1 });
		await again;
		expect(shown).toEqual({ kept: 1, mine: 3 });
	});
});
