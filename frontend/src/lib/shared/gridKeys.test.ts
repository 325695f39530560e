import { describe, expect, it } from 'vitest';
import { cellTarget, rowTarget, tabStop } from './gridKeys';

describe('rows of a grid by keyboard', () => {
	it.each([
		['ArrowDown', 3, 10, 4],
		['ArrowUp', 3, 10, 2],
		['ArrowUp', 0, 10, 0],
		['ArrowDown', 9, 10, 9],
		['PageDown', 5, 10, 9],
		['PageUp', 5, 10, 0],
		['PageDown', 0, 30, 10],
		['Home', 7, 10, 0],
		['End', 2, 10, 9],
		['End', 0, 1, 0]
	])('%s from row %i of %i goes to row %i', (key, pos, count, to) => {
		expect(rowTarget(key, pos, count)).toBe(to);
	});

	it('leaves other keys and empty lists alone', () => {
		expect(rowTarget('Enter', 3, 10)).toBeNull();
		expect(rowTarget('ArrowRight', 3, 10)).toBeNull();
		expect(rowTarget('ArrowDown', 0, 0)).toBeNull();
	});

	it.each([
		['the last focused row while it is drawn', 12, 15, 10, 20, 12],
		['the preferred row when the focused one scrolled away', 3, 15, 10, 20, 15],
		['the first drawn row when neither is drawn', 3, 40, 10, 20, 10],
		['no focused row yet: the preferred one', -1, 0, 0, 5, 0],
		['the end of the drawn rows is not drawn', 20, 20, 10, 20, 10]
	])('keeps one row in the tab order: %s', (_what, focused, preferred, first, end, stop) => {
		expect(tabStop(focused, preferred, first, end)).toBe(stop);
	});

	it.each([
		['ArrowRight', 0, 3, 1],
		['ArrowRight', 1, 3, 2],
		['ArrowRight', 2, 3, null],
		['ArrowLeft', 2, 3, 1],
		['ArrowLeft', 1, 3, 0],
		['ArrowLeft', 0, 3, null],
		['ArrowRight', 0, 1, null],
		['ArrowRight', -1, 3, null],
		['ArrowDown', 1, 3, null]
	])('%s from stop %i of %i in a row focuses stop %s', (key, at, count, to) => {
		expect(cellTarget(key, at, count)).toBe(to);
	});
});
