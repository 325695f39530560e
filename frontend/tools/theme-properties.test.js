// A view that reads a custom property the global sheet never sets draws its hard-coded
// fallback in every theme: the theme and density switches pass it by.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('../src/app.css', import.meta.url), 'utf8');
const defined = new Set([...css.matchAll(/(--[a-z0-9-]+)\s*:/g)].map((m) => m[1]));

function views(dir) {
	return readdirSync(dir).flatMap((n) => {
		const p = join(dir, n);
		return statSync(p).isDirectory() ? views(p) : n.endsWith('.svelte') ? [p] : [];
	});
}

describe('the properties the views read', () => {
	it('are all set by the global sheet or by the view itself', () => {
		const unset = [];
		for (const file of views(fileURLToPath(new URL('../src/', import.meta.url)))) {
			const text = readFileSync(file, 'utf8');
			// set in the view: a declaration in its style block or a style: directive
			const own = new Set([...text.matchAll(/(?:style:)?(--[a-z0-9-]+)\s*[:=]/g)].map((m) => m[1]));
			for (const [, name] of text.matchAll(/var\((--[a-z0-9-]+)/g)) {
				if (!defined.has(name) && !own.has(name)) unset.push(`${name} in ${file.slice(file.indexOf('src/'))}`);
			}
		}
		expect([...new Set(unset)]).toEqual([]);
	});
});

describe('the rules for the root element\'s marks', () => {
	// A rule for a value the root element never carries is dead: the playlist's roomy rows
	// were written for a density "comfortable", so in "comfy" its rows kept their regular
	// height while the larger padding and text of that density squeezed each one.
	it('name only values the appearance choices can give', async () => {
		const { THEMES } = await import('../src/lib/settings/appearance');
		const values = {
			theme: THEMES.map((t) => t.id),
			density: ['compact', 'regular', 'comfy'],
			typo: ['mixed', 'pixel', 'mono'],
			'mobile-layout': ['standard', 'compact']
		};
		const sheets = [fileURLToPath(new URL('../src/app.css', import.meta.url)), ...views(fileURLToPath(new URL('../src/', import.meta.url)))];
		const dead = [];
		for (const file of sheets)
			for (const m of readFileSync(file, 'utf8').matchAll(/\[data-(theme|density|typo|mobile-layout)\s*(\^?)=\s*['"]([^'"]*)['"]\s*\]/g)) {
				const [, mark, prefix, value] = m;
				if (!values[mark].some((v) => (prefix ? v.startsWith(value) : v === value))) dead.push(`${file.slice(file.indexOf('src/'))}: ${m[0]}`);
			}
		expect(dead).toEqual([]);
	});
});

describe('the playlist rows of the global sheet', () => {
	// The playlist draws only the rows near its view and places them by the list's --row-h:
	// a row made taller than that (the phone layout's 44 px over the list's 22) drew the
	// rows at half their places, and a long playlist jumped under the finger.
	it('are sized through the row height the list places them by', () => {
		const sized = [...css.matchAll(/([^{}]*\.playlist-view \.row)\s*\{([^}]*)\}/g)]
			.filter(([, , body]) => [...body.matchAll(/((?:min-|max-)?height)\s*:\s*([^;]+)/g)].some(([, prop, value]) => prop !== 'height' || value.trim() !== 'var(--row-h)'))
			.map(([, selector]) => selector.trim().split('\n').pop());
		expect(sized).toEqual([]);
	});
});
