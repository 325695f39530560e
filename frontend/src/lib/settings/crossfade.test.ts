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
			['1e400', true, 12]
		];
		for (const [text, enabled, seconds] of cases) expect(storedCrossfade(text), String(text)).toEqual({ enabled, seconds });
	});

	it('reads a hand-edited text as the engine does at the start', () => {
		// The engine's reading of each text (null: it keeps its 0); the back end's
		// stored_number_test reads the same table.
		const engine: [string, number | null][] = [
			['4.5', 4.5],
			[' 4.5 ', 4.5],
			['+4', 4],
			['1e3', 12],
			['-2', 0],
			['.5', 0.5],
			['5.', 5],
			['1e400', 12],
			['-1e400', 0],
			['1e-400', 0],
			['inf', null],
			['Infinity', null],
			['NaN', null],
			['0x10', null],
			['4s', null],
			['+-4', null],
			['1e', null],
			['4 5', null]
		];
		for (const [text, fades] of engine) {
			const secs = fades ?? 0;
			expect(storedCrossfade(text), text).toEqual(secs > 0 ? { enabled: true, seconds: secs } : { enabled: false, seconds: 4 });
		}
	});
});

// The slider read its display's "4.0s": a decimal point in German, and the unit as a letter.
describe('the crossfade length a screen reader says', () => {
	it.each([
		[4, 'de', '4,0 Sekunden'],
		[2.5, 'de', '2,5 Sekunden'],
		[12, 'en', '12.0 seconds'],
		[1.5, 'en', '1.5 seconds']
	] as const)('%d s in %s', async (seconds, language, spoken) => {
		const { crossfadeSpoken } = await import('./crossfade');
		expect(crossfadeSpoken(seconds, language)).toBe(spoken);
	});
});
