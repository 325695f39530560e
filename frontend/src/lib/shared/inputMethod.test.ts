import { describe, expect, it } from 'vitest';
import { searchFieldKey } from './inputMethod';

describe('keys typed into a search field', () => {
	it.each([
		['Enter', { key: 'Enter' }, 'enter'],
		['Escape', { key: 'Escape' }, 'escape'],
		['a letter', { key: 'k' }, null],
		['the Enter taking a composed word into the field', { key: 'Enter', isComposing: true }, null],
		['the Enter WebKit reports once the composition has ended', { key: 'Enter', keyCode: 229 }, null],
		['the Escape dropping a composition', { key: 'Escape', isComposing: true }, null]
	])('%s', (_, key, action) => {
		expect(searchFieldKey({ isComposing: false, keyCode: 0, ...key })).toBe(action);
	});
});
