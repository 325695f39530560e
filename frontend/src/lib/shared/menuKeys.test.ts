import { describe, expect, it } from 'vitest';
import { menuKey } from './menuKeys';

describe('menu keys', () => {
	it.each([
		['ArrowDown', 0, 3, 1],
		['ArrowDown', 2, 3, 0],
		['ArrowUp', 0, 3, 2],
		['ArrowDown', -1, 3, 0],
		['ArrowUp', -1, 3, 0],
		['Home', 2, 3, 0],
		['End', 0, 3, 2],
		// Tab leaves the menu as Escape does; the focus goes on from the control it came from
		['Tab', 1, 3, 'close'],
		['Escape', 1, 3, 'close'],
		['Escape', -1, 0, 'close'],
		['ArrowRight', 1, 3, null],
		['Enter', 1, 3, null],
		['End', 0, 0, null]
	])('%s from item %d of %d gives %s', (key, at, count, to) => expect(menuKey(key, at, count)).toBe(to));
});
