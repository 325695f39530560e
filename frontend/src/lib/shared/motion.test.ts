import { afterEach, describe, expect, it, vi } from 'vitest';
import { scrollMotion } from './motion';
import { stubReducedMotion } from './testing/motionQuery';

afterEach(() => vi.unstubAllGlobals());

describe('scrolls the program makes', () => {
	it('glide unless less motion is asked, also where no media queries exist', () => {
		expect(scrollMotion()).toBe('smooth');
		stubReducedMotion(true);
		expect(scrollMotion()).toBe('instant');
	});

	it('all ask how to move: a smooth scroll written out would glide against the setting', () => {
		const sources = import.meta.glob('/src/**/*.{svelte,ts,css}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		const gliding = Object.entries(sources)
			.filter(([file]) => !file.endsWith('/shared/motion.ts') && !file.endsWith('.test.ts'))
			.filter(([, text]) => /behavior:\s*['"]smooth['"]|scroll-behavior:\s*smooth/.test(text))
			.map(([file]) => file);
		expect(gliding).toEqual([]);
	});
});
