import { describe, expect, it } from 'vitest';
import { draggedOffset } from './dialogDrag';

describe('a dialog dragged by its title bar', () => {
	const page = { width: 1000, height: 700 };
	// The bar of a 460 px dialog, 100 px below the page's top, already moved 10 px right.
	const bar = { left: 280, top: 100, width: 460, height: 30 };
	const start = { x: 10, y: 0 };

	it.each([
		['follows the pointer inside the page', 50, -40, { x: 60, y: -40 }],
		['stops with the bar at the top edge when the pointer goes above the page', 0, -400, { x: 10, y: -100 }],
		['stops with the bar at the bottom edge', 0, 900, { x: 10, y: 570 }],
		['keeps 48 px of the bar inside on the left', -2000, 0, { x: 10 - 692, y: 0 }],
		['keeps 48 px of the bar inside on the right', 2000, 0, { x: 10 + 672, y: 0 }]
	] as const)('%s', (_name, dx, dy, offset) => {
		expect(draggedOffset(start, bar, dx, dy, page)).toEqual(offset);
	});

	it('keeps the bar at the top in a page lower than the dialog', () => {
		expect(draggedOffset({ x: 0, y: 0 }, { left: 0, top: 5, width: 200, height: 30 }, 0, 50, { width: 300, height: 20 })).toEqual({ x: 0, y: -5 });
	});
});
