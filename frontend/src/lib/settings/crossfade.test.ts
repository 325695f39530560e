import { describe, expect, it } from 'vitest';

import { storedCrossfade } from './crossfade';

describe('the crossfade the audio settings show for the stored length', () => {
	it('is the length the engine fades with', () => {
		const cases: [string | null, boolean, number][] = [
			['2.5', true, 2.5],
			['12', true, 12],
			['20', true, 12],
			['30', true, 12],
			['0', false, 4],
			['-3', false, 4],
			[null, false, 4],
			['', false, 4],
			['abc', false, 4],
			['1e400', false, 4]
		];
		for (const [text, enabled, seconds] of cases) expect(storedCrossfade(text), String(text)).toEqual({ enabled, seconds });
	});
});
