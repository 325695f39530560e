import { afterEach, describe, expect, it, vi } from 'vitest';
import { focusAfterRemoval, placeAfterRemoval } from './removalFocus';

// A page of buttons enough for the focus: which one has it, and which are still on the page.
function page(names: string[]) {
	const body = { name: 'body' };
	const doc: { body: object; activeElement: object | null } = { body, activeElement: body };
	const button = (name: string) => ({ name, isConnected: true, focus: () => void (doc.activeElement = button.of[name]) });
	button.of = {} as Record<string, { name: string; isConnected: boolean; focus: () => void }>;
	for (const n of [...names, 'add']) button.of[n] = button(n);
	let rows = [...names];
	const list = { querySelectorAll: () => rows.map((n) => button.of[n]) };
	vi.stubGlobal('document', doc);
	return {
		doc,
		list: list as unknown as ParentNode,
		add: button.of.add as unknown as HTMLElement,
		focus: (n: string) => button.of[n].focus(),
		// The row leaves the page with its button; a browser then gives the focus to the body.
		remove(n: string) {
			rows = rows.filter((r) => r !== n);
			button.of[n].isConnected = false;
			if (doc.activeElement === button.of[n]) doc.activeElement = body;
		},
		focused: () => (doc.activeElement as { name: string }).name
	};
}

afterEach(() => vi.unstubAllGlobals());

describe('the focus after an entry is taken out', () => {
	it.each([
		// at, left, place
		[0, 2, 0],
		[1, 2, 1],
		[2, 2, 1],
		[0, 0, -1],
		[-1, 3, -1]
	])('the entry at %i with %i left goes to place %i', (at, left, place) => {
		expect(placeAfterRemoval(at, left)).toBe(place);
	});

	it('goes to the next entry, else the one before, else the add control', () => {
		const p = page(['a', 'b', 'c']);
		for (const [gone, at, next] of [
			['b', 1, 'c'],
			['c', 1, 'a'],
			['a', 0, 'add']
		] as const) {
			p.focus(gone);
			p.remove(gone);
			focusAfterRemoval(p.list, '.x', at, p.add);
			expect(p.focused()).toBe(next);
		}
	});

	it('leaves a focus the user moved elsewhere, and copes with the list gone from the page', () => {
		const p = page(['a', 'b']);
		p.focus('b');
		p.remove('a');
		focusAfterRemoval(p.list, '.x', 0, p.add);
		expect(p.focused()).toBe('b');
		p.remove('b');
		focusAfterRemoval(undefined, '.x', 0, p.add);
		expect(p.focused()).toBe('add');
	});
});
