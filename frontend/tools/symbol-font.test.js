// The symbols the page writes as text must all come from the bundle's symbol font; a new
// one without a glyph there would be drawn by whatever system font has it.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('../src/app.css', import.meta.url), 'utf8');

function sourceFiles(dir) {
	return readdirSync(dir).flatMap((n) => {
		const p = join(dir, n);
		if (statSync(p).isDirectory()) return sourceFiles(p);
		return /\.(svelte|ts|js|json)$/.test(n) ? [p] : [];
	});
}

/** The code points of a unicode-range text. */
function rangeSet(text) {
	const set = new Set();
	for (const part of text.split(',')) {
		const [a, b] = part.trim().replace(/^U\+/i, '').split('-');
		for (let c = parseInt(a, 16); c <= parseInt(b ?? a, 16); c++) set.add(c);
	}
	return set;
}

describe('the symbol font', () => {
	const face = css.match(/@font-face\s*{[^}]*font-family:\s*'Mavelin Symbols'[^}]*}/)?.[0] ?? '';
	const covered = rangeSet(face.match(/unicode-range:\s*([^;]+);/)?.[1] ?? '');

	it('covers every arrow, shape and mark in the sources', () => {
		const src = fileURLToPath(new URL('../src/', import.meta.url));
		const missing = new Set();
		for (const file of sourceFiles(src)) {
			for (const ch of readFileSync(file, 'utf8')) {
				const c = ch.codePointAt(0);
				if (c >= 0x2190 && c <= 0x2bff && !/\p{L}/u.test(ch) && !covered.has(c)) missing.add(`U+${c.toString(16).toUpperCase()} ${ch} (${file})`);
			}
		}
		expect([...missing]).toEqual([]);
	});

	it('comes second in every font stack, before any system family', () => {
		const stacks = [...css.matchAll(/--font-(?:ui|display|mono):\s*([^;]+);/g)].map((m) => m[1].split(',').map((f) => f.trim()));
		expect(stacks.length).toBeGreaterThan(0);
		for (const stack of stacks) expect(stack[1], stack.join(', ')).toBe("'Mavelin Symbols'");
	});
});
