import { describe, expect, it, vi } from 'vitest';
import { handleBack, pushBackHandler } from './backStack';

describe('back stack', () => {
	it('closes the newest overlay first, keeps a handler that answers "keep", and reports an empty stack', () => {
		const closed: string[] = [];
		let depth = 2;
		const removeOlder = pushBackHandler(() => void closed.push('older'));
		pushBackHandler(() => {
			closed.push('picker');
			return --depth > 0 ? 'keep' : undefined;
		});

		expect(handleBack()).toBe(true); // picker goes up one level and stays
		expect(handleBack()).toBe(true); // picker closes
		expect(closed).toEqual(['picker', 'picker']);
		expect(handleBack()).toBe(true);
		expect(closed).toEqual(['picker', 'picker', 'older']);
		expect(handleBack()).toBe(false);
		removeOlder(); // already gone: removes nothing else
		expect(handleBack()).toBe(false);
	});

	it('removes the newest occurrence of a handler, once per remove function', () => {
		const a = vi.fn();
		const b = vi.fn();
		pushBackHandler(a);
		pushBackHandler(b);
		const removeA = pushBackHandler(a);
		removeA();
		removeA();
		handleBack();
		expect(b).toHaveBeenCalledTimes(1);
		handleBack();
		expect(a).toHaveBeenCalledTimes(1);
		expect(handleBack()).toBe(false);
	});

	it('takes a throwing handler off the stack', () => {
		pushBackHandler(() => {
			throw new Error('broken overlay');
		});
		expect(() => handleBack()).toThrow('broken overlay');
		expect(handleBack()).toBe(false);
	});
});
