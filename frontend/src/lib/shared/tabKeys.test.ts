import { describe, expect, it } from 'vitest';
import { installFakeBridge } from './testing/fakeBridge';
import { tabTarget } from './tabKeys';

describe('tab lists', () => {
	it.each([
		['ArrowRight', 0, 4, 1],
		['ArrowRight', 3, 4, 0],
		['ArrowLeft', 0, 4, 3],
		['ArrowLeft', 2, 4, 1],
		['Home', 2, 4, 0],
		['End', 0, 4, 3],
		['ArrowDown', 1, 4, null],
		['Enter', 1, 4, null],
		['ArrowRight', -1, 4, null],
		['End', 0, 0, null]
	])('%s from tab %d of %d goes to %s', (key, at, count, to) => expect(tabTarget(key, at, count)).toBe(to));

	it('has the chosen tab alone in the tab order and its view as the panel it names', async () => {
		const bridge = installFakeBridge();
		try {
			const { render } = await import('svelte/server');
			const { default: MediaSourcesSettings } = await import('../components/settings/MediaSourcesSettings.svelte');
			const { body } = render(MediaSourcesSettings);
			const tabs = [...body.matchAll(/<button[^>]*role="tab"[^>]*>/g)].map((m) => m[0]);
			expect(tabs.length).toBeGreaterThan(1);
			const chosen = tabs.filter((t) => t.includes('aria-selected="true"'));
			expect(chosen).toHaveLength(1);
			expect(tabs.filter((t) => t.includes('tabindex="0"'))).toEqual(chosen);
			expect(tabs.filter((t) => t.includes('tabindex="-1"'))).toHaveLength(tabs.length - 1);
			const id = /id="([^"]+)"/.exec(chosen[0])?.[1];
			const panel = /<div[^>]*role="tabpanel"[^>]*>/.exec(body)?.[0] ?? '';
			expect(panel).toContain(`aria-labelledby="${id}"`);
			const panelId = /id="([^"]+)"/.exec(panel)?.[1];
			for (const t of tabs) expect(t).toContain(`aria-controls="${panelId}"`);
		} finally {
			bridge.uninstall();
		}
	});
});
