// The bottom navigation of a touch build as a screen reader meets it: which area is open is
// told as the current page, for the entries under "Mehr" as for the main ones.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge({ page: false })));
afterEach(() => bridge.uninstall());

describe('mobile navigation', () => {
	it.each([
		[null, 'Player'],
		['library', 'Bibliothek'],
		// a panel of the "Mehr" sheet: the nav's own "Mehr" holds the current page
		['statistics', 'Mehr']
	])('marks the open area (%s) as the current page', async (docked, current) => {
		const { render } = await import('svelte/server');
		const { default: MobileNav } = await import('./MobileNav.svelte');
		const body = render(MobileNav, { props: { docked, onOpen: () => {}, onClose: () => {} } as never }).body.replace(/<!--[^>]*-->/g, '');
		const marked = [...body.matchAll(/<button[^>]*aria-current="page"[^>]*>[\s\S]*?<span>([^<]*)<\/span>/g)].map((m) => m[1]);
		expect(marked).toEqual([current]);
	});

	it('tells the current page on every entry it marks, the sheet\'s included', async () => {
		const { parse } = await import('svelte/compiler');
		const source = (await import('./MobileNav.svelte?raw')).default as string;
		const silent: number[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; name?: string; start: number; attributes?: { type: string; name: string }[] };
			const attrs = n.attributes ?? [];
			if (n.type === 'RegularElement' && attrs.some((a) => a.type === 'ClassDirective' && a.name === 'current') && !attrs.some((a) => a.type === 'Attribute' && a.name === 'aria-current'))
				silent.push(source.slice(0, n.start).split('\n').length);
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		expect(silent).toEqual([]);
	});
});
