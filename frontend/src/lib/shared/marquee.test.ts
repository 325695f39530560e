import { describe, expect, it } from 'vitest';
import { marqueeLoop } from './marquee';

describe('the scrolling line', () => {
	// The passes a box 200 px wide sees as titles follow one another: each long title loops
	// by its own width and the separator, never by the width of the one before.
	it.each([
		['a long title, before its second copy is drawn', 300, 0, { scrolling: true, shift: 300, seconds: 7.5 }],
		['the same title with its separator drawn', 300, 20, { scrolling: true, shift: 320, seconds: 8 }],
		['the next, longer title', 500, 20, { scrolling: true, shift: 520, seconds: 13 }],
		['a title just past the box, turning in no less than 4 s', 210, 20, { scrolling: true, shift: 230, seconds: 5.75 }],
		['a title wider by rounding only', 202, 20, { scrolling: false, shift: 0, seconds: 4 }],
		['a short title', 120, 20, { scrolling: false, shift: 0, seconds: 4 }]
	])('%s', (_name, copy, separator, loop) => expect(marqueeLoop(200, copy, separator)).toEqual(loop));

	it('gives a short loop its minimum turn', () => {
		expect(marqueeLoop(50, 60, 10)).toEqual({ scrolling: true, shift: 70, seconds: 4 });
	});
});
